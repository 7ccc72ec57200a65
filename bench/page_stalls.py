#!/usr/bin/env python3
"""The longest main-thread task of the page for answers and messages that
have frozen the window: text without a place to break, one huge section, and
an ordinary answer that follows a costly one.

For each shape at each size (30,000, 60,000 and 100,000 characters unless
--sizes says otherwise) it starts the app afresh from the build given with
--build (so that an old and a new build are measured alike), serves the
answer itself on 127.0.0.1:8080 with the scaffolding of chat_stream.py
(pieces of 256 characters every 10 ms), and prints the longest gap of a 5 ms
timer in the page, which counts whole tasks with their layout and painting:
while the answer streams and ends, at the first reopening of its
conversation and at the second. (A long-task observer is used as well where
the web view reports long tasks; WebKitGTK does not.) At the end it prints
how each figure grows from the smallest size to the largest: the ratio, and
the exponent k of size^k.

Shapes:
  base64        an answer holding one paragraph of base64 text
  equals        an answer that is a row of "=" signs
  pasted-word   a message of one word put into the message field as a paste
                does (measured apart) and sent; a short answer
  start         the page started again with a stored conversation holding a
                message of one word: when it is interactive, when it has
                drawn its first frame after that, and the longest gap in the
                two seconds after (times from the start of its navigation).
                Each answer shape is also shown at start: the page started
                again with its conversation, the longest gap from when it is
                interactive until the answer is drawn
  table         an answer that is one table
  tight-list    an answer that is one list without blank lines
  fence         an answer that is one fenced listing
  paragraphs    the control: ordinary paragraphs of a few sentences
  short-paragraphs  paragraphs of a few words (5,000 at 100,000 characters)
  refs-last     paragraphs citing reference links, all their definitions last
  refs-interleaved  each citing paragraph followed by its definition
  emphasis      one paragraph of emphasised words (20,000 markers at 100,000)
  links         one paragraph of inline links (about 9,000 at 100,000)
  list-in-quotes  a list nested 25 deep in quotes, one item a line
  html-block    one HTML block of paragraphs without a blank line
  wide-table    a table of 200 columns
  deep-quotes   quotes nested 60 deep, one line each
  long-links    a list of links with 200-character addresses
  headings      headings with a line under each, no blank lines
  tiny-tables   tables of two rows between blank lines
  footnotes     paragraphs citing [^n] with their definitions last
  autolinks     one paragraph of bare addresses
  deep-list     lists nested 40 deep without quotes
  images        one paragraph of image references
  after-costly  an ordinary answer with bold text sent at the end of an answer
                of five sections of a word and spaces, each costing the
                converter more than its deadline at 100,000 characters: how
                long after its end the ordinary answer shows formatted
  after-stop    the same after Stop on the costly answer while it streams

Text with few or no cluster edges, each measured streamed, reopened twice
and shown at start (the page started again with its conversation: the
longest gap once it is interactive, and when it was), beside the control
of the same size (paragraphs above, measured first):
  marks-one     one letter followed by combining marks
  marks-several letters each followed by 5,000 combining marks
  marks-words   words interleaved with letters carrying 300 marks each
  zalgo         an Italian sentence, each letter with 5 to 40 marks
  zwj           family emoji sequences, then one chain of people joined by
                zero-width joiners
  selectors     one letter followed by variation selectors
  jamo          Hangul leading consonants, then vowels: one syllable block
  flags         a word of regional indicators (pairs: flags)
  marks-message a message of one letter and combining marks, pasted and sent;
                a short answer

Prints figures only; asserts nothing. With --tries N each figure is the
lowest of N runs (the machine's other work adds gaps of its own).

Usage: netns-run xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/page_stalls.py
           [--build DIR] [--sizes N ...] [--shapes NAME ...] [--tries N] [--no-control]
"""
import argparse
import base64
import json
import math
import os
import random
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSWER_LIMIT = 100000  # the page ends an answer there
ANSWER = '#conversation .bubble:not(.user) .text-content'
USER = '#conversation .bubble.user .text-content'

