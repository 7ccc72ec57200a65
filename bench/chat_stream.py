#!/usr/bin/env python3
"""A long answer streamed into the real window, and the save of one message
with a large history.

Serves llama-server's three paths on 127.0.0.1:8080 itself, so it can pace
the stream exactly: a 20,000-token answer (about 90 KB of Markdown) sent one
event per token at 2,000 tokens/s. Drives the test variant of the app through
WebKitWebDriver, sends one question and reads what the page recorded: the
time spent rendering the growing answer (user-timing entries of the page),
the rebuild at the end, the hand-overs of the answer so far to the window
(kept there should the page's process end), and the longest gap of a 5 ms
timer in the page (the longest main-thread stall). Then stores 1,000 conversations, reloads, sends
one short question and prints the time of each conversation save. Prints
figures only; it asserts nothing.

With --hostile it streams four hostile shapes instead (256 KB without a
blank, 2 MB of paragraphs in one write, an answer that never ends sent as fast
as the page reads it, a word then 29,389 spaces), presses Stop as soon as part of the answer shows, and
prints how long Stop took and the longest main-thread stall. With --loaded
busy loops run on half the logical CPUs meanwhile.

Usage: unshare -n bash -c 'ip link set lo up; xvfb-run -a python3 bench/chat_stream.py [--tokens N] [--rate R]
                           [--loaded] [--hostile [long-word paragraphs endless spaces]]'
       (BENCH_DEBUG=1 also prints every rendering and every timer gap over 30 ms)
"""
import argparse
import http.server
import json
import os
import socketserver
import sys
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

from chat_helpers import wait_for  # noqa: E402
from webdriver import AppSession, end_process  # noqa: E402

WORDS = ('contratto fornitura penale notifica giorni valore servizio cliente fornitore clausola articolo '
         'risoluzione durata rinnovo canone livello allegato tecnico obbligo parte').split()


