"""Runs every real-window test and prints one line with the counts."""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

suite = unittest.defaultTestLoader.discover(HERE, pattern='test_*.py', top_level_dir=HERE)
result = unittest.TextTestRunner(verbosity=2).run(suite)
failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
skipped = len(result.skipped)
passed = result.testsRun - failed - skipped
if len(sys.argv) > 1:
    with open(sys.argv[1], 'w') as out:
        json.dump({'passed': passed, 'failed': failed, 'skipped': skipped}, out)
print(f'e2e: {passed} passed, {failed} failed')
sys.exit(1 if failed else 0)
