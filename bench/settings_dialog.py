#!/usr/bin/env python3
"""How long the page's dialogs take to reach the screen in the app's window.

For each fresh start of the test variant (a window of 1280 x 800 under
Xvfb, drawn without a GPU) it opens "Impostazioni" with a user's click and
times the click to the first screenshot that shows the dialog (WebDriver's
screenshot copies the window's composited frame), then closes it and opens it
again several times; then the same for the folder dialog and the tool
library. Prints, per dialog, the first open after a start and the later ones
as ranges and medians over the runs, with the processor time the app and the
X server spent meanwhile (less swayed by a busy machine than the wall time).
Prints figures only.

Usage: bench/settings_dialog.py [--starts N] [--later N]   (needs xvfb-run without a DISPLAY)
Build first (scripts/build); VANTOR_BUILD_DIR picks another build.
"""
import argparse
import os
import shutil
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
from dialog_frames import DIALOGS, open_and_time  # noqa: E402
from folder_reindex_bench import cpu_seconds, xvfb_pid  # noqa: E402
from webdriver import BUILD, AppSession, process_tree  # noqa: E402

SETTLED = """
  return performance.getEntriesByName('vantor-interactive').length > 0 && document.fonts.status === 'loaded';
"""


def settle(app, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline and not app.execute(SETTLED):
        time.sleep(0.05)
    # The start's last frames and font swaps are over before the first click.
    time.sleep(1.5)


def close(app, which):
    app.execute('document.getElementById(arguments[0]).close()', DIALOGS[which][1])
    time.sleep(1.0)


def one_start(later):
    """Answers {dialog: {'first': (s, cpu ms), 'later': [(s, cpu ms), ...]}} for one fresh start."""
    figures = {}
    app = AppSession()
    try:
        app._session('POST', '/window/rect', {'width': 1280, 'height': 800})
        settle(app)
        pids = process_tree(app.app_pid()) + [pid for pid in (xvfb_pid(),) if pid]

        def cpu_ms():
            return cpu_seconds(pids) * 1000

        for which in DIALOGS:
            seconds, cpu, _ = open_and_time(app, which, cpu_ms)
            figures[which] = {'first': (seconds, cpu), 'later': []}
            close(app, which)
            for _ in range(later):
                seconds, cpu, _ = open_and_time(app, which, cpu_ms)
                figures[which]['later'].append((seconds, cpu))
                close(app, which)
    finally:
        app.close()
        app.cleanup()
    return figures


def spread(values, unit, scale=1):
    values = [v * scale for v in values if v is not None]
    if not values:
        return 'never shown'
    return f'{min(values):.0f}-{max(values):.0f} {unit} (median {statistics.median(values):.0f})'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--starts', type=int, default=5)
    parser.add_argument('--later', type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get('DISPLAY') and shutil.which('xvfb-run'):
        os.execvp('xvfb-run', ['xvfb-run', '-a', '-s', '-screen 0 1920x1080x24', sys.executable] + sys.argv)

    runs = [one_start(args.later) for _ in range(args.starts)]
    print(f'dialogs, click -> first screenshot showing the dialog, window 1280x800 under Xvfb; build {BUILD}')
    print(f'{args.starts} fresh starts; each dialog opened once after the start, then {args.later} more times')
    print(f"{'':28s}{'wall time':>34s}{'processor time (app + X)':>38s}")
    for which in DIALOGS:
        for kind in ('first', 'later'):
            pairs = [run[which][kind] for run in runs] if kind == 'first' else \
                [pair for run in runs for pair in run[which]['later']]
            label = f'{which}, {"first open" if kind == "first" else "later opens"}'
            print(f'{label:28s}{spread([p[0] for p in pairs], "ms", 1000):>34s}'
                  f'{spread([p[1] for p in pairs], "ms"):>38s}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
