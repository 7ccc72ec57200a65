// Long sections come from the converter in parts and are drawn a few parts
// at a time: drawn whole, they make exactly the tree the whole section makes,
// whatever the blocks (tables, lists, listings, runs of blocks, raw HTML that
// keeps a section whole), but for the blocks that hold the lines of a
// listing's later parts. Part sizes are made tiny here so that short texts
// are cut as long ones are.
import commonmarkExamples from 'commonmark-spec';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { createCorpus, cutEvery, letRunnerIn, seededRandom } from './answer_corpus.js';

let libraries;
let markdown;
let convertSection;
let splitSections;

beforeAll(async () => {
  const { loadRenderLibraries } = await import('../../src/render_libs.js');
  libraries = await loadRenderLibraries();
  markdown = await import('../../src/renderers/markdown.js');
  ({ convertSection } = await import('../../src/renderers/answer/section_convert.js'));
  ({ splitSections } = await import('../../src/renderers/answer/section_scanner.js'));
});

afterEach(() => {
  markdown.setAnswerConverter(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const TINY = { splitFrom: 0, partSize: 40 };

// The HTML without the blocks that hold a listing's later lines (their
// text is escaped: no other tag can stand inside them).
const unwrapped = (html) => html.replace(/<span class="code-lines">([^<]*)<\/span>/g, '$1');
const convertTiny = (job) => convertSection(job, libraries.marked, TINY);

// Converts at once, each section in tiny parts, all of them drawn at once.
const tinyParts = { immediate: true, convert: (job, done) => done(convertTiny(job)) };

// Keeps each job until the test answers it, in tiny parts.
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
        if (live()) done(convertTiny(job));
      }
    },
  };
}

const rows = (count, row) => Array.from({ length: count }, (_, n) => row(n)).join('\n');
const LONG = [
  ['a table with aligned columns and inline marks', `| a | b | c |\n|:--|:-:|--:|\n${rows(40, (n) => `| **${n}** | *x* | \`c${n}\` |`)}`],
  ['a table after a paragraph, then more paragraphs', `Prima:\n${rows(30, (n) => (n === 0 ? '| a | b |\n|---|---|' : `| ${n} | ${'y'.repeat(n % 7)} |`))}\nDopo.`],
  ['a tight list', rows(60, (n) => `- voce ${n} con **nota**`)],
  ['an ordered list starting at 7', rows(60, (n) => `${n + 7}. voce ${n}`)],
  ['a loose list with nested items', rows(30, (n) => `- voce ${n}\n\n  - sotto ${n}\n`)],
  ['a task list', rows(30, (n) => `- [${n % 2 ? 'x' : ' '}] compito ${n}`)],
  ['headings, paragraphs and a quote in one section', rows(20, (n) => `# Titolo ${n}\ntesto ${n}\n> citazione ${n}`)],
  ['a table holding raw HTML', `| a | b |\n|---|---|\n${rows(30, (n) => `| <b>${n}</b> | x |`)}`],
  ['a fenced listing with empty lines', `\`\`\`js\n${rows(40, (n) => (n % 5 === 4 ? '' : `const v${n} = ${n} * 2; // nota`))}\n\`\`\``],
  ['an indented listing', rows(30, (n) => `    riga ${n} <b>&amp;</b>`)],
  ['a listing with a line of 300 signs', `\`\`\`\n${rows(30, (n) => (n === 20 ? 'QUJD'.repeat(75) : `riga ${n}`))}\n\`\`\``],
  ['a list holding an element left open', `${rows(20, (n) => `- voce ${n}`)}\n- <i>aperta\n${rows(20, (n) => `- altra ${n}`)}`],
];

