// What the sectioned, streamed drawing of an answer shows is what the whole
// text converted at once shows: definitions read from the section still
// growing reach the sections above while the answer streams, an HTML
// element around many paragraphs keeps them however long it is, and a
// definition whose title holds a blank line stays one definition. And the
// work of an answer grows with its size, never with its square.
import commonmarkExamples from 'commonmark-spec';
import { marked } from 'marked';
import { afterEach, beforeAll, describe, expect, test } from 'vitest';
import { configureMarked } from '../../src/renderers/answer/marked_setup.js';
import { sanitizedFragment } from '../../src/renderers/answer/answer_html.js';
import { convertSection } from '../../src/renderers/answer/section_convert.js';
import { createWorkerConverter } from '../../src/renderers/answer/section_converter.js';
import { createSectionQueue } from '../../src/renderers/answer/section_queue.js';
import { createSlotPainter } from '../../src/renderers/answer/slot_painter.js';

configureMarked(marked);

let libraries;
let markdown;

beforeAll(async () => {
  const { loadRenderLibraries } = await import('../../src/render_libs.js');
  libraries = await loadRenderLibraries();
  markdown = await import('../../src/renderers/markdown.js');
});

afterEach(() => markdown.setAnswerConverter(null));

// The whole text converted at once and sanitised as the page sanitises an answer.
function whole(text) {
  const fragment = libraries.DOMPurify.sanitize(libraries.marked.parse(text), { ...markdown.SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true });
  const holder = document.createElement('div');
  holder.append(markdown.wrapTables(fragment));
  return holder.innerHTML;
}

function reopened(text) {
  const element = document.createElement('div');
  markdown.showAnswer(element, text);
  return element.innerHTML;
}

// Streams `text` in pieces of `step` characters into a live row; `during`
// sees the row after each piece. Answers the row once the text has ended.
function streamed(text, step, during = () => {}) {
  const element = document.createElement('div');
  const answer = markdown.createStreamingAnswer(element);
  for (let at = step; at < text.length + step; at += step) {
    answer.update(text.slice(0, at));
    during(element, text.slice(0, at));
  }
  answer.finish(text);
  return element.innerHTML;
}

const paragraphs = (count, line) => Array.from({ length: count }, (_, n) => line(n)).join('\n\n');
const hrefs = (element) => [...element.querySelectorAll('a')].map((link) => link.getAttribute('href'));

describe('definitions read in the section still streaming', () => {
  const CITING = paragraphs(12, (n) => `Il punto ${n} rimanda a [uno][1] e a [due][2].`);

  test('twelve paragraphs citing [1] and [2] show their 24 links as soon as the definitions are read', () => {
    const element = document.createElement('div');
    const answer = markdown.createStreamingAnswer(element);
    const both = `${CITING}\n\n[1]: https://example.com/uno\n[2]: https://example.com/due\n`;
    answer.update(`${CITING}\n\n[1]: https://example.com/uno\n`);
    expect(hrefs(element)).toEqual(Array(12).fill('https://example.com/uno'));
    answer.update(both);
    expect(hrefs(element)).toEqual(Array.from({ length: 12 }, () => ['https://example.com/uno', 'https://example.com/due']).flat());
    answer.finish(both);
    expect(element.innerHTML).toBe(whole(both));
  });

  test.each([
    ['definitions last, streamed in pieces that cut their lines', `${CITING}\n\n[1]: https://example.com/uno\n[2]: https://example.com/due\n`, 9],
    ['a definition whose title comes on the next line', `${CITING}\n\n[1]: https://example.com/uno\n"Il primo"\n[2]: <https://example.com/due> 'Il secondo'\n`, 5],
    ['a label defined twice in the section still growing: the first wins', `${CITING}\n\n[1]: https://example.com/uno\n[1]: https://example.com/altro\n[2]: https://example.com/due\n`, 11],
    ['a definition in a list item at the end', `${CITING}\n\n- [1]: https://example.com/uno\n- [2]: https://example.com/due\n`, 7],
    ['a definition that a later section defines first: the earlier one wins', `Vedi [a].\n\n[a]: https://example.com/prima\n\nAncora [a].\n\n[a]: https://example.com/dopo\n`, 3],
  ])('%s: every link while streaming, and at the end the whole text', (_name, text, step) => {
    const expected = whole(text);
    expect(hrefs(Object.assign(document.createElement('div'), { innerHTML: expected })).length).toBeGreaterThan(0);
    const ended = streamed(text, step, (element, sofar) => {
      // Once a definition's line has come whole, the links that use it show it.
      const lines = sofar.slice(0, sofar.lastIndexOf('\n') + 1);
      if (/^(?:- )?\[2\]: .*\n/m.test(lines)) expect(hrefs(element)).toContain('https://example.com/due');
    });
    expect(ended).toBe(expected);
  });
});

