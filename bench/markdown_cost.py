#!/usr/bin/env python3
"""The cost of converting an answer's Markdown, measured in the app's web view.

Bundles the page's own rendering modules with esbuild, runs them in the real
window of the test variant through WebKitWebDriver, and prints for each shape
of bench/markdown/shapes.js: its length, its sections, the estimated cost of
all of them and of the largest (the units the page compares with its limit),
the time the converter takes over the whole text at once, and the time the
page takes to show it (section by section, a section over the limit as
escaped text). The column "ns/unit", nanoseconds of conversion per unit
of estimated cost, tells how well the estimate bounds the time; the last
says what the page does with the shape. Prints figures only.

Usage: xvfb-run -a python3 bench/markdown_cost.py     (build first: scripts/build)
"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
from chat_helpers import wait_interactive  # noqa: E402
from webdriver import AppSession  # noqa: E402


def bundle():
    with tempfile.TemporaryDirectory(prefix='vantor-md-bench-') as folder:
        out = os.path.join(folder, 'bench.js')
        subprocess.run([os.path.join(ROOT, 'ui', 'node_modules', '.bin', 'esbuild'),
                        os.path.join(ROOT, 'bench', 'markdown', 'entry.js'), '--bundle', '--format=iife',
                        '--target=es2022', '--log-level=warning', f'--outfile={out}'], check=True)
        with open(out) as f:
            return f.read()


def main():
    code = bundle()
    app = AppSession()
    try:
        if not wait_interactive(app):
            sys.exit('the page never became interactive')
        app.execute(code + '\nreturn true;')
        result = app.execute_async('window.markdownCostBench().then(arguments[0]);', timeout=600)
    finally:
        app.close()
        app.cleanup()
    print(f"limit: {result['limit'] / 1e6:.1f} M units")
    print(f"{'shape':38} {'chars':>7} {'sect':>5} {'M units':>8} {'largest':>8} {'convert ms':>11} "
          f"{'shown ms':>9} {'ns/unit':>8}  page")
    for row in result['rows']:
        # JSON has no infinity: a section refused outright comes back as null.
        cost = row['cost'] if row['cost'] is not None else float('inf')
        largest = row['largest'] if row['largest'] is not None else float('inf')
        per_unit = row['converted'] * 1e6 / cost if 0 < cost < float('inf') else 0
        verdict = 'converted' if largest <= result['limit'] else 'escaped'
        print(f"{row['name']:38} {row['characters']:7} {row['sections']:5} {cost / 1e6:8.2f} {largest / 1e6:8.2f} "
              f"{row['converted']:11.1f} {row['shown']:9.1f} {per_unit:8.2f}  {verdict}")


if __name__ == '__main__':
    main()
