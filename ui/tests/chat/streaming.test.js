// The growing answer: rendered block by block while it streams, at most once
// per frame, ending exactly as the full text rendered.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { startPage } from './page.js';

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const ANSWERS = [
  ['paragraphs, a heading, bold and a line break', '## Titolo\n\nPrima **riga**\nseconda riga.\n\nUltimo paragrafo.'],
  ['a list with blank lines between its items', 'Elenco:\n\n- uno\n\n- due\n\n- tre\n\nFine.'],
  ['a table', 'Tabella:\n\n| Campo | Valore |\n|---|---|\n| Penale | 10% |\n| Giorni | 30 |\n\nDopo.'],
  ['a code fence holding blank lines', 'Codice:\n\n```json\n{\n\n  "a": 1\n\n}\n```\n\nFine.'],
  ['a quote and a rule', '> citazione\n> lunga\n\n---\n\nTesto.'],
  ['a reference link defined after its use', 'Vedi [il contratto][c].\n\nAltro testo.\n\n[c]: https://example.com/c'],
  ['a reference link defined before its use', '[c]: https://example.com/c\n\nAltro.\n\nVedi [il contratto][c].'],
  ['an html block around paragraphs', '<details>\n<summary>Dettagli</summary>\n\nContenuto **nascosto**.\n\n</details>\n\nFine.'],
  ['a numbered list with blank lines between its items', 'Passi:\n\n1. uno\n\n2. due\n\n10. dieci\n\nFine.'],
  ['an indented code block holding a blank line', 'Testo\n\n    codice\n\n    ancora\n\nFine.'],
  ['a list item continued after a paragraph', '1. uno\n\n   seguito\n\n2. due\n\nFine.'],
  ['text after a hostile block', 'a\n\n<form><button id="send">x</button></form>\n\n<img src=x onerror=alert(1)>\n\nb'],
];

function* prefixes(text, step) {
  for (let end = step; end < text.length; end += step) yield text.slice(0, end);
}

describe('block by block', () => {
  test.each(ANSWERS)('%s: streamed in pieces it ends as the full text rendered', async (_name, text) => {
    await startPage();
    const { createStreamingAnswer, renderMarkdown } = await import('../../src/renderers/markdown.js');
    for (const step of [1, 3, 7]) {
      const element = document.createElement('div');
      const answer = createStreamingAnswer(element);
      for (const prefix of prefixes(text, step)) answer.update(prefix);
      answer.finish(text);
      expect(element.innerHTML).toBe(renderMarkdown(text));
    }
  });

  test('a text that is not a continuation starts over; the final rendering is used once by the rebuild', async () => {
    await startPage();
    const { createStreamingAnswer, renderMarkdown, showAnswer } = await import('../../src/renderers/markdown.js');
    const element = document.createElement('div');
    const answer = createStreamingAnswer(element);
    answer.update('Primo blocco.\n\nSecondo');
    answer.update('Altro testo');
    expect(element.innerHTML).toBe(renderMarkdown('Altro testo'));
    answer.finish('Altro testo, finito.');
    const parse = vi.spyOn((await import('marked')).marked, 'parse');
    const row = document.createElement('div');
    showAnswer(row, 'Altro testo, finito.');
    expect(parse).not.toHaveBeenCalled();
    expect(row.innerHTML).toBe(element.innerHTML);
    showAnswer(row, 'Altro testo, finito.');
    expect(parse).toHaveBeenCalledTimes(1);
  });

  test('without the rendering libraries the growing answer is escaped text', async () => {
    const { createStreamingAnswer } = await import('../../src/renderers/markdown.js');
    const element = document.createElement('div');
    const answer = createStreamingAnswer(element, null);
    answer.update('**x**\n<b>');
    expect(element.innerHTML).toBe('**x**<br>&lt;b&gt;');
  });
});

// Texts the Markdown converter takes seconds over (or overflows its stack
// on) in the web view: shown as escaped text, never converted.
const HOSTILE = [
  ['a block of 9,000 letters without a blank', `Inizio.\n\n${'abcd'.repeat(1100)} **x** ${'abcd'.repeat(1100)}`, ' **x** '],
  ['a block full of emphasis marks', 'Inizio.\n\n' + '*a '.repeat(400), '*a *a'],
  ['quotes nested 3,000 deep', `Inizio.\n\n${'> '.repeat(3000)}x`, '> > >'],
];