describe('sections drawn in parts make the tree of the whole section', () => {
  test.each(LONG)('%s', (_name, text) => {
    const expected = markdown.renderMarkdown(text);
    expect(splitSections(text)).toHaveLength(1);
    markdown.setAnswerConverter(tinyParts);
    const element = document.createElement('div');
    markdown.showAnswer(element, text);
    expect(unwrapped(element.innerHTML)).toBe(expected);
  });

  test('long tables and lists are cut; raw HTML keeps a section whole', () => {
    const parts = (text) => convertTiny({ source: text, links: {}, define: false }).parts?.map((part) => part.join) ?? null;
    const [table, , list, , , , blocks, rawTable, fence, , , rawList] = LONG.map(([, text]) => parts(text));
    expect([table[0], table.slice(1).every((join) => join === 'table')]).toEqual([null, true]);
    expect([list[0], list.slice(1).every((join) => join === 'list')]).toEqual([null, true]);
    expect([fence[0], fence.length > 1 && fence.slice(1).every((join) => join === 'code')]).toEqual([null, true]);
    expect(blocks.every((join) => join === null) && blocks.length > 1).toBe(true);
    expect([rawTable, rawList]).toEqual([null, null]);
    // A listing's later parts are drawn each in a block of lines.
    markdown.setAnswerConverter(tinyParts);
    const element = document.createElement('div');
    markdown.showAnswer(element, LONG.find(([name]) => name === 'a fenced listing with empty lines')[1]);
    expect(element.querySelectorAll('pre > code > .code-lines')).toHaveLength(fence.length - 1);
  });

  test('random answers and the CommonMark examples, reopened and streamed', async () => {
    markdown.setAnswerConverter(tinyParts);
    const random = seededRandom(20270402);
    const corpus = createCorpus(random);
    const texts = [
      ...Array.from({ length: 30 }, () => corpus.answer()),
      ...commonmarkExamples.tests.map(({ markdown: text }) => text.replace(/→/g, '\t')),
    ];
    const differing = [];
    for (const text of texts) {
      await letRunnerIn();
      const expected = markdown.renderMarkdown(text);
      const reopened = document.createElement('div');
      markdown.showAnswer(reopened, text);
      const streamed = document.createElement('div');
      const answer = markdown.createStreamingAnswer(streamed);
      let sofar = '';
      for (const piece of cutEvery(text, 23)) answer.update((sofar += piece));
      answer.finish(text);
      if (unwrapped(reopened.innerHTML) !== expected || unwrapped(streamed.innerHTML) !== expected) differing.push(JSON.stringify(text));
    }
    expect(differing).toEqual([]);
  });
});

// Sections whose every row, item, line or block holds its number once, as «n».
const MARKED = [
  ['a table', `| n | nota |\n|---|---|\n${rows(60, (n) => `| «${n}» | *x* |`)}`],
  ['a table after a paragraph, with a line after it', `Prima:\n| n | b |\n|---|---|\n${rows(40, (n) => `| «${n}» | y |`)}\nDopo.`],
  ['a tight list', rows(60, (n) => `- voce «${n}» con **nota**`)],
  ['an ordered list', rows(60, (n) => `${n + 3}. voce «${n}»`)],
  ['a loose list with nested items', rows(30, (n) => `- voce «${n}»\n\n  - sotto\n`)],
  ['a fenced listing with empty lines', `\`\`\`js\n${rows(60, (n) => (n % 5 === 4 ? '' : `const v = «${n}»;`))}\n\`\`\``],
  ['an indented listing', rows(40, (n) => `    riga «${n}» <b>&amp;</b>`)],
  ['headings, paragraphs and quotes', rows(20, (n) => `# Titolo «${n}»\ntesto\n> citazione`)],
];

describe('a section drawn in steps reads whole at every step', () => {
  test('before its first step, every section of random answers and of the CommonMark examples reads as its text', async () => {
    const { createSlotPainter } = await import('../../src/renderers/answer/slot_painter.js');
    const { normalizeLineEnds } = await import('../../src/renderers/answer/section_scanner.js');
    const corpus = createCorpus(seededRandom(20270403));
    const texts = [
      ...Array.from({ length: 30 }, () => corpus.answer()),
      ...commonmarkExamples.tests.map(({ markdown: text }) => text.replace(/→/g, '\t')),
    ].map(normalizeLineEnds);
    const differing = [];
    let cut = 0;
    for (const text of texts) {
      await letRunnerIn();
      for (const { start, end } of splitSections(text)) {
        const source = text.slice(start, end);
        const { html, parts } = convertTiny({ source, links: {}, define: false });
        if (!parts) continue;
        cut += 1;
        const element = document.createElement('div');
        createSlotPainter(element, libraries).showConverted(0, html, parts, source);
        if (element.textContent !== source.replace(/\n/g, '')) differing.push(JSON.stringify(source));
      }
    }
    expect(differing).toEqual([]);
    expect(cut).toBeGreaterThan(50);
  });

  // How many times each number of the section can be read in the element:
  // in what is drawn, or in the escaped text standing for what is not.
  const counts = (element, text) => {
    const numbers = [...text.matchAll(/«(\d+)»/g)].map(([, n]) => n);
    const shown = element.textContent;
    return numbers.map((n) => shown.split(`«${n}»`).length - 1);
  };

  test.each(MARKED)('%s', async (_name, text) => {
    const { createSlotPainter } = await import('../../src/renderers/answer/slot_painter.js');
    const element = document.createElement('div');
    const painter = createSlotPainter(element, libraries);
    const { html, parts } = convertTiny({ source: text, links: {}, define: false });
    expect(parts.length).toBeGreaterThan(3);
    painter.showConverted(0, html, parts, text);
    const ones = counts(element, text).map(() => 1);
    // Before its first step, the section reads as its whole text.
    expect(element.textContent).toBe(text.replace(/\n/g, ''));
    let steps = 0;
    do {
      expect(counts(element, text)).toEqual(ones);
      steps += 1;
    } while (painter.drawSome(-Infinity));
    expect(steps).toBe(parts.length);
    expect(element.querySelector('.answer-pending')).toBe(null);
    expect(unwrapped(element.innerHTML)).toBe(markdown.renderMarkdown(text));
  });
});

