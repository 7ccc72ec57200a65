#!/usr/bin/env python3
"""The cost of converting an answer's Markdown, measured in the app's web view.

Bundles the page's own rendering modules with esbuild, runs them in the real
window of the test variant through WebKitWebDriver, and prints for each shape
of bench/markdown/shapes.js: its length and sections; the time the page's
conversion worker takes over the whole text at once and over its largest
section (what the deadline is compared with); and, shown as the page shows
an answer (converted in the worker, sanitised and drawn on the main thread),
the time until all of it is shown, the main thread's time within it, the
longest main-thread stall, and whether a section was escaped (its
conversion missed the deadline or failed). Prints figures only.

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
    # The page's own way of starting its worker has no meaning in this bundle
    # (it sets a worker of the page's build instead), so esbuild's warning
    # about it is not shown.
    with tempfile.TemporaryDirectory(prefix='vantor-md-bench-') as folder:
        out = os.path.join(folder, 'bench.js')
        subprocess.run([os.path.join(ROOT, 'ui', 'node_modules', '.bin', 'esbuild'),
                        os.path.join(ROOT, 'bench', 'markdown', 'entry.js'), '--bundle', '--format=iife',
                        '--target=es2022', '--log-level=error', f'--outfile={out}'], check=True)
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
    print(f"deadline: {result['deadline']} ms per section, in the worker")
    print(f"{'shape':42} {'chars':>7} {'sect':>5} {'whole ms':>9} {'largest':>8} {'shown ms':>9} "
          f"{'main ms':>8} {'stall':>6}  page")
    for row in result['rows']:
        verdict = 'escaped' if row['escaped'] else 'formatted'
        print(f"{row['name']:42} {row['characters']:7} {row['sections']:5} {row['whole']:9.1f} {row['largest']:8.1f} "
              f"{row['shown']:9.1f} {row['main']:8.1f} {row['stall']:6.1f}  {verdict}")


if __name__ == '__main__':
    main()