def answer_tokens(count):
    """Markdown in tokens of about four characters, as a model's tokenizer cuts
    it: paragraphs, headings, list items and bold words."""
    tokens = []
    word = 0
    while len(tokens) < count:
        n = len(tokens)
        if n % 400 == 0:
            tokens.append(f'\n\n## Sezione {n // 400 + 1}\n\n')
            continue
        if n % 90 == 0:
            tokens.append('\n\n- ' if (n // 90) % 3 == 0 else '\n\n')
            continue
        text = WORDS[word % len(WORDS)]
        word += 1
        if word % 23 == 0:
            text = f'**{text}**'
        pieces = [text[i:i + 4] for i in range(0, len(text), 4)]
        pieces[0] = ' ' + pieces[0]
        tokens.extend(pieces)
    return tokens[:count]


def event(data):
    return f'data: {json.dumps(data, ensure_ascii=False)}\n\n'.encode()


def chunk(content):
    return {'choices': [{'finish_reason': None, 'index': 0, 'delta': {'content': content}}],
            'created': 1735689600, 'id': 'chatcmpl-bench', 'model': 'modello-bench',
            'object': 'chat.completion.chunk'}


def shape_long_word():
    """256 KB without a blank, in pieces of four characters, sent as fast as the page reads."""
    pieces = [event(chunk('abcd')) for _ in range(256 * 1024 // 4)]
    for first in range(0, len(pieces), 512):
        yield b''.join(pieces[first:first + 512])


def shape_paragraphs():
    """2 MB of ordinary paragraphs in one write."""
    text = ''.join(answer_tokens(20000))
    body = (text * (2 * 1024 * 1024 // len(text.encode()) + 1))[:2 * 1024 * 1024]
    yield b''.join(event(chunk(body[i:i + 4096])) for i in range(0, len(body), 4096))


def shape_endless():
    """An answer that never ends, written as fast as the page reads it."""
    tokens = answer_tokens(4000)
    data = b''.join(event(chunk(t)) for t in tokens)
    while True:
        yield data


def shape_spaces():
    """A word, then 29,389 spaces at 2,000 tokens/s, one a token: a model
    stuck emitting blanks (the converter's cost grows with the square of
    such a run)."""
    yield event(chunk('Ecco'))
    for first in range(0, 29389, 20):
        time.sleep(0.01)
        yield b''.join(event(chunk(' ')) for _ in range(min(20, 29389 - first)))


SHAPES = {'long-word': shape_long_word, 'paragraphs': shape_paragraphs, 'endless': shape_endless,
          'spaces': shape_spaces}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def reply(self, status, value):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == '/health':
                self.reply(200, {'status': 'ok'})
            elif self.path == '/v1/models':
                self.reply(200, {'object': 'list', 'data': [{'id': 'modello-bench', 'object': 'model', 'owned_by': 'llamacpp'}]})
            else:
                self.reply(404, {'error': {'code': 404, 'message': 'File Not Found'}})

        def do_POST(self):
            self.rfile.read(int(self.headers.get('Content-Length', '0')))
            tokens = state['tokens']
            self.send_response(200)
            self.send_header('Content-Type', 'text/event-stream')
            self.send_header('Connection', 'close')
            self.end_headers()
            if state.get('shape'):
                # A shape is one of SHAPES by name, or a function giving the
                # bytes to write (another benchmark's answers).
                shape = state['shape']
                state['stream_started'] = time.monotonic()
                try:
                    for data in (shape() if callable(shape) else SHAPES[shape]()):
                        self.wfile.write(data)
                        self.wfile.flush()
                except OSError:
                    pass  # the page stopped reading
                state['stream_s'] = time.monotonic() - state['stream_started']
                self.close_connection = True
                return
            batch = max(1, state['rate'] // 100)  # one write every 10 ms
            started = time.monotonic()
            for first in range(0, len(tokens), batch):
                due = started + first / state['rate']
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                self.wfile.write(b''.join(event(chunk(t)) for t in tokens[first:first + batch]))
                self.wfile.flush()
            self.wfile.write(event({'choices': [], 'usage': {'completion_tokens': len(tokens)},
                                    'timings': {'predicted_n': len(tokens), 'predicted_per_second': state['rate']}}))
            self.wfile.write(b'data: [DONE]\n\n')
            self.wfile.flush()
            state['stream_s'] = time.monotonic() - started
            self.close_connection = True

    return Handler


MONITOR = r"""
window.__stall = { last: performance.now(), max: 0, running: true, gaps: [] };
const tick = () => {
  const now = performance.now();
  const gap = now - window.__stall.last;
  if (gap > 30) window.__stall.gaps.push([Math.round(window.__stall.last), Math.round(gap)]);
  window.__stall.max = Math.max(window.__stall.max, gap);
  window.__stall.last = now;
  if (window.__stall.running) setTimeout(tick, 5);
};
setTimeout(tick, 5);
performance.clearMeasures();
"""

# True once the live answer shows some text (or the request has already ended).
SHOWN = r"""
const rows = document.querySelectorAll('#conversation .bubble:not(.user) .text-content');
return (rows.length > 0 && rows[rows.length - 1].textContent.length > 0)
  || document.getElementById('send').textContent === '↑';
"""

READ = r"""
window.__stall.running = false;
const spans = (name) => performance.getEntriesByName(name).map((e) => e.duration);
const last = JSON.parse(localStorage.getItem('pexa-chat-conversations-v1') || '[]')[0]?.messages?.at(-1) ?? null;
const entries = performance.getEntriesByName('vantor-answer-render').map((e) => [Math.round(e.startTime), Math.round(e.duration)]);
return { gaps: window.__stall.gaps, entries, renders: spans('vantor-answer-render'), ending: spans('vantor-ending-render'),
         saves: spans('vantor-conversation-save'), kept: spans('vantor-answer-kept'), stall: Math.max(window.__stall.max, ...window.__stall.gaps.map((g) => g[1])),
         status: last?.status ?? null, length: last?.text?.length ?? 0 };
"""

SEED = r"""
const conversations = [];
for (let c = 0; c < arguments[0]; c += 1) {
  const messages = [];
  for (let m = 0; m < 10; m += 1) {
    messages.push(m % 2 === 0
      ? { role: 'user', text: `Penale di recesso nel contratto ${c}, punto ${m}?`, runtimeText: 'x', timestamp: 1700000000000 + m }
      : { role: 'assistant', text: `La penale è il **10%** del canone (art. ${m}), previa notifica scritta entro trenta giorni.`,
          timestamp: 1700000000000 + m, status: 'complete', trace: [{ label: '[ROUTING]', value: 'llama-server' }],
          citations: [], citation: null, contextMeta: { policy: 'standard', historyCount: 4, sourceIds: [] } });
  }
  conversations.push({ id: `chat-${c}`, title: `Conversazione ${c}`, preview: 'Risposta', updatedAt: 1700000000000 + c, messages });
}
const text = JSON.stringify(conversations);
localStorage.setItem('pexa-chat-conversations-v1', text);
return text.length;
"""


def send(app, text):
    app.execute("""
      const composer = document.getElementById('composer');
      composer.value = arguments[0];
      composer.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    """, text)


def idle(app):
    return app.execute("return document.getElementById('send').textContent === '↑' && !document.getElementById('composer').disabled")


def busy_loops(loaded):
    """Busy loops on half the logical CPUs (at least one) when `loaded`."""
    if not loaded:
        return []
    count = max(1, (os.cpu_count() or 2) // 2)
    return [subprocess.Popen([sys.executable, '-c', 'while True: pass']) for _ in range(count)]


def ready(app, timeout):
    wait_for(lambda: app.execute("return document.getElementById('runtimeStatus').textContent") == 'PRONTO', timeout)


def hostile_shape(app, state, shape, stop_after):
    """Streams one hostile shape, presses Stop `stop_after` seconds after part
    of the answer shows, and prints the longest stall and how long Stop took."""
    state['shape'] = shape
    state['stream_s'] = None
    app.navigate('app://localhost/index.html')
    ready(app, 60)
    app.execute(MONITOR)
    app.execute("document.getElementById('newChat').click()")
    send(app, 'Rispondi.')
    try:
        shown = wait_for(lambda: app.execute(SHOWN), 600)
        time.sleep(stop_after)
        started = time.monotonic()
        stop_ms = None
        if not idle(app):
            app.execute("document.getElementById('send').click()")
            if wait_for(lambda: idle(app), 600):
                stop_ms = (time.monotonic() - started) * 1000
        figures = app.execute(READ)
    except OSError as error:
        # WebDriver gives up on a script after a minute: the page is frozen.
        print(f'{shape}: the page did not run a script within a minute ({error})')
        return
    finally:
        state['shape'] = None
    stop = f'{stop_ms:.0f} ms' if stop_ms is not None else ('not needed (the answer had ended)' if shown else 'never')
    print(f'{shape}: saved {figures["status"]} with {figures["length"]} characters; '
          f'Stop took effect in {stop}; longest main-thread stall {figures["stall"]:.1f} ms '
          f'(target < 50 ms quiet, < 100 ms loaded); longest rendering {max(figures["renders"], default=0):.1f} ms')
    if os.environ.get('BENCH_DEBUG'):
        print('  renders (start, ms)', figures['entries'][-40:])
        print('  gaps', figures['gaps'][-40:])


def long_answer(app, state, options, tokens):
    ready(app, 60)
    app.execute(MONITOR)
    send(app, 'Scrivi una relazione molto lunga sul contratto.')
    wait_for(lambda: state['stream_s'] is not None, options.tokens / options.rate + 60)
    wait_for(lambda: idle(app), 60)
    figures = app.execute(READ)
    if os.environ.get('BENCH_DEBUG'):
        print('timer gaps over 30 ms (start, ms)', figures['gaps'])
        print('renders (start, ms)', figures['entries'])
    stream_ms = state['stream_s'] * 1000
    render_ms = sum(figures['renders']) + sum(figures['ending'])
    text = ''.join(tokens)
    print(f'answer: {options.tokens} tokens, {len(text.encode())} bytes, at {options.rate} tokens/s; '
          f'saved {figures["status"]} with {figures["length"]} of {len(text)} characters')
    print(f'stream time: {stream_ms:.0f} ms')
    print(f'rendering while streaming: {sum(figures["renders"]):.0f} ms in {len(figures["renders"])} renderings '
          f'(longest {max(figures["renders"], default=0):.1f} ms)')
    print(f'final rebuild: {sum(figures["ending"]):.1f} ms')
    kept = figures['kept']
    print(f'answer handed to the window while streaming: {len(kept)} times, {sum(kept):.1f} ms '
          f'(longest {max(kept, default=0):.1f} ms)')
    print(f'rendering total: {render_ms:.0f} ms = {100 * render_ms / stream_ms:.1f} % of the stream time (target < 10 %)')
    target = 100 if options.loaded else 50
    print(f'longest main-thread stall (gap of a 5 ms timer): {figures["stall"]:.1f} ms (target < {target} ms)')


def saves_with_history(app, state, options):
    stored = app.execute(SEED, options.conversations)
    app.navigate('app://localhost/index.html')
    ready(app, 30)
    state['tokens'] = answer_tokens(20)
    state['stream_s'] = None
    app.execute(MONITOR)
    app.execute("document.getElementById('newChat').click()")
    send(app, 'Domanda breve')
    wait_for(lambda: state['stream_s'] is not None, 30)
    wait_for(lambda: idle(app), 30)
    saves = app.execute(READ)['saves']
    print(f'with {options.conversations} stored conversations ({stored} characters): '
          f'save of the question {saves[0]:.1f} ms, save of the answer {saves[1]:.1f} ms')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tokens', type=int, default=20000)
    parser.add_argument('--rate', type=int, default=2000, help='tokens per second')
    parser.add_argument('--conversations', type=int, default=1000)
    parser.add_argument('--loaded', action='store_true', help='busy loops on half the logical CPUs meanwhile')
    parser.add_argument('--hostile', nargs='*', choices=sorted(SHAPES), default=None,
                        help='stream these hostile shapes (all when none is named) instead of the long answer')
    parser.add_argument('--stop-after', type=float, default=2, help='seconds between the first text shown and Stop')
    options = parser.parse_args()

    tokens = answer_tokens(options.tokens)
    state = {'tokens': tokens, 'rate': options.rate, 'stream_s': None, 'shape': None}
    server = Server(('127.0.0.1', 8080), make_handler(state))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    app = AppSession()
    loops = busy_loops(options.loaded)
    print(f'machine: {os.cpu_count()} logical CPUs, ' +
          (f'{len(loops)} busy loops running' if loops else 'quiet'))
    try:
        if options.hostile is not None:
            for shape in options.hostile or sorted(SHAPES):
                hostile_shape(app, state, shape, options.stop_after)
        else:
            long_answer(app, state, options, tokens)
            saves_with_history(app, state, options)
    finally:
        for loop in loops:
            end_process(loop, 5)
        app.close()
        app.cleanup()
        server.shutdown()


if __name__ == '__main__':
    main()
