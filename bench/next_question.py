#!/usr/bin/env python3
"""How long a long answer takes to be drawn whole when the next question is
sent the moment it ends, in the real window against the fake llama-server on
8080.

The first answer is about 93,000 characters (tables of 700 and 200 rows, a
600-line listing, a 500-item list, written as fast as the page reads them);
the second is an ordinary short answer, or (--second long) another answer as
long. The page sends the second question itself the moment the first
request ends. Each try is a new conversation; for each the benchmark prints,
in ms after the second question was sent: when the second request ended,
when the second answer was drawn whole (the page had nothing newer to
draw), when the first answer was whole (every row, line and item drawn,
nothing waiting), the difference of the last two, and in how many of the
page's checks from half a second after the first request's end the first
answer could not be read whole even as escaped text (at most 20
counted). Then the median of each.

Prints figures only; asserts nothing.

Usage: netns-run xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/next_question.py
           [--build DIR] [--second ordinary|long] [--tries N]
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Runner:
    """A test case only to hold the app and the server the helpers start and end."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, function, *args):
        self.cleanups.append((function, args))

    def assertTrue(self, value, message=None):
        if not value:
            raise RuntimeError(message or 'the app did not become ready')

    def close(self):
        for function, args in reversed(self.cleanups):
            function(*args)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'), help='the build folder to measure')
    parser.add_argument('--second', choices=['ordinary', 'long'], default='ordinary')
    parser.add_argument('--tries', type=int, default=5)
    options = parser.parse_args()

    os.environ['VANTOR_BUILD_DIR'] = os.path.abspath(options.build)
    sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
    from chat_helpers import ENTER, click, ready_app, type_keys, wait_for  # noqa: E402 (reads VANTOR_BUILD_DIR)
    from test_answer_turns import LONG_LISTING, LONG_PLAN, ORDINARY, WATCH_FOLLOWUP  # noqa: E402

    second = ORDINARY if options.second == 'ordinary' else LONG_PLAN.replace('Rata', 'Quota').replace(
        'Fine del piano.', 'Fine della risposta.')
    runner = Runner()
    try:
        app = ready_app(runner, reply=[LONG_PLAN.replace('\n', '\\n'), second.replace('\n', '\\n')] * options.tries,
                        piece_bytes=256)
        print(f'build: {os.environ["VANTOR_BUILD_DIR"]}; {os.cpu_count()} logical CPUs, load {os.getloadavg()[0]:.1f}; '
              f'second answer {options.second}; ms after the second question was sent')
        columns = ['second ended', 'second drawn', 'first whole', 'first after second', 'unreadable checks']
        rows = []
        for n in range(options.tries):
            click(app, '#newChat')
            app.execute(WATCH_FOLLOWUP, LONG_LISTING + '\n')
            type_keys(app, '#composer', f'Il piano delle rate {n}?')
            type_keys(app, '#composer', ENTER)
            follow = lambda: app.execute('return window.__followup')
            if not wait_for(lambda: follow()['whole'] is not None and follow()['newerDone'] is not None, timeout=120):
                print(f'try {n + 1}: not drawn whole within two minutes: {follow()}')
                continue
            w = follow()
            row = [w['ended2'] - w['sent2'], w['newerDone'] - w['sent2'], w['whole'] - w['sent2'],
                   w['whole'] - w['newerDone'], len(w['hidden'])]
            rows.append(row)
            print(f'try {n + 1}: ' + ', '.join(f'{name} {round(value)}' for name, value in zip(columns, row)), flush=True)
        if rows:
            print('median: ' + ', '.join(f'{name} {round(statistics.median(column))}'
                                         for name, column in zip(columns, zip(*rows))))
        print(f'load at the end: {os.getloadavg()[0]:.1f}')
    finally:
        runner.close()


if __name__ == '__main__':
    main()
