// How answers' renderers share the page's converter and end: the answers
// drawn together are one turn with the converter, a renderer dropped does
// nothing more to its element, and a section whose drawing fails is still
// shown, as escaped text.
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';

let libraries;
let markdown;
let convertSection;
let createWorkerConverter;

beforeAll(async () => {
  const { loadRenderLibraries } = await import('../../src/render_libs.js');
  libraries = await loadRenderLibraries();
  markdown = await import('../../src/renderers/markdown.js');
  ({ convertSection } = await import('../../src/renderers/answer/section_convert.js'));
  ({ createWorkerConverter } = await import('../../src/renderers/answer/section_converter.js'));
});

afterEach(() => {
  markdown.setAnswerConverter(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

const convert = (job) => convertSection(job, libraries.marked);

// Workers that do nothing until told: each keeps the jobs it is sent, and
// `answerAll` has every worker not ended say it is ready and convert what
// it holds, until none holds anything.
function heldWorkers() {
  const workers = [];
  const spawn = () => {
    const worker = {
      onmessage: null, onerror: null, sent: [], answered: 0, ready: false, ended: false,
      postMessage(message) {
        worker.sent.push(message);
      },
      terminate() {
        worker.ended = true;
      },
    };
    workers.push(worker);
    return worker;
  };
  function answer(worker) {
    if (worker.ended) return false;
    if (!worker.ready) {
      worker.ready = true;
      worker.onmessage?.({ data: { ready: true } });
      return true;
    }
    if (worker.answered === worker.sent.length) return false;
    const { id, ...job } = worker.sent[worker.answered];
    worker.answered += 1;
    worker.onmessage?.({ data: { id, result: convert(job) } });
    return true;
  }
  function answerAll(only = workers) {
    for (let round = 0; round < 10_000 && only.some(answer); round += 1);
  }
  return { workers, spawn, answerAll };
}

// A converter that keeps every job until the test lets them come back, in
// the order they came.
function heldConverter() {
  const out = [];
  return {
    out,
    convert(job, done, { live = () => true } = {}) {
      out.push({ job, done, live });
    },
    answerAll() {
      while (out.length > 0) {
        const { job, done, live } = out.shift();
        if (live()) done(convert(job));
      }
    },
  };
}

function shownRow(text) {
  const element = document.createElement('div');
  document.body.append(element);
  markdown.showAnswer(element, text);
  return element;
}

const nextTask = () => new Promise((resolve) => {
  setTimeout(resolve, 0);
});

describe('answers in turn with the converter', () => {
  test('the answers of a conversation drawn at once share one worker; an answer shown later gets one of its own', async () => {
    const { workers, spawn, answerAll } = heldWorkers();
    markdown.setAnswerConverter(createWorkerConverter({ spawn }));
    const texts = Array.from({ length: 20 }, (_, n) => `Risposta ${n} con **grassetto**.\n\n- prima voce\n- seconda voce`);
    const rows = texts.map(shownRow);
    expect(workers.map((worker) => worker.ended)).toEqual([false]);

    // A later task: the answer just opened goes before the earlier ones,
    // whose worker goes on with them.
    await nextTask();
    const later = shownRow('La risposta **appena aperta**.');
    expect(workers.map((worker) => worker.ended)).toEqual([false, false]);
    answerAll([workers[1]]);
    expect(later.innerHTML).toBe(markdown.renderMarkdown('La risposta **appena aperta**.'));

    answerAll();
    await Promise.all(rows.map((row) => markdown.answerSettled(row)));
    expect(rows.map((row) => row.innerHTML)).toEqual(texts.map((text) => markdown.renderMarkdown(text)));
    expect(workers.map((worker) => worker.ended)).toEqual([false, false]);
  });
});

describe('a renderer dropped', () => {
  test('a streamed answer whose element shows another text: no more of the old text is drawn there, and none is waited for', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    const converter = heldConverter();
    markdown.setAnswerConverter(converter);
    const element = document.createElement('div');
    document.body.append(element);
    // Laying out the row takes 5 ms: the open section's next conversion
    // then waits for a timer.
    element.getBoundingClientRect = () => {
      vi.advanceTimersByTime(5);
      return new DOMRect();
    };
    const answer = markdown.createStreamingAnswer(element);
    answer.update('Primo paragrafo.\n\nSecondo in cor');
    converter.answerAll();
    answer.update('Primo paragrafo.\n\nSecondo in corso di **scrittura**');
    expect(converter.out).toEqual([]);

    markdown.showAnswer(element, 'Altro testo.');
    let waited = true;
    answer.settled().then(() => {
      waited = false;
    });
    await Promise.resolve();
    expect(waited).toBe(false);

    converter.answerAll();
    for (let round = 0; round < 100 && vi.getTimerCount() > 0; round += 1) {
      vi.advanceTimersToNextTimer();
      converter.answerAll();
    }
    expect(element.innerHTML).toBe(markdown.renderMarkdown('Altro testo.'));
  });
});

describe('a section whose drawing fails', () => {
  const TEXT = 'Primo **uno**.\n\nGUASTO **due**.\n\nTerzo **tre**.';

  // The sanitiser throws on any HTML holding `word`; answers the spy on
  // the console's errors.
  function failOn(word) {
    const sanitize = libraries.DOMPurify.sanitize.bind(libraries.DOMPurify);
    vi.spyOn(libraries.DOMPurify, 'sanitize').mockImplementation((html, options) => {
      if (String(html).includes(word)) throw new Error('sanitiser failed');
      return sanitize(html, options);
    });
    return vi.spyOn(console, 'error').mockImplementation(() => {});
  }

  // Each converter with which the answer is drawn: [how, set it up, let
  // its conversions come back].
  const WAYS = [
    ['converted at once', () => () => {}],
    ['converted late', () => {
      const converter = heldConverter();
      markdown.setAnswerConverter(converter);
      return () => converter.answerAll();
    }],
  ];

  test.each(WAYS)('%s: it shows as escaped text, the others formatted, and the answer settles', async (_how, setUp) => {
    const answerAll = setUp();
    const errors = failOn('GUASTO');
    const element = shownRow(TEXT);
    answerAll();
    let waited = true;
    markdown.answerSettled(element).then(() => {
      waited = false;
    });
    await nextTask();
    expect(waited).toBe(false);
    expect([...element.querySelectorAll('strong')].map((node) => node.textContent)).toEqual(['uno', 'tre']);
    expect(element.textContent).toContain('GUASTO **due**.');
    expect(errors).toHaveBeenCalled();
  });

  test('streamed, while its section grows and after it ends, every character received is shown once', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const converter = heldConverter();
    markdown.setAnswerConverter(converter);
    failOn('GUASTO');
    const element = document.createElement('div');
    document.body.append(element);
    const answer = markdown.createStreamingAnswer(element);
    // The text without its markup and spaces, which escaped and formatted
    // text show alike.
    const letters = (text) => text.replace(/[\s*]/g, '');
    for (const end of [20, 30, 40, TEXT.length]) {
      const sofar = TEXT.slice(0, end);
      answer.update(sofar, end === TEXT.length);
      converter.answerAll();
      vi.advanceTimersByTime(150);
      converter.answerAll();
      expect(letters(element.textContent), sofar).toBe(letters(sofar));
    }
    answer.finish(TEXT);
    converter.answerAll();
    await answer.settled();
    expect([...element.querySelectorAll('strong')].map((node) => node.textContent)).toEqual(['uno', 'tre']);
    expect(element.textContent).toContain('GUASTO **due**.');
  });
});