# Gaps of a 5 ms timer, and long tasks where the web view reports them; read
# with LONGEST. Installed again before every measurement.
MONITOR = r"""
window.__gaps = { last: performance.now(), max: 0, longTask: null, running: true };
const tick = () => {
  const now = performance.now();
  window.__gaps.max = Math.max(window.__gaps.max, now - window.__gaps.last);
  window.__gaps.last = now;
  if (window.__gaps.running) setTimeout(tick, 5);
};
setTimeout(tick, 5);
if (PerformanceObserver.supportedEntryTypes?.includes('longtask')) {
  window.__gaps.longTask = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__gaps.longTask = Math.max(window.__gaps.longTask, entry.duration);
  }).observe({ type: 'longtask' });
}
"""
LONGEST = """
  window.__gaps.running = false;
  return [Math.max(window.__gaps.max, performance.now() - window.__gaps.last), window.__gaps.longTask];
"""

# The page's clock when the request ends (the send button turns back) and
# when the last answer first shows bold text: the ordinary answer's wait.
FORMAT_WATCH = r"""
window.__format = { ended: null, formatted: null };
const send = document.getElementById('send');
new MutationObserver(() => {
  if (send.textContent === '↑' && window.__format.ended === null) window.__format.ended = performance.now();
}).observe(send, { childList: true, characterData: true, subtree: true });
new MutationObserver(() => {
  if (window.__format.formatted !== null) return;
  const answers = document.querySelectorAll(arguments[0]);
  if (answers.length >= 2 && answers[answers.length - 1].querySelector('strong')) window.__format.formatted = performance.now();
}).observe(document.getElementById('conversation'), { childList: true, subtree: true });
"""

ORDINARY = 'La penale di recesso è pari al **dieci per cento** del canone annuo, previa notifica **scritta**.'


def answer_text(shape, size):
    """The answer of an answer shape, about `size` characters and under the page's limit."""
    size = min(size, ANSWER_LIMIT - 1000)
    if shape in MARK_SHAPES:
        return MARK_SHAPES[shape](size)
    if shape == 'base64':
        lead = 'Ecco il file codificato:\n\n'
        data = base64.b64encode(random.Random(size).randbytes(size)).decode()
        return lead + data[:size - len(lead)]
    if shape == 'equals':
        return '=' * size
    if shape == 'table':
        rows = ['| Rata | Mese | Importo |', '|---|---|---|']
        while sum(len(row) + 1 for row in rows) < size:
            rows.append(f'| **Rata {len(rows) - 1}** | *mese anno* | 905,00 € |')
        return '\n'.join(rows)
    if shape == 'tight-list':
        items = []
        while sum(len(item) + 1 for item in items) < size:
            items.append(f'- voce {len(items) + 1}: canone di **905,00 €** per il mese')
        return '\n'.join(items)
    if shape == 'fence':
        lines = ['```python']
        while sum(len(line) + 1 for line in lines) < size:
            lines.append(f'valore_{len(lines)} = calcola(argomenti, opzioni) * {len(lines)}')
        return '\n'.join(lines + ['```'])
    return shape_text(shape, size)


WORDS = 'contratto fornitura penale recesso notifica giorni canone servizio cliente clausola'.split()


def _fill(size, piece, sep, lead='', tail=''):
    """`lead`, then piece(n) for n = 0, 1, ... joined by `sep`, up to about `size` characters, then `tail`."""
    parts, length = [], len(lead) + len(tail)
    while length < size:
        parts.append(piece(len(parts)))
        length += len(parts[-1]) + len(sep)
    return lead + sep.join(parts) + tail


def _references(size, interleaved):
    uses, defs, length = [], [], 0
    while length < size:
        n = len(uses)
        uses.append(f'Vedi [doc {n}][{n}].')
        defs.append(f'[{n}]: https://e.it/{n}')
        length += len(uses[-1]) + len(defs[-1]) + 3
    if interleaved:
        return '\n\n'.join(f'{use}\n\n{definition}' for use, definition in zip(uses, defs))
    return '\n\n'.join(uses) + '\n\n' + '\n'.join(defs)