describe('drawing in steps', () => {
  // The page's frames stand still: a step runs when the test moves time on.
  // The modules are loaded afresh, so no step of an earlier test is waiting.
  async function stillFrames() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    vi.stubGlobal('requestAnimationFrame', undefined);
    vi.resetModules();
    const { loadRenderLibraries } = await import('../../src/render_libs.js');
    libraries = await loadRenderLibraries();
    markdown = await import('../../src/renderers/markdown.js');
  }

  const TABLE = `| n | nota |\n|---|---|\n${rows(400, (n) => `| ${n} | ${n === 311 ? 'la nota più lunga della tabella' : 'breve'} |`)}`;

  test('a long section is drawn a step at a time after frames; drawn only once all are in', async () => {
    await stillFrames();
    const converter = heldConverter();
    markdown.setAnswerConverter(converter);
    const element = document.createElement('div');
    markdown.showAnswer(element, TABLE);
    let drawn = false;
    markdown.answerSettled(element).then(() => {
      drawn = true;
    });
    converter.answerAll();
    const rowsShown = () => element.querySelectorAll('tbody tr').length;
    const counts = [rowsShown()];
    while (vi.getTimerCount() > 0 && counts.length < 1000) {
      vi.advanceTimersToNextTimer();
      counts.push(rowsShown());
    }
    await Promise.resolve();
    expect(counts[0]).toBe(0);
    expect(counts[1]).toBeGreaterThan(0);
    expect(counts[1]).toBeLessThan(400);
    expect(counts.at(-1)).toBe(400);
    expect(drawn).toBe(true);
    expect(element.innerHTML).toBe(markdown.renderMarkdown(TABLE));
  });

  test('after a table\'s first part, the part holding a column\'s longest cell is drawn next, in its place', async () => {
    const { createSlotPainter } = await import('../../src/renderers/answer/slot_painter.js');
    const element = document.createElement('div');
    const painter = createSlotPainter(element, libraries);
    const { html, parts } = convertTiny({ source: TABLE, links: {}, define: false });
    painter.showConverted(0, html, parts);
    const shown = () => [...element.querySelectorAll('tbody tr td:first-child')].map((cell) => Number(cell.textContent));
    // A deadline already past: one part a call. The first part, then the
    // one holding the first number of three digits (the longest in the
    // first column), then the one holding the longest note.
    for (let call = 0; call < 3; call += 1) painter.drawSome(-Infinity);
    const early = shown();
    expect([early.includes(100), early.includes(311), early.includes(200)]).toEqual([true, true, false]);
    expect(early).toEqual([...early].sort((a, b) => a - b));
    while (painter.drawSome(-Infinity));
    expect(shown()).toEqual(Array.from({ length: 400 }, (_, n) => n));
  });

  test('a section converted again as it grows reads whole before its steps and after them', async () => {
    await stillFrames();
    const converter = heldConverter();
    markdown.setAnswerConverter(converter);
    const element = document.createElement('div');
    const answer = markdown.createStreamingAnswer(element);
    const text = MARKED[0][1];
    const once = () => [...text.matchAll(/«(\d+)»/g)].map(([, n]) => element.textContent.split(`«${n}»`).length - 1);
    answer.update(text.slice(0, text.indexOf('«30»') - 2));
    converter.answerAll();
    expect(element.textContent).toContain('«29»');
    answer.update(text, true);
    converter.answerAll();
    expect(once()).toEqual(once().map(() => 1));
    for (let round = 0; round < 1000 && vi.getTimerCount() > 0; round += 1) vi.advanceTimersToNextTimer();
    expect(once()).toEqual(once().map(() => 1));
    expect(unwrapped(element.innerHTML)).toBe(markdown.renderMarkdown(text));
  });

  test('on a machine where every part comes late, a step still draws half of 16 KB of parts', async () => {
    await stillFrames();
    const held = [];
    markdown.setAnswerConverter({ convert: (job, done) => held.push(() => done(convertSection(job, libraries.marked))) });
    const element = document.createElement('div');
    const table = `| n | nota |\n|---|---|\n${rows(3000, (n) => `| ${n} | nota ${n} |`)}`;
    markdown.showAnswer(element, table);
    // Sanitising a part costs 30 ms, more than a step's whole budget for drawing.
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const sanitize = libraries.DOMPurify.sanitize.bind(libraries.DOMPurify);
    vi.spyOn(libraries.DOMPurify, 'sanitize').mockImplementation((...args) => {
      now += 30;
      return sanitize(...args);
    });
    held.splice(0).forEach((answer) => answer());
    const counts = [element.querySelectorAll('tbody tr').length];
    while (vi.getTimerCount() > 0 && counts.length < 1000) {
      vi.advanceTimersToNextTimer();
      counts.push(element.querySelectorAll('tbody tr').length);
    }
    expect(counts.at(-1)).toBe(3000);
    const steps = counts.filter((count, at) => at > 0 && count > counts[at - 1]).length;
    const html = markdown.renderMarkdown(table).length;
    expect(steps).toBeLessThanOrEqual(Math.ceil(html / (8 * 1024)) + 1);
  });

  test('a growing section converted again keeps the parts it had drawn and draws the rest', async () => {
    await stillFrames();
    const converter = heldConverter();
    markdown.setAnswerConverter(converter);
    const element = document.createElement('div');
    const answer = markdown.createStreamingAnswer(element);
    const drawAll = () => {
      converter.answerAll();
      for (let round = 0; round < 100 && vi.getTimerCount() > 0; round += 1) {
        vi.advanceTimersToNextTimer();
        converter.answerAll();
      }
    };
    const list = rows(80, (n) => `- voce ${n}`);
    answer.update(list.slice(0, list.indexOf('- voce 60')));
    drawAll();
    const sixty = [...element.querySelectorAll('li')];
    expect(sixty).toHaveLength(60);
    answer.update(list, true);
    answer.finish(list);
    drawAll();
    expect(sixty.slice(0, 50).every((item) => element.contains(item))).toBe(true);
    expect(element.innerHTML).toBe(markdown.renderMarkdown(list));
  });
});

