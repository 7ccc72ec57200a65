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
what the web view's storage write alone costs for the stored text, and the
joining of that text from one part per conversation as a save makes it,
each with the page faults the web process took meanwhile (a fault is the
first touch of a page of fresh memory), and what a first touch of fresh
memory costs on this machine against a copy into memory already in use.
Prints figures only; it asserts nothing.

Run it against another build with VANTOR_BUILD_DIR=/path/to/build (a build
without the prepared mark is given a few seconds after start-up instead).

Usage: netns-run xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/history_saves.py [--questions N] [--counts 0,50,150,350]
"""
import argparse
import mmap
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
# blank more (still the same JSON), then the text itself again (one write
# per call, so that the faults of each are counted apart).
STORAGE_WRITE = r"""
const text = localStorage.getItem(arguments[0]);
if (!text) return null;
const value = arguments[1] ? `${text} ` : text;
const started = performance.now();
localStorage.setItem(arguments[0], value);
return { characters: text.length, time: performance.now() - started };
"""

# The stored text joined from one part per conversation, each time with one
# part changed, as a save joins it; nothing is written.
JOIN = r"""
const text = localStorage.getItem(arguments[0]);
if (!text) return null;
const count = Math.max(1, arguments[1]);
const size = Math.ceil(text.length / count);
const parts = [];
for (let at = 0; at < text.length; at += size) parts.push(text.slice(at, at + size));
parts[0] = `${parts[0]}${arguments[2]}`;
const started = performance.now();
window.__joined = parts.join('');
window.__joined.charCodeAt(0);
return performance.now() - started;
"""


def minor_faults(pid):
    """The minor page faults a process has taken so far."""
    with open(f'/proc/{pid}/stat') as f:
        return int(f.read().rsplit(')', 1)[1].split()[7])


def with_faults(app, pid, script, *args):
    """What `script` answers in the page, and the page faults the web process took while it ran."""
    before = minor_faults(pid) if pid else 0
    answer = app.execute(script, *args)
    return answer, (minor_faults(pid) - before) if pid else None


def first_touch(size):
    """Milliseconds to copy `size` bytes into fresh memory (first touch of every page) and into the same memory again."""
    data = bytes(size)
    times = []
    for _ in range(3):
        fresh = mmap.mmap(-1, size)
        started = time.perf_counter()
        fresh.write(data)
        touched = (time.perf_counter() - started) * 1000
        fresh.seek(0)
        started = time.perf_counter()
        fresh.write(data)
        times.append((touched, (time.perf_counter() - started) * 1000))
        fresh.close()
    return times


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
        # The kernel names a process by the first 15 characters of its file.
        pid = app.process_id('WebKitWebProces')
        writes = [with_faults(app, pid, STORAGE_WRITE, KEY, changed) for changed in (True, False)]
        joins = [with_faults(app, pid, JOIN, KEY, count, str(n)) for n in range(3)]
        return rows, writes, joins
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
            rows, writes, joins = measure(count, options.questions)
            questions = [row['saves'][0] for row in rows if row['saves']]
            answers = [row['saves'][1] for row in rows if len(row['saves']) > 1]
            stalls = [row['stall'] for row in rows]
            alone = ''
            if writes[0][0]:
                alone = (f"{ms(write['time'] for write, _ in writes)} ms for {writes[0][0]['characters']:,} characters"
                         f" ({faults(writes)} faults)")
            print(f'{count:>7d}  {ms(questions):>26s}  {ms(answers):>24s}  {ms(stalls):>18s}  {alone}')
            print(f"{'':>7s}  {'median':>19s} {statistics.median(questions):>6.0f}  {statistics.median(answers):>24.0f}  "
                  f'{statistics.median(stalls):>18.0f}', flush=True)
            if joins[0][0] is not None:
                print(f"{'':>7s}  the stored text joined from {max(count, 1)} parts, as a save joins it: "
                      f"{ms(time for time, _ in joins)} ms ({faults(joins)} faults)", flush=True)
        size = 5_230_640
        touches = first_touch(size)
        print(f'this machine: {size:,} bytes copied into fresh memory {ms(fresh for fresh, _ in touches)} ms, '
              f'into the same memory again {"/".join(f"{again:.1f}" for _, again in touches)} ms '
              f'({size // mmap.PAGESIZE:,} pages)')
    finally:
        server.stop()
    return 0


def faults(measured):
    return '/'.join('?' if count is None else f'{count:,}' for _, count in measured)


if __name__ == '__main__':
    sys.exit(main())