describe('an HTML element around paragraphs, however long', () => {
  const many = paragraphs(900, (n) => `Paragrafo ${n} del testo che l'elemento tiene **raccolto**.`);
  test.each([
    ['a <details> around 900 paragraphs', `<details>\n<summary>Dettagli</summary>\n\n${many}\n\n</details>\n\nDopo.`, 2],
    ['a <div> around 900 paragraphs', `Prima.\n\n<div>\n\n${many}\n\n</div>\n\nDopo.`, 3],
    ['a <div> around 900 paragraphs never closed', `Prima.\n\n<div>\n\n${many}`, 2],
  ])('%s keeps them inside, reopened and streamed', (_name, text, blocks) => {
    expect(text.length).toBeGreaterThan(40 * 1024);
    const expected = whole(text);
    const shown = reopened(text);
    expect(shown).toBe(expected);
    const element = Object.assign(document.createElement('div'), { innerHTML: shown });
    expect(element.children).toHaveLength(blocks);
    expect(streamed(text, 4096)).toBe(expected);
  });
});

describe('a definition whose title holds a blank line', () => {
  test.each([
    ['a title in double quotes', 'Vedi [a].\n\n[a]: https://example.com/a "primo\n\nsecondo"\n\nFine.'],
    ['a title on the line after the address', 'Vedi [a].\n\n[a]: https://example.com/a\n"primo\n\nsecondo"\n\nFine.'],
    ['a title in parentheses, the address on its own line', 'Vedi [a].\n\n[a]:\nhttps://example.com/a (primo\n\n\nsecondo)\n\nFine.'],
    ['a title holding an escaped quote', 'Vedi [a].\n\n[a]: https://example.com/a "primo \\"x\\"\n\nsecondo"\n\nFine [a].'],
    ['a title never closed', 'Vedi [a].\n\n[a]: https://example.com/a "aperto\n\nmai chiuso\n\nFine [a].'],
    ['a title closed with text after it', 'Vedi [a].\n\n[a]: https://example.com/a "chiuso\n\n" coda\n\n- voce\n\n```\nx\n\ny\n```\n\nFine.'],
  ])('%s converts as the whole text, reopened and streamed', (_name, text) => {
    const expected = whole(text);
    expect(reopened(text)).toBe(expected);
    for (const step of [1, 5, 16]) expect(streamed(text, step), `pieces of ${step}`).toBe(expected);
  });
});

describe('a long section that cannot be cut into parts', () => {
  const items = (count) => Array.from({ length: count }, (_, n) => `<li>voce <b>${n}</b></li>`).join('\n');
  test.each([
    ['a <div> of 900 paragraphs', `<div>\n${paragraphs(900, (n) => `<p>Paragrafo ${n} con <i>corsivo</i>.</p>`)}\n</div>`],
    ['a <details> holding a list of 2,000 items', `<details><summary>S</summary>\n<ul>\n${items(2000)}\n</ul>\n</details>`],
    ['quotes 30 deep around 1,500 paragraphs', `${'<blockquote>'.repeat(30)}\n${Array.from({ length: 1500 }, (_, n) => `<p>riga ${n}</p>`).join('\n')}\n${'</blockquote>'.repeat(30)}`],
    ['blocks of raw HTML one after another', paragraphs(600, (n) => `<div><p>blocco ${n}</p><p>seguito <a href="https://example.com/${n}">${n}</a></p></div>`)],
  ])('%s goes into the page a bounded step at a time, and ends as the whole', (_name, html) => {
    const expected = whole(html);
    const element = document.createElement('div');
    const painter = createSlotPainter(element, libraries);
    const count = () => element.querySelectorAll('*').length;
    const total = Object.assign(document.createElement('div'), { innerHTML: expected }).querySelectorAll('*').length;
    painter.showConverted(0, libraries.marked.parse(html));
    let before = count();
    const steps = [before];
    while (painter.pending()) {
      // A deadline already past: one step each call.
      painter.drawSome(0);
      steps.push(count() - before);
      before = count();
    }
    expect(element.innerHTML).toBe(expected);
    expect(steps.length).toBeGreaterThan(total / 400);
    expect(Math.max(...steps)).toBeLessThanOrEqual(400);
  });
});

test('a long section still streaming keeps its last drawing until the next one replaces it whole', () => {
  const html = (count) => `<div>\n${Array.from({ length: count }, (_, n) => `<p>Paragrafo ${n}.</p>`).join('\n')}\n</div>`;
  const element = document.createElement('div');
  const painter = createSlotPainter(element, libraries);
  painter.showConverted(0, html(1500), null, '', true);
  while (painter.pending()) painter.drawSome(0);
  expect(element.querySelectorAll('p')).toHaveLength(1500);
  painter.showConverted(0, html(1600), null, '', true);
  expect([element.querySelectorAll('p').length, painter.pending()]).toEqual([1600, false]);
  // Once it has ended, it is drawn in steps again.
  painter.showConverted(0, html(1700), null, '', false);
  expect(painter.pending()).toBe(true);
  while (painter.pending()) painter.drawSome(0);
  expect(element.innerHTML).toBe(whole(html(1700)));
});