def _footnotes(size):
    notes = _fill(size // 2, lambda n: f'[^{n}]: Nota {n} sul contratto.', '\n')
    return _fill(size - len(notes), lambda n: f'Come indicato[^{n}] nel testo.', '\n\n') + '\n\n' + notes


def shape_text(shape, size):
    if shape == 'paragraphs':
        sentence = ('La penale di recesso è pari al **dieci per cento** del canone annuo, '
                    'previa notifica scritta entro trenta giorni dalla scadenza del contratto. ')
        return _fill(size, lambda n: f'Punto {n + 1}. ' + sentence * 3, '\n\n')
    if shape == 'short-paragraphs':
        return _fill(size, lambda n: f'Voce breve n. {n}.', '\n\n')
    if shape == 'refs-last':
        return _references(size, interleaved=False)
    if shape == 'refs-interleaved':
        return _references(size, interleaved=True)
    if shape == 'footnotes':
        return _footnotes(size)
    if shape == 'emphasis':
        return _fill(size, lambda n: ' '.join(f'*{WORDS[(n + k) % len(WORDS)][:5]}*' for k in range(8)), '\n')
    if shape == 'links':
        return _fill(size, lambda n: ' '.join(f'[{n * 8 + k}](/p{n * 8 + k})' for k in range(8)), '\n')
    if shape == 'autolinks':
        return _fill(size, lambda n: ' '.join(f'https://example.com/{n * 4 + k}' for k in range(4)), '\n')
    if shape == 'images':
        return _fill(size, lambda n: ' '.join(f'![figura {n * 4 + k}](/img/{n * 4 + k}.png)' for k in range(4)), '\n')
    if shape == 'list-in-quotes':
        return _fill(size, lambda n: '> - ' * 12 + f'> voce {n}', '\n')
    if shape == 'deep-quotes':
        return _fill(size, lambda n: '>' * 60 + f' riga {n} della citazione', '\n')
    if shape == 'deep-list':
        def nested(n):
            return '\n'.join('  ' * depth + f'- livello {depth} del gruppo {n}' for depth in range(40))
        return _fill(size, nested, '\n\n')
    if shape == 'html-block':
        return _fill(size, lambda n: f'<p>Paragrafo {n} con <b>grassetto</b> e <i>corsivo</i>.</p>', '\n',
                     lead='<div>\n', tail='\n</div>')
    if shape == 'wide-table':
        header = '| ' + ' | '.join(f'c{c}' for c in range(200)) + ' |'
        rule = '|' + '---|' * 200
        return _fill(size, lambda n: '| ' + ' | '.join(str((n * 7 + c) % 100) for c in range(200)) + ' |', '\n',
                     lead=f'{header}\n{rule}\n')
    if shape == 'long-links':
        return _fill(size, lambda n: f'- [Documento {n}](https://example.com/' + ('percorso/' * 23)[:200] + f'{n})', '\n')
    if shape == 'headings':
        return _fill(size, lambda n: f'## Titolo {n}\nTesto breve della sezione {n}.', '\n')
    if shape == 'tiny-tables':
        return _fill(size, lambda n: f'| a | b |\n|---|---|\n| {n} | {n + 1} |', '\n\n')
    raise ValueError(shape)


ACUTE = '\u0301'
SENTENCE = ('La penale di recesso è pari al **dieci per cento** del canone annuo, '
            'previa notifica scritta entro trenta giorni dalla scadenza del contratto. ')


def utf16_length(text):
    """The length of `text` as the page counts it: UTF-16 code units."""
    return len(text.encode('utf-16-le')) // 2


def repeated(unit, size):
    """`unit` repeated to `size` code units, never cutting a character."""
    whole, rest = divmod(size, utf16_length(unit))
    tail = ''
    for character in unit:
        if utf16_length(tail + character) > rest:
            break
        tail += character
    return unit * whole + tail


def zalgo_text(size):
    marks = [chr(code) for code in range(0x300, 0x370)]
    rng = random.Random(size)
    out, length = [], 0
    for letter in repeated(SENTENCE.replace('*', ''), size):
        piece = letter + ('' if letter == ' ' else ''.join(rng.choice(marks) for _ in range(rng.randint(5, 40))))
        if length + len(piece) > size:
            break
        out.append(piece)
        length += len(piece)
    return ''.join(out)


def zwj_text(size):
    family = '\U0001F469\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466'
    families = repeated(family, size // 2)
    return families + ' \U0001F9D1' + repeated('\u200d\U0001F9D1', size - utf16_length(families) - 3)


# Text with few or no cluster edges, `size` characters (UTF-16 code units,
# as the page counts).
MARK_SHAPES = {
    'marks-one': lambda size: 'a' + ACUTE * (size - 1),
    'marks-several': lambda size: repeated('a' + ACUTE * 4999 + ' ', size),
    'marks-words': lambda size: repeated('parola scritta e' + ACUTE * 300 + ' con accenti ', size),
    'zalgo': zalgo_text,
    'zwj': zwj_text,
    'selectors': lambda size: 'a' + '\ufe0f' * (size - 1),
    'jamo': lambda size: '\u1100' * (size // 2) + '\u1161' * (size - size // 2),
    'flags': lambda size: repeated('\U0001F1EE\U0001F1F9\U0001F1EB\U0001F1F7', size),
}


def costly_text(size):
    """Five sections of a word and spaces, `size` characters in all: each
    costs the converter more than its deadline at 100,000 characters."""
    size = min(size, ANSWER_LIMIT - 1000)
    section = size // 5 - 2
    return '\n\n'.join('Parola' + ' ' * (section - 6) for _ in range(5))


def stream_of(text, per_write=64, interval=0.01):
    """The answer as llama-server streams it: tokens of four characters,
    `per_write` of them every `interval` seconds, then the end."""
    def shape():
        tokens = [text[i:i + 4] for i in range(0, len(text), 4)]
        for first in range(0, len(tokens), per_write):
            time.sleep(interval)
            yield b''.join(event(chunk(token)) for token in tokens[first:first + per_write])
        yield event({'choices': [], 'usage': {'completion_tokens': len(tokens)},
                     'timings': {'predicted_n': len(tokens), 'predicted_per_second': 100}})
        yield b'data: [DONE]\n\n'
    return shape


class Bench:
    def __init__(self, state):
        self.state = state
        self.app = None

    def __enter__(self):
        self.app = AppSession()
        ready(self.app, 60)
        return self

    def __exit__(self, *exc):
        self.app.close()
        self.app.cleanup()

    def run(self, script, *args):
        return self.app.execute(script, *args)

    def longest(self):
        gap, long_task = self.run(LONGEST)
        return gap if long_task is None else max(gap, long_task)

    def ask(self, question, answer):
        self.state['shape'] = answer
        self.state['stream_s'] = None
        send(self.app, question)

    def until_idle(self, timeout=300):
        wait_for(lambda: self.state['stream_s'] is not None and idle(self.app), timeout)

    def measure_answer(self, question, text):
        """The longest gaps while the answer streams, then at two reopenings."""
        self.run(MONITOR)
        self.ask(question, stream_of(text))
        self.until_idle()
        answer_drawn(self.app, ANSWER, settle=1, timeout=120)
        streamed = self.longest()
        return [streamed, *self.reopenings(ANSWER)]

    def reopenings(self, css):
        figures = []
        conversation = self.run("return document.querySelector('.history-item.active').dataset.id")
        for _ in range(2):
            self.run("document.getElementById('newChat').click()")
            wait_for(lambda: not self.run('return !!document.querySelector(arguments[0])', css), 30)
            self.run(MONITOR)
            self.run("document.querySelector(`.history-item[data-id='${arguments[0]}']`).click()", conversation)
            answer_drawn(self.app, css, settle=1, timeout=120)
            figures.append(self.longest())
        return figures


def measure_pasted_word(bench, size, word=None):
    word = word or ('abcdefghijklmnopqrstuvwxyz' * (size // 26 + 1))[:size]
    bench.run(MONITOR)
    bench.run("""const composer = document.getElementById('composer');
                 composer.value = arguments[0];
                 composer.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));""", word)
    time.sleep(1.5)
    pasted = bench.longest()
    bench.run(MONITOR)
    bench.state['shape'] = stream_of('Ricevuto.')
    bench.state['stream_s'] = None
    bench.run("""document.getElementById('composer').dispatchEvent(
                   new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));""")
    bench.until_idle()
    answer_drawn(bench.app, USER, settle=1, timeout=120)
    sent = bench.longest()
    return {'pasted': pasted, 'sent': sent, **dict(zip(('reopened', 'reopened again'), bench.reopenings(USER)))}


SEED = r"""
const word = 'abcdefghijklmnopqrstuvwxyz'.repeat(Math.ceil(arguments[0] / 26)).slice(0, arguments[0]);
localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify([{
  id: 'chat-bench', title: 'Parola lunga', preview: 'Ricevuto.', updatedAt: Date.now(),
  messages: [
    { role: 'user', text: word, runtimeText: word, timestamp: Date.now() },
    { role: 'assistant', text: 'Ricevuto.', timestamp: Date.now(), status: 'complete', trace: [], citations: [],
      citation: null, contextMeta: null },
  ],
}]));
"""


def measure_start(bench, size):
    """When the restarted page is interactive (its mark), when it has drawn
    its first frame after that (a frame, then a timer: the rendering
    update with its layout is done), and the longest gap in the two seconds
    after."""
    if not reload_page(bench.app, SEED, size, timeout=300):
        return {'interactive': None, 'drawn': None, 'after': None}
    interactive = bench.run("return performance.getEntriesByName('vantor-interactive')[0].startTime")
    drawn = bench.app.execute_async(
        'const done = arguments[0]; requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));')
    bench.run(MONITOR)
    time.sleep(2)
    return {'interactive': interactive, 'drawn': drawn, 'after': bench.longest()}


def measure_after_costly(bench, size, stop):
    """How long the ordinary answer that follows a costly one waits, after
    its end, to show bold text; and the longest gap meanwhile."""
    bench.run(MONITOR)
    if stop:
        # Slower, so that Stop comes while it streams.
        bench.ask('Prima domanda', stream_of(costly_text(size), per_write=16))
        wait_for(lambda: bench.run(f"return (document.querySelector('{ANSWER}')?.textContent.length ?? 0) > 0"), 120)
        time.sleep(1)
        bench.run("document.getElementById('send').click()")
        wait_for(lambda: idle(bench.app), 60)
    else:
        bench.ask('Prima domanda', stream_of(costly_text(size)))
        bench.until_idle()
    bench.run(FORMAT_WATCH, ANSWER)
    bench.ask('Seconda domanda', stream_of(ORDINARY))
    bench.until_idle()
    wait_for(lambda: bench.run('return window.__format.formatted !== null'), 60)
    ended, formatted = bench.run('return [window.__format.ended, window.__format.formatted]')
    wait = None if ended is None or formatted is None else max(0.0, formatted - ended)
    return {'formatted after end': wait, 'longest gap': bench.longest()}


CONTROL = 'paragraphs'
# Answers of other shapes a model may write, each measured beside the control.
SHAPED = ('short-paragraphs', 'refs-last', 'refs-interleaved', 'emphasis', 'links', 'list-in-quotes', 'html-block',
          'wide-table', 'deep-quotes', 'long-links', 'headings', 'tiny-tables', 'footnotes', 'autolinks', 'deep-list',
          'images', *MARK_SHAPES)
ANSWER_SHAPES = ('base64', 'equals', 'table', 'tight-list', 'fence', CONTROL, *SHAPED)
# Measured beside the control too, but a message rather than an answer.
SHAPED += ('marks-message',)
SHAPES = ('base64', 'equals', 'pasted-word', 'start', 'table', 'tight-list', 'fence', 'after-costly', 'after-stop',
          CONTROL, *SHAPED)


def shown_at_start(bench):
    """The page started again with the conversation just measured: when it
    is interactive (from the start of its navigation: the drawing it does
    before that is one with its start), and the longest gap from then until
    its answer is drawn."""
    if not reload_page(bench.app, timeout=300):
        return None, None
    bench.run(MONITOR)
    interactive = bench.run("return performance.getEntriesByName('vantor-interactive')[0].startTime")
    answer_drawn(bench.app, ANSWER, settle=1, timeout=120)
    return interactive, bench.longest()


def measure(state, shape, size):
    """The figures of one shape at one size: a mapping of phase to ms (None: never)."""
    with Bench(state) as bench:
        if shape == 'marks-message':
            return measure_pasted_word(bench, size, 'a' + ACUTE * (min(size, ANSWER_LIMIT - 1000) - 1))
        if shape in ANSWER_SHAPES:
            figures = dict(zip(('streamed', 'reopened', 'reopened again'),
                               bench.measure_answer(f'Forma {shape}', answer_text(shape, size))))
            figures['start interactive'], figures['at start'] = shown_at_start(bench)
            return figures
        if shape == 'pasted-word':
            return measure_pasted_word(bench, size)
        if shape == 'start':
            return measure_start(bench, size)
        return measure_after_costly(bench, size, stop=shape == 'after-stop')




def lowest(runs):
    """Per phase, the lowest figure of the runs (None only when every run had none)."""
    phases = runs[0].keys()
    return {phase: min((run[phase] for run in runs if run[phase] is not None), default=None) for phase in phases}


def ms(value):
    return 'never' if value is None else f'{value:,.0f} ms'


def growth(small, large, size_small, size_large):
    if not small or not large or small <= 0:
        return 'n/a'
    ratio = large / small
    return f'×{ratio:.1f} (k = {math.log(ratio) / math.log(size_large / size_small):.1f})'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'), help='the build folder to measure')
    parser.add_argument('--sizes', type=int, nargs='+', default=[30000, 60000, 100000])
    parser.add_argument('--shapes', nargs='+', choices=SHAPES, default=list(SHAPES))
    parser.add_argument('--tries', type=int, default=1, help='runs per figure; the lowest is printed')
    parser.add_argument('--no-control', action='store_true', help='measure the shapes without the control beside')
    options = parser.parse_args()

    os.environ['VANTOR_BUILD_DIR'] = os.path.abspath(options.build)
    sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
    sys.path.insert(0, os.path.join(ROOT, 'bench'))
    global AppSession, wait_for, reload_page, answer_drawn, Server, make_handler, event, chunk, send, idle, ready
    from webdriver import AppSession  # noqa: E402 (reads VANTOR_BUILD_DIR)
    from chat_helpers import wait_for, reload_page, answer_drawn  # noqa: E402
    from chat_stream import Server, make_handler, event, chunk, send, idle, ready  # noqa: E402

    state = {'tokens': [], 'rate': 1, 'stream_s': None, 'shape': None}
    server = Server(('127.0.0.1', 8080), make_handler(state))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f'build: {os.environ["VANTOR_BUILD_DIR"]}; {os.cpu_count()} logical CPUs, load {os.getloadavg()[0]:.1f}; '
          f'longest gap of a 5 ms timer in the page, lowest of {options.tries}')
    table = {}
    shapes = options.shapes
    # The shapes that follow the paragraphs' control are measured beside it:
    # the control first at each size, and its figures printed on each line.
    beside = not options.no_control and any(shape in SHAPED for shape in shapes)
    if beside and CONTROL not in shapes:
        shapes = [CONTROL, *shapes]

    def line(figures):
        return ', '.join(f'{phase} {ms(value)}' for phase, value in figures.items())
    try:
        for size in options.sizes:
            for shape in sorted(shapes, key=lambda name: name != CONTROL):
                figures = lowest([measure(state, shape, size) for _ in range(options.tries)])
                table[shape, size] = figures
                control = f'   [control: {line(table[CONTROL, size])}]' if beside and shape in SHAPED else ''
                print(f'{shape:16} {size:>7,}: {line(figures)}{control}', flush=True)
    finally:
        server.shutdown()
    small, large = min(options.sizes), max(options.sizes)
    if small == large:
        return
    print(f'\ngrowth from {small:,} to {large:,} characters:')
    for shape in shapes:
        phases = table[shape, small].keys()
        print(f'{shape:16} ' + ', '.join(
            f'{phase} {growth(table[shape, small][phase], table[shape, large][phase], small, large)}' for phase in phases))
    print(f'load at the end: {os.getloadavg()[0]:.1f}')


if __name__ == '__main__':
    main()
