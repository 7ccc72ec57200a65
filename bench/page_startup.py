#!/usr/bin/env python3
"""Page start-up in the app's window against the smallest page served the same way.

For the app (the test variant: fresh starts on its own, reloads driven
through WebKitWebDriver) and for
build/minimal-page-bench (a web view set up like the app's, one page and one
module script from a custom scheme) it prints, as medians over fresh starts:
exec -> interactive, navigation -> interactive, first script -> interactive;
and for the app also over reloads of the running window, with a stored history
of 1,000 conversations x 20 messages. The minimal page also runs in the
app's own built markup and stylesheet (the minimal script in place of the
app's), which shows how much of the app's start is its markup and stylesheet
and how much its script. The page sets two marks, the first
script and the page interactive (controls bound); the app also marks the
ends of its start-up steps, and the time of each step over the fresh starts is
printed too, with its range. Prints figures only.

Usage: bench/page_startup.py [--starts N] [--reloads N]   (needs xvfb-run without a DISPLAY)
Build first (scripts/build).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
from webdriver import APP, BUILD, AppSession, end_process  # noqa: E402

MINIMAL = os.path.join(BUILD, 'minimal-page-bench')

SEED = r"""
const conversations = [];
for (let c = 0; c < 1000; c += 1) {
  const messages = [];
  for (let m = 0; m < 20; m += 1) {
    const user = m % 2 === 0;
    // Lean records: WebKit allows an origin about 5 MB of local storage.
    messages.push(user
      ? { role: 'user', text: `Penale di recesso nel contratto ${c}, punto ${m}?`, timestamp: 1700000000000 + m }
      : { role: 'assistant', text: `La penale è il **10%** del canone (art. ${m}).`, timestamp: 1700000000000 + m,
          status: 'complete', trace: [], citations: [], citation: null, contextMeta: { policy: 'standard', historyCount: 4, sourceIds: [] } });
  }
  conversations.push({ id: `chat-${c}`, title: `Conversazione ${c}`, preview: 'Risposta', updatedAt: 1700000000000 + c, messages });
}
const text = JSON.stringify(conversations);
try {
  localStorage.setItem('pexa-chat-conversations-v1', text);
} catch (error) {
  return `${error.name}: ${error.message} (${text.length} characters)`;
}
return text.length;
"""

HISTORY_LENGTH = "return localStorage.getItem('pexa-chat-conversations-v1')?.length ?? 0"

MARKS = r"""
const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
const interactive = mark('vantor-interactive');
return { scriptStart: mark('vantor-script-start'), interactive,
         interactiveEpochMs: interactive === null ? null : performance.timeOrigin + interactive };