describe('long HTML sanitised a step at a time', () => {
  // The HTML of every CommonMark example, and HTML the sanitiser changes:
  // forbidden elements around content, attributes it drops, other
  // namespaces, comments, escaped markup, tables inside tables.
  const examples = commonmarkExamples.tests.map((example) => example.html).join('\n');
  const hostile = [
    '<form action="/x"><p>dentro un modulo</p><input name="q"><button id="send">Invia</button></form>',
    '<div id="composer" class="toast" style="position:fixed"><p onclick="x()">attributi tolti</p></div>',
    '<svg><g><title>t</title><foreignObject><p>html in svg</p></foreignObject></g></svg><math><mi>x</mi><mtext><b>y</b></mtext></math>',
    '<!-- commento --><div><!-- <p>dentro</p> --><p>dopo</p></div>',
    '<div>&lt;img src=x onerror=alert(1)&gt;</div><p>&lt;/p&gt;&lt;script&gt;</p>',
    '<table><tbody><tr><td><table><tbody><tr><td>interna</td></tr></tbody></table></td></tr></tbody></table>',
    '<template><p>modello</p></template><dialog open><p>finestra</p></dialog><style>p{color:red}</style>',
    '<details open><summary>S</summary><div popover><p>sopra</p></div><label for="send">etichetta</label></details>',
  ].join('\n');
  const body = `${examples}\n${hostile}`;
  test.each([
    ['at the top level', `${body}\n${body}`],
    ['inside a <div>', `<div>${body}\n${body}</div>`],
    ['inside quotes inside a list item', `<ul><li><blockquote>${body}</blockquote><blockquote>${body}</blockquote></li></ul>`],
    ['inside a table cell of a long table', `<table><tbody>${Array.from({ length: 40 }, (_, n) => `<tr><td>${n}</td><td>${hostile}</td></tr>`).join('')}</tbody></table>`],
  ])('%s, it shows as the whole sanitised at once', (_name, html) => {
    expect(html.length).toBeGreaterThan(16 * 1024);
    const holder = document.createElement('div');
    holder.append(sanitizedFragment(html, libraries));
    const element = document.createElement('div');
    const painter = createSlotPainter(element, libraries);
    painter.showConverted(0, html);
    let steps = 1;
    while (painter.pending()) {
      painter.drawSome(0);
      steps += 1;
    }
    expect(steps).toBeGreaterThan(2);
    expect(element.innerHTML).toBe(holder.innerHTML);
  });
});

// ---------------------------------------------------------------------------
// Growth: the work counted at one size and at twice that size.

// A worker that answers each job in a later task, as the page's does.
function instantWorker() {
  const worker = {
    onmessage: null,
    onerror: null,
    postMessage(message) {
      setTimeout(() => worker.onmessage?.({ data: { id: message.id, result: { html: '', found: null, parts: null } } }), 0);
    },
    terminate() {},
  };
  setTimeout(() => worker.onmessage?.({ data: { ready: true } }), 0);
  return worker;
}

// How many times the converter asks a job whether it is still wanted, for
// `count` jobs posted in one task (a conversation reopened).
async function visitsFor(count) {
  let visits = 0;
  const converter = createWorkerConverter({ spawn: instantWorker });
  const done = new Promise((resolve) => {
    let left = count;
    for (let n = 0; n < count; n += 1) {
      converter.convert({ source: `p${n}`, links: {}, define: false }, () => {
        left -= 1;
        if (left === 0) resolve();
      }, {
        live: () => {
          visits += 1;
          return true;
        },
      });
    }
  });
  await done;
  return visits;
}

// The definitions handed to the conversions of an answer of `count`
// paragraphs each followed by the definition it cites, read as it streams
// a paragraph at a time and each conversion answered at once.
function definitionsHandedFor(count) {
  const text = paragraphs(count, (n) => `Vedi [doc ${n}][${n}].\n\n[${n}]: https://e.it/${n}`);
  const queue = createSectionQueue();
  let handed = 0;
  const drain = () => {
    for (let job = queue.nextJob(); job !== null; job = queue.nextJob()) {
      handed += Object.keys(job.links).length;
      queue.arrived(job, convertSection(job, marked));
    }
  };
  for (let at = text.indexOf('\n\n'); at !== -1; at = text.indexOf('\n\n', at + 2)) {
    queue.update(text.slice(0, at + 2), false);
    drain();
  }
  queue.update(text, true);
  drain();
  expect(queue.slots.filter((slot) => slot.html?.includes('href')).length).toBe(count);
  return handed;
}

describe('work grows with the answer, not with its square', () => {
  test('the converter visits each job waiting a bounded number of times, however many wait', async () => {
    const [small, large] = [await visitsFor(1000), await visitsFor(2000)];
    expect(large / small).toBeLessThan(2.5);
  });

  test('the conversions of an answer of interleaved references and definitions are handed the definitions they use', () => {
    const [small, large] = [definitionsHandedFor(400), definitionsHandedFor(800)];
    expect(large / small).toBeLessThan(2.5);
  });
});
