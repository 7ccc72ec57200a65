// The growing answer: rendered block by block while it streams, at most once
// per frame, ending exactly as the full text rendered.
import { afterEach, describe, expect, test, vi } from 'vitest';
import { createCorpus, letRunnerIn, seededRandom } from './answer_corpus.js';
import { endNodeWorkers, spawnNodeWorker } from './node_worker.js';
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

  test('a text that is not a continuation starts over', async () => {
    await startPage();
    const { createStreamingAnswer, renderMarkdown } = await import('../../src/renderers/markdown.js');
    const element = document.createElement('div');
    const answer = createStreamingAnswer(element);
    answer.update('Primo blocco.\n\nSecondo');
    answer.update('Altro testo');
    expect(element.innerHTML).toBe(renderMarkdown('Altro testo'));
    answer.finish('Altro testo, finito.');
    expect(element.innerHTML).toBe(renderMarkdown('Altro testo, finito.'));
  });

  test('without the rendering libraries the growing answer is escaped text', async () => {
    const { createStreamingAnswer } = await import('../../src/renderers/markdown.js');
    const element = document.createElement('div');
    const answer = createStreamingAnswer(element, null);
    answer.update('**x**\n<b>');
    expect(element.innerHTML).toBe('**x**<br>&lt;b&gt;');
  });
});

// The words a reader sees in a rendered tree, in order: an element's edge
// (a line break, a cell) separates words as it does on the screen.
function wordsOf(root) {
  const text = [];
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      text.push(node.data);
      return;
    }
    text.push(' ');
    for (const child of node.childNodes) walk(child);
    text.push(' ');
  };
  walk(root);
  return text.join('').match(/[\p{L}\p{N}]+/gu) ?? [];
}

function isSubsequence(part, whole) {
  let at = 0;
  for (const word of whole) if (word === part[at]) at += 1;
  return at === part.length;
}

// Streams `pieces` into a fresh row as the painter would, checking at the
// updates `checkAt` picks that the row shows every word the whole text
// received so far shows when rendered; answers the row after `finish`,
// called once every update has caught up, or at once unless `drain`.
function streamInto(modules, pieces, checkAt = () => false, drain = true) {
  const { createStreamingAnswer, renderMarkdown } = modules;
  const element = document.createElement('div');
  const answer = createStreamingAnswer(element);
  let text = '';
  pieces.forEach((piece, index) => {
    text += piece;
    answer.update(text);
    if (!checkAt(index)) return;
    const expected = wordsOf(new DOMParser().parseFromString(renderMarkdown(text), 'text/html').body);
    expect(isSubsequence(expected, wordsOf(element)), `words missing after ${text.length} characters`).toBe(true);
  });
  while (drain && !answer.update(text, true));
  answer.finish(text);
  return { element, text };
}

function cutEvery(text, step) {
  const pieces = [];
  for (let at = 0; at < text.length; at += step) pieces.push(text.slice(at, at + step));
  return pieces;
}

const line = (n) => `const valore_${n} = calcola(**argomenti**, _opzioni_) * ${n};`;
const FENCE_WITH_BLANKS = `Ecco il codice:\n\n\`\`\`js\n${Array.from({ length: 90 }, (_, n) => line(n) + (n % 3 === 2 ? '\n' : '')).join('\n')}\n\`\`\`\n\nFine.`;
const LOOSE_LIST = Array.from({ length: 180 }, (_, n) => `- voce ${n + 1} con **nota**`).join('\n\n');