"""


def app_marks(app, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        figures = app.execute(MARKS)
        if figures['interactive'] is not None:
            return figures
        time.sleep(0.02)
    raise RuntimeError('the page never became interactive')


# The app's marks in start-up order, each ending the step named beside it.
APP_STEPS = (
    ('stored-state', 'stored conversations, sources, favourites, theme'),
    ('header', 'OS family and header (first yield: first style and layout)'),
    ('probe', 'runtime probe (no server)'),
    ('views', 'lists, history and conversation rendered'),
    ('interactive', 'status and control bindings'),
)


def step_times(steps):
    """Milliseconds each start-up step took, from the first script on."""
    at = dict(steps)
    times, previous = {}, at.get('script-start')
    for name, _ in APP_STEPS:
        if previous is None or name not in at:
            return None
        times[name] = at[name] - previous
        previous = at[name]
    return times


def measure_app(home, starts, steps_out=None):
    """Fresh starts of the test variant without a driver (attaching one stalls
    the page's start); it writes the page's marks to a file once interactive.
    The time of each start-up step is appended to `steps_out`."""
    rows = []
    env = dict(os.environ)
    env.update({'XDG_DATA_HOME': os.path.join(home, 'data'), 'XDG_CONFIG_HOME': os.path.join(home, 'config'),
                'XDG_CACHE_HOME': os.path.join(home, 'cache'), 'HOME': home})
    for _ in range(starts):
        marks_file = os.path.join(home, 'marks.json')
        if os.path.exists(marks_file):
            os.remove(marks_file)
        env['VANTOR_TEST_MARKS_FILE'] = marks_file
        started = time.time() * 1000
        app = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 60
            while time.time() < deadline and not (os.path.exists(marks_file) and os.path.getsize(marks_file)):
                time.sleep(0.01)
            with open(marks_file) as f:
                figures = json.loads(f.read())
            rows.append((figures['interactiveEpochMs'] - started, figures['interactive'],
                         figures['interactive'] - figures['scriptStart']))
            times = step_times(figures.get('steps', []))
            if steps_out is not None and times:
                steps_out.append(times)
        finally:
            end_process(app, 10)
        time.sleep(0.5)
    return rows


def measure_reloads(home, reloads):
    rows = []
    app = AppSession(home=home)
    try:
        app_marks(app)
        for _ in range(reloads):
            app.execute('location.reload()')
            time.sleep(0.3)
            figures = app_marks(app)
            rows.append((None, figures['interactive'], figures['interactive'] - figures['scriptStart']))
    finally:
        app.close()
    return rows


def run_minimal(folder, *options):
    started = time.time() * 1000
    done = subprocess.run([MINIMAL, folder, *options], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f'{MINIMAL} {" ".join(options)} ended with {done.returncode}: {done.stderr[-2000:]}')
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    return (figures['interactiveEpochMs'] - started, figures['interactive'],
            figures['interactive'] - figures['scriptStart'])


def measure_minimal(starts, with_history=False, app_markup=False):
    """Fresh starts of the minimal page; with the history, each start first
    reads the same 3.4 MB of local storage the app reads. With the app's
    markup, the page is the app's built one (markup, stylesheet, font script)
    with the minimal script in place of the app's, laid out once before it
    is interactive."""
    rows = []
    seeded = tempfile.mkdtemp(prefix='vantor-bench-minimal-')
    markup = ('--app-markup', os.path.join(BUILD, 'ui-dist')) if app_markup else ()
    try:
        if with_history:
            run_minimal(seeded, '--seed-history')
        for _ in range(starts):
            if with_history:
                rows.append(run_minimal(seeded, '--read-history', *markup))
                continue
            folder = tempfile.mkdtemp(prefix='vantor-bench-minimal-')
            try:
                rows.append(run_minimal(folder))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        shutil.rmtree(seeded, ignore_errors=True)
    return rows


def median(rows, column):
    values = [row[column] for row in rows if row[column] is not None]
    return statistics.median(values) if values else float('nan')


def run_in_window(home, script):
    """What `script` answers in an app window started on `home` once it is interactive; the window is closed after."""
    app = AppSession(home=home)
    try:
        app_marks(app)
        return app.execute(script)
    finally:
        app.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--starts', type=int, default=7)
    parser.add_argument('--reloads', type=int, default=10)
    args = parser.parse_args()
    if not os.environ.get('DISPLAY') and shutil.which('xvfb-run'):
        os.execvp('xvfb-run', ['xvfb-run', '-a', '-s', '-screen 0 1920x1080x24', sys.executable] + sys.argv)

    home = tempfile.mkdtemp(prefix='vantor-bench-page-')
    try:
        # The web view writes its storage to disk after the page has set it:
        # a window closed too soon leaves the starts below with no history,
        # which they would read in a few milliseconds. A start of its own
        # checks that the history is there.
        for attempt in (1, 2):
            stored = run_in_window(home, SEED)
            if isinstance(stored, str):
                print(f'the history could not be stored: {stored}', file=sys.stderr)
                return 1
            found = run_in_window(home, HISTORY_LENGTH)
            if found == stored:
                break
            if attempt == 2:
                print(f'the stored history did not last to the next start ({found} of {stored} characters)',
                      file=sys.stderr)
                return 1
        minimal = measure_minimal(args.starts)
        minimal_history = measure_minimal(args.starts, with_history=True)
        minimal_markup = measure_minimal(args.starts, with_history=True, app_markup=True)
        app_steps = []
        app = measure_app(home, args.starts, app_steps)
        reloads = measure_reloads(home, args.reloads)
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print(f'page start-up: medians of {args.starts} fresh starts, {args.reloads} reloads; '
          f'the app holds 1000 conversations x 20 messages ({stored / 1e6:.1f} MB stored)')
    print(f"{'':34s}{'exec->interactive':>19s}{'navigation->interactive':>25s}{'first script->interactive':>27s}")
    for label, rows in (('minimal page, same serving', minimal),
                        ('minimal page reading the history', minimal_history),
                        ('  same, in the app\'s markup+style', minimal_markup), ('app window, fresh start', app),
                        ('app window, reload', reloads)):
        exec_figure = median(rows, 0)
        exec_text = '' if exec_figure != exec_figure else f'{exec_figure:.0f} ms'
        print(f'{label:34s}{exec_text:>19s}{median(rows, 1):>22.0f} ms{median(rows, 2):>24.0f} ms')
    print(f'app / minimal, navigation->interactive: fresh {median(app, 1) / median(minimal, 1):.1f}x, '
          f'reload {median(reloads, 1) / median(minimal, 1):.1f}x; exec->interactive {median(app, 0) / median(minimal, 0):.1f}x')
    print(f'app / minimal reading the same history: navigation->interactive {median(app, 1) / median(minimal_history, 1):.1f}x, '
          f'exec->interactive {median(app, 0) / median(minimal_history, 0):.2f}x')
    print(f'app / minimal script in the app\'s markup and stylesheet reading the same history: '
          f'exec->interactive {median(app, 0) / median(minimal_markup, 0):.2f}x')
    print('(fresh starts: separate processes without a driver; reloads: the running window under the driver;'
          ' the minimal page in the app\'s markup is laid out once before it is interactive, the plain one is not)')
    if app_steps:
        print(f'app window, fresh start, first script -> interactive by step '
              f'(medians of {len(app_steps)}, fastest-slowest start):')
        for name, label in APP_STEPS:
            times = [step[name] for step in app_steps]
            print(f'  {label:62s}{statistics.median(times):>8.0f} ms  ({min(times):.0f}-{max(times):.0f})')
    return 0


if __name__ == '__main__':
    sys.exit(main())