describe('the draw pacer', () => {
  test('steps serve the newest answer first and shrink after one that cost more than its target', async () => {
    const { createDrawPacer } = await import('../../src/renderers/answer/draw_pacer.js');
    let now = 0;
    const frames = [];
    // Laying out costs 30 ms a step, drawing a part 10 ms.
    const pacer = createDrawPacer({ frame: (step) => frames.push(step), clock: () => now, layout: () => { now += 30; } });
    const steps = [];
    const client = (name, rank, parts) => ({
      rank,
      drawSome(deadline) {
        let drawn = 0;
        do {
          now += 10;
          drawn += 1;
          parts -= 1;
        } while (parts > 0 && now < deadline);
        steps.push([name, drawn]);
        return parts > 0;
      },
    });
    pacer.add(client('vecchia', 1, 20));
    pacer.add(client('nuova', 2, 20));
    const costs = [];
    while (frames.length > 0 && costs.length < 100) {
      const start = now;
      frames.shift()();
      costs.push(now - start);
    }
    expect(steps[0][0]).toBe('nuova');
    expect(steps.findIndex(([name]) => name === 'vecchia')).toBeGreaterThan(steps.findLastIndex(([name]) => name === 'nuova') - 1);
    expect(steps.reduce((sum, [, drawn]) => sum + drawn, 0)).toBe(40);
    // Past the first steps, a step draws two parts: laying out alone costs
    // most of the target, and the drawing keeps half of it.
    expect(Math.max(...costs.slice(3))).toBeLessThanOrEqual(50);
  });

  // A long table: laying it out costs a step the same whatever the step adds
  // to it; drawing a part costs 2 ms. The drawing gets what the layout
  // leaves of the 40 ms target, and never less than half of it: drawing
  // less would not make a step any shorter, only the drawing slower.
  test.each([
    [5, 35],
    [30, 20],
    [60, 20],
  ])('with a layout of %i ms, a step draws for %i ms', async (layoutMs, drawingMs) => {
    const { createDrawPacer } = await import('../../src/renderers/answer/draw_pacer.js');
    let now = 0;
    const frames = [];
    const pacer = createDrawPacer({ frame: (step) => frames.push(step), clock: () => now, layout: () => { now += layoutMs; } });
    let parts = 400;
    const drawn = [];
    pacer.add({
      rank: 1,
      drawSome(deadline) {
        let count = 0;
        do {
          now += 2;
          parts -= 1;
          count += 1;
        } while (parts > 0 && now < deadline);
        drawn.push(count);
        return parts > 0;
      },
    });
    const costs = [];
    while (frames.length > 0) {
      const start = now;
      frames.shift()();
      costs.push(now - start);
    }
    // After the first steps, each draws its share, and costs that and its
    // layout, within one part.
    expect(Math.min(...drawn.slice(3, -1))).toBeGreaterThanOrEqual(drawingMs / 2 - 1);
    expect(Math.max(...costs.slice(3))).toBeLessThanOrEqual(drawingMs + layoutMs + 2);
  });
});