// Answers that once ended differently in the live row and when reopened.
const NAMED = [
  ['fenced code with a blank line every few lines', FENCE_WITH_BLANKS, (root) => {
    expect(FENCE_WITH_BLANKS.length).toBeGreaterThan(4096);
    expect(root.querySelectorAll('pre')).toHaveLength(1);
    expect(root.textContent).not.toContain('```');
  }],
  ['a loose list of 180 items', LOOSE_LIST, (root) => {
    expect(root.querySelectorAll('li')).toHaveLength(180);
  }],
  ['inline HTML opened mid-line and closed later', 'Consulta il <a href="https://example.com">sito e\n\nil secondo paragrafo</a> e <i>manuale\n\nAltro paragrafo.</i>\n\nFine.', (root) => {
    expect(root.querySelectorAll('p')).toHaveLength(4);
  }],
  ['inline HTML opened mid-line and never closed', 'Consulta il <a href="https://example.com">sito… <i>manuale\n\nSecondo paragrafo.\n\nTerzo **paragrafo**.', (root) => {
    expect([...root.querySelectorAll('p')].filter((p) => p.closest('a, i'))).toHaveLength(0);
    expect(root.querySelector('strong').textContent).toBe('paragrafo');
  }],
  ['a link reference defined inside a list item', 'Vedi [il contratto][c].\n\n- [c]: https://example.com/c\n- altra voce\n\nFine.', (root) => {
    expect([...root.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')])).toEqual([['il contratto', 'https://example.com/c']]);
  }],
  ['link references whose labels differ in letter case from their definitions', 'Vedi [Straße] e [il\u00a0Contratto].\n\nAltro.\n\n[STRASSE]: https://example.com/s\n[il\u00a0contratto]: https://example.com/c', (root) => {
    expect([...root.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://example.com/s', 'https://example.com/c']);
  }],
  ['a link reference defined inside a quote', '> citazione\n>\n> [c]: https://example.com/c\n\nVedi [il contratto][c].', (root) => {
    expect([...root.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')])).toEqual([['il contratto', 'https://example.com/c']]);
  }],
];

describe('the live row ends as the answer reopened', () => {
  test.each(NAMED)('%s', async (_name, text, check) => {
    await startPage();
    const modules = await import('../../src/renderers/markdown.js');
    const whole = document.createElement('div');
    whole.innerHTML = modules.renderMarkdown(text);
    check(whole);
    // Every cut for a short answer; a long one (whose open section is made
    // again at each update) in fewer pieces.
    for (const step of text.length < 2000 ? [1, 7, 100] : [97, 1000]) {
      const { element } = streamInto(modules, cutEvery(text, step), (index) => index % 11 === 5);
      expect(element.innerHTML).toBe(whole.innerHTML);
    }
  });

  test('random answers streamed in random pieces end as the whole text rendered, every word shown meanwhile', async () => {
    await startPage();
    const modules = await import('../../src/renderers/markdown.js');
    const random = seededRandom(20261217);
    const corpus = createCorpus(random);
    for (let n = 0; n < 40; n += 1) {
      await letRunnerIn();
      const text = corpus.answer();
      const pieces = corpus.pieces(text);
      const { element } = streamInto(modules, pieces, () => random() < 0.04, random() < 0.5);
      expect(element.innerHTML, `answer ${n}: ${JSON.stringify(text)}`).toBe(modules.renderMarkdown(text));
    }
  });
});

// Ordinary answers that were once shown as escaped text because of a count
// of markup characters or a blank line that held spaces.
const ORDINARY = [
  ['a 45-row table of bold and italic cells',
    `| Rata | Mese | Importo |\n|---|---|---|\n${Array.from({ length: 45 }, (_, n) => `| **Rata ${n + 1}** | *mese anno* | 905,00 € |`).join('\n')}`,
    (root) => expect(root.querySelectorAll('tbody tr strong')).toHaveLength(45)],
  ['a 40-line HTML sample in a fence',
    `\`\`\`html\n${Array.from({ length: 40 }, (_, n) => `<li><a href="/pagina_${n}">Voce <b>${n}</b></a></li>`).join('\n')}\n\`\`\``,
    (root) => expect(root.querySelector('pre code').textContent.split('\n').filter(Boolean)).toHaveLength(40)],
  ['70 paragraphs between blank lines made of a space',
    Array.from({ length: 70 }, (_, n) => `Paragrafo ${n} con **grassetto** e testo ordinario per riempire la riga.`).join('\n \n'),
    (root) => expect(root.querySelectorAll('p > strong')).toHaveLength(70)],
  ['paragraphs, a list and a table with CR LF line ends',
    '**Prima**\r\n\r\n- uno\r\n- due\r\n\r\n| a | b |\r\n|---|---|\r\n| 1 | 2 |\r\n\r\nFine.',
    (root) => expect([root.querySelectorAll('strong').length, root.querySelectorAll('li').length, root.querySelectorAll('td').length]).toEqual([1, 2, 2])],
];

describe('ordinary answers are shown as Markdown', () => {
  test.each(ORDINARY)('%s', async (_name, text, check) => {
    await startPage();
    const modules = await import('../../src/renderers/markdown.js');
    const whole = document.createElement('div');
    whole.innerHTML = modules.renderMarkdown(text);
    check(whole);
    expect(whole.textContent).not.toMatch(/\*\*|```/);
    const { element } = streamInto(modules, cutEvery(text, 5));
    expect(element.innerHTML).toBe(whole.innerHTML);
  });
});

// Shapes the Markdown converter takes seconds over (or fails on): that
// section alone misses its deadline in the worker and is shown as escaped
// text. The worker is the page's own, in a thread of Node's; these take
// several times the deadline in any engine.
const HOSTILE = [
  ['a word then 90,000 spaces', `parola${' '.repeat(90000)}`, 'parola'],
  ['"[](" then 90,000 spaces', `[](${' '.repeat(90000)}`, '[]('],
  ['quotes nested 50,000 deep', `${'> '.repeat(50000)}x`, '> > >'],
];

// A converter that answers only when told to, with the converter the page
// configures: the updates can be watched between a job and its answer.
function manualConverter(marked, convertSection) {
  const jobs = [];
  return {
    jobs,
    convert(job, done, { live = () => true } = {}) {
      jobs.push({ job, done, live });
    },
    answer(index = 0, result = undefined) {
      const [entry] = jobs.splice(index, 1);
      if (entry.live()) entry.done(result === undefined ? convertSection(entry.job, marked) : result);
    },
    answerAll() {
      while (jobs.length > 0) this.answer();
    },
  };
}

async function withManualConverter() {
  await startPage();
  const modules = await import('../../src/renderers/markdown.js');
  const { convertSection } = await import('../../src/renderers/answer/section_convert.js');
  const { renderLibraries } = await import('../../src/render_libs.js');
  const converter = manualConverter(renderLibraries().marked, convertSection);
  modules.setAnswerConverter(converter);
  return { modules, converter };
}

describe('costly sections', () => {
  afterEach(endNodeWorkers);

  test.each(HOSTILE)('%s: that section is escaped text, the others stay formatted, whole or streamed', async (_name, hostile, raw) => {
    await startPage();
    const modules = await import('../../src/renderers/markdown.js');
    const { CONVERSION_DEADLINE_MS, createWorkerConverter } = await import('../../src/renderers/answer/section_converter.js');
    modules.setAnswerConverter(createWorkerConverter({ spawn: spawnNodeWorker, deadlineMs: CONVERSION_DEADLINE_MS }));
    const text = `**Prima** parte.\n\n${hostile}\n\nUltima **parte**.`;
    const whole = document.createElement('div');
    modules.showAnswer(whole, text);
    await modules.answerSettled(whole);
    expect([...whole.querySelectorAll('strong')].map((strong) => strong.textContent)).toEqual(['Prima', 'parte']);
    expect(whole.querySelectorAll('em, blockquote, li, a, .answer-pending')).toHaveLength(0);
    expect(whole.textContent).toContain(raw);
    const element = document.createElement('div');
    const answer = modules.createStreamingAnswer(element);
    for (let end = 1500; end < text.length; end += 1500) answer.update(text.slice(0, end));
    answer.update(text, true);
    answer.finish(text);
    await answer.settled();
    expect(element.innerHTML).toBe(whole.innerHTML);
  });

  test('a definition that arrives last converts again only the sections that name its label', async () => {
    await startPage();
    const modules = await import('../../src/renderers/markdown.js');
    const { marked } = await import('marked');
    const paragraphs = Array.from({ length: 300 }, (_, n) => (n % 2 ? `Vedi la [fonte ${n}][uno].` : `Vedi [altro][due], punto ${n}.`));
    const text = `${paragraphs.join('\n\n')}\n\n[uno]: https://example.com/uno\n`;
    const element = document.createElement('div');
    const answer = modules.createStreamingAnswer(element);
    answer.update(text.slice(0, text.indexOf('[uno]: ')));
    const lex = vi.spyOn(marked.Lexer.prototype, 'lex');
    answer.update(text, true);
    const sources = lex.mock.calls.splice(0).map(([source]) => source);
    expect(sources.filter((source) => source.includes('[uno]')).length).toBeGreaterThanOrEqual(150);
    expect(sources.filter((source) => source.includes('[due]'))).toEqual([]);
    answer.finish(text);
    expect(lex).not.toHaveBeenCalled();
    expect(element.innerHTML).toBe(modules.renderMarkdown(text));
    expect(element.querySelectorAll('a[href="https://example.com/uno"]')).toHaveLength(150);
  });

  test('the page converts nothing itself: text waiting for its conversion is escaped text shortly after, and every word received is shown', async () => {
    const { modules, converter } = await withManualConverter();
    const { marked } = await import('marked');
    const lex = vi.spyOn(marked.Lexer.prototype, 'lex');
    const paragraph = 'La penale è pari al **dieci per cento** del canone annuo. '.repeat(3);
    const text = Array.from({ length: 12 }, (_, n) => `## Punto ${n}\n\n${paragraph}`).join('\n\n');
    const element = document.createElement('div');
    const answer = modules.createStreamingAnswer(element);
    vi.useFakeTimers();
    try {
      let received = '';
      cutEvery(text, 53).forEach((piece, index) => {
        received += piece;
        expect(answer.update(received)).toBe(true);
        // Some conversions come back between updates, some after.
        if (index % 3 === 0 && converter.jobs.length > 0) converter.answer();
        vi.advanceTimersByTime(100);
        const expected = wordsOf(new DOMParser().parseFromString(modules.renderMarkdown(received), 'text/html').body);
        expect(isSubsequence(expected, wordsOf(element)), `words missing after ${received.length} characters`).toBe(true);
      });
      lex.mockClear();
      answer.update(text, true);
      answer.finish(text);
      vi.advanceTimersByTime(100);
      expect(lex).not.toHaveBeenCalled();
      expect(element.querySelectorAll('.answer-pending').length).toBeGreaterThan(0);
      expect(element.textContent).toContain('Punto 11');
      converter.answerAll();
    } finally {
      vi.useRealTimers();
    }
    expect(element.innerHTML).toBe(modules.renderMarkdown(text));
  });

  test('a conversion that misses: an ended section becomes escaped text for good; an open one is not tried again until it ends', async () => {
    const { modules, converter } = await withManualConverter();
    const element = document.createElement('div');
    const answer = modules.createStreamingAnswer(element);
    answer.update('**Prima** parte.\n\nlunga\n');
    expect(converter.jobs.map(({ job }) => job.source)).toEqual(['**Prima** parte.\n\n', 'lunga\n']);
    converter.answer(0);
    converter.answer(0, null);
    expect(element.querySelector('.answer-pending').textContent).toBe('lunga');
    answer.update('**Prima** parte.\n\nlunga\nriga\n');
    expect(converter.jobs).toHaveLength(0);
    answer.update('**Prima** parte.\n\nlunga\nriga\n\nFine **qui**.', true);
    expect(converter.jobs.map(({ job }) => job.source)).toEqual(['lunga\nriga\n\n', 'Fine **qui**.']);
    converter.answer(0, null);
    converter.answer(0);
    expect(element.innerHTML).toBe('<p><strong>Prima</strong> parte.</p>\n<p>lunga<br>riga<br><br></p><p>Fine <strong>qui</strong>.</p>\n');
  });

  test.each([
    ['defined before its use', '[c]: https://example.com/c\n\nVedi [il contratto][c].\n\nFine.'],
    ['defined after its use', 'Vedi [il contratto][c].\n\nAltro.\n\n[c]: https://example.com/c'],
  ])('a link reference %s, its sections converted at the same time, ends linked', async (_name, text) => {
    const { modules, converter } = await withManualConverter();
    const element = document.createElement('div');
    modules.showAnswer(element, text);
    expect(converter.jobs.length).toBe(3);
    converter.answerAll();
    expect(element.innerHTML).toBe(modules.renderMarkdown(text));
    expect(element.querySelector('a').getAttribute('href')).toBe('https://example.com/c');
  });

  test('an answer opened again whose conversions have not come back shows every word as escaped text shortly after', async () => {
    const { modules, converter } = await withManualConverter();
    const text = '## Punto uno\n\nLa **penale** è del dieci per cento.\n\n- prima voce\n- seconda voce\n\n| a | b |\n|---|---|\n| 1 | 2 |';
    const element = document.createElement('div');
    vi.useFakeTimers();
    try {
      modules.showAnswer(element, text);
      expect(converter.jobs).toHaveLength(4);
      vi.advanceTimersByTime(100);
      expect(wordsOf(element)).toEqual(wordsOf(new DOMParser().parseFromString(modules.plainAnswerHtml(text), 'text/html').body));
      converter.answerAll();
    } finally {
      vi.useRealTimers();
    }
    expect(element.innerHTML).toBe(modules.renderMarkdown(text));
  });

  test('an answer taken off the page is no longer waited for', async () => {
    const { modules, converter } = await withManualConverter();
    // As the worker converter does, each job's owner is asked whether it is
    // still needed when the job is taken.
    const take = converter.convert;
    converter.convert = (job, done, options) => {
      options.live();
      take(job, done, options);
    };
    const element = document.createElement('div');
    document.body.append(element);
    modules.showAnswer(element, 'uno\n\ndue\n\ntre');
    const drawn = modules.answerSettled(element).then(() => 'drawn');
    element.remove();
    converter.answerAll();
    expect(await Promise.race([drawn, new Promise((resolve) => setTimeout(() => resolve('still waiting'), 1000))])).toBe('drawn');
  });

  test('a text shown again in the same element drops the conversions still due for the text before', async () => {
    const { modules, converter } = await withManualConverter();
    const element = document.createElement('div');
    modules.showAnswer(element, 'uno\n\ndue');
    modules.showAnswer(element, 'tre');
    converter.answerAll();
    expect(element.innerHTML).toBe('<p>tre</p>\n');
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
    const { createAnswerPainter } = await import('../../src/renderers/answer/answer_painter.js');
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
    const { createAnswerPainter } = await import('../../src/renderers/answer/answer_painter.js');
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
      const { createAnswerPainter } = await import('../../src/renderers/answer/answer_painter.js');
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