describe('hostile shapes', () => {
  test.each(HOSTILE)('%s is shown as escaped text, whole or streamed', async (_name, text, raw) => {
    await startPage();
    const { createStreamingAnswer, renderMarkdown } = await import('../../src/renderers/markdown.js');
    const whole = document.createElement('div');
    whole.innerHTML = renderMarkdown(text);
    expect(whole.querySelectorAll('em, strong, blockquote')).toHaveLength(0);
    expect(whole.textContent).toBe(text.replace(/\n/g, ''));
    expect(whole.textContent).toContain(raw);
    const element = document.createElement('div');
    const answer = createStreamingAnswer(element);
    for (const prefix of prefixes(text, 1500)) answer.update(prefix);
    answer.finish(text);
    expect(element.innerHTML).toBe(whole.innerHTML);
  });

  test('one update converts a bounded window of a long text; later updates show the rest', async () => {
    await startPage();
    const { createStreamingAnswer, renderMarkdown } = await import('../../src/renderers/markdown.js');
    const { marked } = await import('marked');
    const paragraph = 'La penale è pari al **dieci per cento** del canone annuo, previa notifica scritta. '.repeat(6);
    const text = Array.from({ length: 60 }, (_, n) => `## Punto ${n}\n\n${paragraph}`).join('\n\n');
    const lexer = vi.spyOn(marked, 'lexer');
    const element = document.createElement('div');
    const answer = createStreamingAnswer(element);
    expect(answer.update(text)).toBe(false);
    expect(Math.max(...lexer.mock.calls.map(([source]) => source.length))).toBeLessThanOrEqual(16 * 1024);
    let updates = 1;
    while (!answer.update(text)) updates += 1;
    expect(updates).toBeGreaterThan(2);
    expect(Math.max(...lexer.mock.calls.map(([source]) => source.length))).toBeLessThanOrEqual(16 * 1024);
    answer.finish(text);
    expect(element.innerHTML).toBe(renderMarkdown(text));
  });
});

describe('painter', () => {
  function frames() {
    const queue = [];
    return {
      frame: (callback) => queue.push(callback),
      cancelFrame: () => queue.splice(0),
      run() {
        const callbacks = queue.splice(0);
        for (const callback of callbacks) callback();
      },
      pending: () => queue.length,
    };
  }

  test('many updates between two frames render once, with the newest text', async () => {
    const { createAnswerPainter } = await import('../../src/renderers/answer_painter.js');
    const clock = frames();
    const render = vi.fn();
    const painter = createAnswerPainter({}, { render, frame: clock.frame, cancelFrame: clock.cancelFrame, clock: () => 0 });
    for (const text of ['a', 'ab', 'abc']) painter.update(text);
    expect(clock.pending()).toBe(1);
    clock.run();
    expect(render.mock.calls.map((call) => call[1])).toEqual(['abc']);
    clock.run();
    expect(render).toHaveBeenCalledTimes(1);
  });

  test('after a rendering of d ms the next waits 9 d ms; cancel drops a waiting one', async () => {
    const { createAnswerPainter } = await import('../../src/renderers/answer_painter.js');
    const clock = frames();
    let now = 0;
    const render = vi.fn(() => {
      now += 10;
    });
    const painter = createAnswerPainter({}, { render, frame: clock.frame, cancelFrame: clock.cancelFrame, clock: () => now });
    painter.update('uno');
    clock.run();
    painter.update('due');
    now = 99;
    clock.run();
    expect(render).toHaveBeenCalledTimes(1);
    now = 100;
    clock.run();
    expect(render.mock.calls.map((call) => call[1])).toEqual(['uno', 'due']);
    expect(painter.stats()).toEqual({ renderMs: 20, renders: 2 });
    painter.update('tre');
    painter.cancel();
    now = 1000;
    clock.run();
    expect(render).toHaveBeenCalledTimes(2);
  });

  test('a late animation frame: the timer renders once, the frame that comes after renders nothing, cancel stops both', async () => {
    vi.useFakeTimers();
    try {
      const frameCallbacks = [];
      vi.stubGlobal('requestAnimationFrame', (callback) => frameCallbacks.push(callback));
      vi.stubGlobal('cancelAnimationFrame', () => {});
      const { createAnswerPainter } = await import('../../src/renderers/answer_painter.js');
      const render = vi.fn();
      const painter = createAnswerPainter({}, { render, clock: () => 0 });
      painter.update('uno');
      vi.advanceTimersByTime(49);
      expect(render).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(render.mock.calls.map((call) => call[1])).toEqual(['uno']);
      for (const callback of frameCallbacks.splice(0)) callback();
      expect(render).toHaveBeenCalledTimes(1);

      painter.update('due');
      painter.cancel();
      for (const callback of frameCallbacks.splice(0)) callback();
      vi.advanceTimersByTime(1000);
      expect(render).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
