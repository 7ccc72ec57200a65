#!/usr/bin/env python3
"""Saves and questions with a long stored history, in the real window.

For 0, 50, 150 and 350 realistic Italian conversations stored as the page
stores them (tests/e2e/italian_history.py; 350 nearly fill the page's
storage), the test variant of the app starts against the fake llama-server
on 127.0.0.1:8080, and the user asks a few questions, each in a new
conversation, as a user types them. For each question it prints the
main-thread time of its two saves (the question's and the answer's, the
page's own user-timing entries) and the longest gap of a 5 ms timer in the
page from Enter until the answer is saved and drawn (the longest task of the
question with its answer, layout and painting included). It also prints
what the web view's storage write alone costs for the stored text.
Prints figures only; it asserts nothing.

Run it against another build with VANTOR_BUILD_DIR=/path/to/build (a build
without the prepared mark is given a few seconds after start-up instead).

Usage: netns-run xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/history_saves.py [--questions N] [--counts 0,50,150,350]
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

from chat_helpers import ENTER, FakeModelServer, click, port_in_use, reload_page, type_keys, wait_for  # noqa: E402
from italian_history import answer_text, escaped_json, history  # noqa: E402
from webdriver import AppSession  # noqa: E402

KEY = 'pexa-chat-conversations-v1'

MONITOR = r"""
window.__stall = { last: performance.now(), max: 0, running: true };
const tick = () => {
  const now = performance.now();
  window.__stall.max = Math.max(window.__stall.max, now - window.__stall.last);
  window.__stall.last = now;
  if (window.__stall.running) setTimeout(tick, 5);
};
setTimeout(tick, 5);
performance.clearMeasures('vantor-conversation-save');
"""

READ = r"""
window.__stall.running = false;
return { stall: Math.max(window.__stall.max, performance.now() - window.__stall.last),
         saves: performance.getEntriesByName('vantor-conversation-save').map((entry) => entry.duration) };
"""

# The web view's write of the stored text alone: the same text with one
# blank more (still the same JSON), then the text itself again.
STORAGE_WRITE = r"""
const text = localStorage.getItem(arguments[0]);
if (!text) return null;
const times = [];
for (const value of [`${text} `, text]) {
  const started = performance.now();
  localStorage.setItem(arguments[0], value);
  times.push(performance.now() - started);
}
return { characters: text.length, times };
"""


def idle(app):
    return app.execute("return document.getElementById('send').textContent === '↑'")


def prepared(app):
    return app.execute("return performance.getEntriesByName('vantor-saves-prepared').length > 0")


def ask(app, question):
    """A new conversation and one question typed into it; answers the page's figures for the question."""
    click(app, '#newChat')
    type_keys(app, '#composer', question)
    time.sleep(0.3)
    app.execute(MONITOR)
    type_keys(app, '#composer', ENTER)
    if not wait_for(lambda: idle(app) and app.execute(
            "return document.querySelectorAll('#conversation .bubble:not(.user)').length > 0"), timeout=120):
        raise RuntimeError('the answer never ended')
    time.sleep(0.3)
    return app.execute(READ)


def measure(count, questions):
    home = tempfile.mkdtemp(prefix='vantor-bench-saves-')
    app = AppSession(home=home)
    try:
        if not wait_for(lambda: app.execute("return performance.getEntriesByName('vantor-interactive').length > 0")):
            raise RuntimeError('the page never became interactive')
        if count and not reload_page(app, 'localStorage.setItem(arguments[0], arguments[1]);', KEY,
                                     escaped_json(history(count))):
            raise RuntimeError('the page never came back after storing the history')
        wait_for(lambda: app.execute("return document.getElementById('runtimeStatus').textContent") == 'PRONTO')
        # A build that makes the stored texts ahead marks when it is done; an
        # older one is given the same few seconds.
        wait_for(lambda: prepared(app), timeout=5)
        rows = [ask(app, f'Domanda {n}: qual è l’importo della penale in €?') for n in range(questions)]
        write = app.execute(STORAGE_WRITE, KEY)
        return rows, write
    finally:
        app.close()
        app.cleanup()
        shutil.rmtree(home, ignore_errors=True)


def ms(values):
    return '/'.join(f'{value:.0f}' for value in values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--questions', type=int, default=3)
    parser.add_argument('--counts', default='0,50,150,350')
    options = parser.parse_args()
    if port_in_use(8080):
        print('something already listens on 127.0.0.1:8080', file=sys.stderr)
        return 1
    reply = answer_text(random.Random(37), 300).replace('\n', '\\n')
    server = FakeModelServer(load_ms=0, token_ms=2, reply=reply)
    try:
        print(f'build: {os.environ.get("VANTOR_BUILD_DIR", os.path.join(ROOT, "build"))}; load {os.getloadavg()[0]:.1f}')
        print(f"{'stored':>7s}  {'save of the question (ms)':>26s}  {'save of the answer (ms)':>24s}  "
              f"{'longest task (ms)':>18s}  storage write alone")
        for count in (int(c) for c in options.counts.split(',')):
            rows, write = measure(count, options.questions)
            questions = [row['saves'][0] for row in rows if row['saves']]
            answers = [row['saves'][1] for row in rows if len(row['saves']) > 1]
            stalls = [row['stall'] for row in rows]
            alone = '' if not write else f"{ms(write['times'])} ms for {write['characters']:,} characters"
            print(f'{count:>7d}  {ms(questions):>26s}  {ms(answers):>24s}  {ms(stalls):>18s}  {alone}')
            print(f"{'':>7s}  {'median':>19s} {statistics.median(questions):>6.0f}  {statistics.median(answers):>24.0f}  "
                  f'{statistics.median(stalls):>18.0f}', flush=True)
    finally:
        server.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
