// Long text in an answer gets its line-break opportunities and is drawn in
// paced pieces whatever road it takes into the page: left outside any
// element by raw HTML the sanitiser removes, shown as escaped text without
// the rendering libraries, or kept as escaped text while the converted part
// before it goes. Text already shown stays shown.
import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { BASE64, longestRun, repeat, runTurns } from './long_text_checks.js';
import { CLUSTER_LIMIT, PIECE_CLASS, RUN_LIMIT } from '../../src/renderers/long_text.js';

let libraries;
let markdown;
let createSlotPainter;

beforeAll(async () => {
  const { loadRenderLibraries } = await import('../../src/render_libs.js');
  libraries = await loadRenderLibraries();
  markdown = await import('../../src/renderers/markdown.js');
  ({ createSlotPainter } = await import('../../src/renderers/answer/slot_painter.js'));
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  runTurns();
  vi.useRealTimers();
  document.body.replaceChildren();
});

function answerElement() {
  const element = document.createElement('div');
  element.className = 'text-content';
  document.body.append(element);
  return element;
}

// A piece waiting for its turn shows nothing: its shadow root has no slot.
const pieces = (root) => [...root.querySelectorAll(`.${PIECE_CLASS}`)];
const waitingIn = (root) => pieces(root).filter((piece) => piece.shadowRoot && !piece.shadowRoot.querySelector('slot'));

// Long text drawn as it should be: every character there, with places to
// break, in pieces of which some wait for later tasks; then all drawn.
function expectPaced(element, text) {
  expect(element.textContent === text).toBe(true);
  expect(longestRun(element)).toBeLessThanOrEqual(RUN_LIMIT);
  expect(waitingIn(element).length).toBeGreaterThan(0);
  runTurns();
  expect(waitingIn(element)).toEqual([]);
  expect(element.textContent === text).toBe(true);
}

const RUN = 'A'.repeat(96000);

describe('raw HTML the sanitiser removes', () => {
  // Each answer, with the text the reader is left with.
  const CASES = [
    ['an unknown element before a long run', `<x-dati>\n${RUN}`, `\n${RUN}`],
    ['a comment before a long run, after a paragraph', `Testo\n\n<!-- c -->${RUN}`, `Testo\n${RUN}`],
  ];

  test.each(CASES)('%s leaves the run with places to break, paced', (_name, answer, shown) => {
    const element = answerElement();
    markdown.showAnswer(element, answer);
    expectPaced(element, shown);
  });

  test.each(CASES)('%s, converted again as it grows, is drawn once', (_name, answer, shown) => {
    const element = answerElement();
    const streaming = markdown.createStreamingAnswer(element);
    streaming.update(answer);
    runTurns();
    // The open section converted again: the painter takes out the pieces
    // it drew before, so the run does not show twice.
    streaming.update(`${answer}BBB`);
    streaming.finish(`${answer}BBB fine.`);
    expect(longestRun(element)).toBeLessThanOrEqual(RUN_LIMIT);
    runTurns();
    expect(element.textContent === `${shown}BBB fine.`).toBe(true);
  });
});

describe('without the rendering libraries', () => {
  const text = `Riga uno\n${repeat(BASE64, 96000)}`;
  const shown = text.replace('\n', '');

  test.each([
    ['an answer shown', (element) => markdown.showAnswer(element, text, null)],
    ['a growing answer', (element) => markdown.createStreamingAnswer(element, null).update(text)],
    ['a growing answer finished', (element) => markdown.createStreamingAnswer(element, null).finish(text)],
  ])('%s is escaped text with places to break, paced', (_name, show) => {
    const element = answerElement();
    show(element);
    expect(element.querySelector('br')).not.toBe(null);
    expectPaced(element, shown);
  });
});

describe('a cluster of marks too long to lay out', () => {
  const GIANT = `a${'\u0301'.repeat(20000)}`;
  const many = (line, count) => Array.from({ length: count }, (_, at) => line(at)).join('\n');

  // The most marks of the cluster that one text node below `root` holds.
  function mostMarks(root) {
    let most = 0;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const [marks] of node.data.matchAll(/\u0301+/g)) most = Math.max(most, marks.length);
    }
    return most;
  }

  // Long blocks are drawn in parts, the later ones joined to the block drawn
  // first: the cluster stands in the last part.
  test.each([
    ['a paragraph', `Ecco: ${GIANT} fine.`, 'p'],
    ['inline code', `Ecco \`${GIANT}\` fine.`, 'code'],
    ['a long listing', `\`\`\`\n${many((at) => `riga_${at} = calcola(${at})`, 1500)}\n${GIANT}\n\`\`\``, 'pre'],
    ['a long table', `| Voce | Nota |\n|---|---|\n${many((at) => `| voce ${at} | nota |`, 1500)}\n| ultima | ${GIANT} |`, 'table'],
    ['a long list', `${many((at) => `- voce ${at} dell'elenco`, 1500)}\n- ${GIANT}`, 'ul'],
  ])('in %s is drawn in parts of text, every mark there', (_name, answer, holder) => {
    const element = answerElement();
    markdown.showAnswer(element, answer);
    runTurns();
    expect(element.querySelector(holder)).not.toBe(null);
    expect(element.textContent.includes(GIANT)).toBe(true);
    expect(mostMarks(element)).toBeLessThanOrEqual(CLUSTER_LIMIT + 32);
  });
});

describe('a slot drawn again', () => {
  test('a slot whose converted part is cleared keeps its escaped tail shown', () => {
    const element = answerElement();
    const painter = createSlotPainter(element, libraries);
    const rest = repeat(BASE64, 40000);
    painter.showConverted(0, '<p>Prima</p>');
    painter.showTail(0, rest);
    runTurns();
    expect(waitingIn(element)).toEqual([]);
    painter.clearConverted(0);
    expect(waitingIn(element)).toEqual([]);
    expect(element.textContent === rest).toBe(true);
  });
});
