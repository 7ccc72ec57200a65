"""Runs every real-window test and prints one line with the counts.

Under Xvfb the web view draws through Mesa's software renderer, which now and
then crashes the web process (a fault in swrast_dri.so), whatever the page
shows; WebDriver then ends its session, though the app loads its page again.
A test that ends that way is run up to twice more, and said so, rather than
counted as failed on the renderer's account. (test_page_end ends the page on
purpose, and opens a new session on the same window after each end.)"""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# What WebDriver answers once the web process is gone.
LOST_PAGE = ('page crash or hang', 'Could not parse script result', 'Could not parse element info')

suite = unittest.defaultTestLoader.discover(HERE, pattern='test_*.py', top_level_dir=HERE)
result = unittest.TextTestRunner(verbosity=2).run(suite)

lost = {}
for test, trace in result.errors:
    if any(sign in trace for sign in LOST_PAGE):
        whole = getattr(test, 'test_case', test)
        lost[whole.id()] = whole
recovered = 0
for name in lost:
    for attempt in (1, 2):
        print(f'\nthe web process was lost during {name}: run once more ({attempt} of 2)', flush=True)
        again = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromName(name))
        if again.wasSuccessful() and again.testsRun > 0:
            recovered += sum(1 for test, _ in result.errors if getattr(test, 'test_case', test).id() == name)
            break
        if not any(sign in trace for _, trace in again.errors for sign in LOST_PAGE):
            break

failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses) - recovered
skipped = len(result.skipped)
passed = result.testsRun - failed - skipped
if len(sys.argv) > 1:
    with open(sys.argv[1], 'w') as out:
        json.dump({'passed': passed, 'failed': failed, 'skipped': skipped}, out)
print(f'e2e: {passed} passed, {failed} failed')
sys.exit(1 if failed else 0)
