// Drawing the conversation already shown again (its documents found, an
// answer ended) keeps each answer's drawn text on screen: nothing goes blank
// while conversions are out. An answer whose text changed, and another
// conversation opened, are drawn anew.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { folderSource } from '../core/fixtures.js';
import { documentIdFor } from '../../src/core/document_store.js';
import { $, readyServer, startPage, typeInComposer, unmarkedHtml } from './page.js';

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const SOURCE = folderSource({ id: 'k-1', name: 'Contratti' });
const FILE = { path: '/docs/a.md', relativePath: 'a.md', name: 'a.md', text: 'Il canone è di 900 euro.' };
const DOC_ID = documentIdFor(SOURCE, FILE);

function answer(text) {
  return {
    role: 'assistant', text, timestamp: 1, status: 'complete',
    citations: [{ label: 'a.md', docName: 'a.md', docId: DOC_ID, chunkId: 'k1', page: null, highlight: 'canone' }],
  };
}

function seed() {
  const conversation = (id, messages) => ({ id, title: id, preview: '', updatedAt: id === 'c' ? 2 : 1, messages });
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify([
    conversation('c', [
      { role: 'user', text: 'Quanto?', timestamp: 1 },
      answer('Il canone è di **900 euro**.\n\n- mensile\n- anticipato'),
      { role: 'user', text: 'E la penale?', timestamp: 1 },
      answer('La penale è *tre mensilità*.'),
    ]),
    conversation('d', [{ role: 'user', text: 'Altro', timestamp: 1 }, answer('Altra **risposta**.')]),
  ]));
}

// A converter that keeps every job: what a busy worker looks like to the page.
function heldConverter() {
  return { jobs: 0, convert() { this.jobs += 1; } };
}

const answersShown = () => Array.from($('conversation').querySelectorAll('.bubble:not(.user) > .text-content'));

const REDRAWS = [
  ['the start-up index finds the cited document', 'kept', async () => {
    (await import('../../src/documents.js')).documentStore.indexSource(SOURCE, [FILE]);
    (await import('../../src/renderers/cited_redraw.js')).redrawCitedConversation();
  }],
  ['the column is drawn again as it reads', 'kept', (page) => page.view.renderConversation()],
  ['an answer\'s text changed', 'last anew', (page) => {
    page.appState.conversations[0].messages[3].text = 'La penale è di *due* mensilità.';
    page.view.renderConversation();
  }],
  ['another conversation opened, then this one again', 'all anew', (page) => {
    page.history.openConversation('d');
    page.history.openConversation('c');
  }],
];

describe('drawing the shown conversation again', () => {
  test.each(REDRAWS)('%s', async (_label, expected, redraw) => {
    seed();
    const page = await startPage();
    const markdown = await import('../../src/renderers/markdown.js');
    const before = answersShown();
    const html = before.map((element) => element.innerHTML);
    expect(html[0]).toContain('<strong>900 euro</strong>');
    const converter = heldConverter();
    markdown.setAnswerConverter(converter);
    await redraw(page);
    const after = answersShown();
    const kept = after.map((element, index) => element === before[index] && element.innerHTML === html[index]);
    expect(kept).toEqual({ kept: [true, true], 'last anew': [true, false], 'all anew': [false, false] }[expected]);
    // Nothing kept is converted again.
    expect(converter.jobs > 0).toBe(kept.includes(false));
    // Kept answers hold what drawing their text anew makes of it.
    markdown.setAnswerConverter(null);
    after.forEach((element, index) => {
      if (!kept[index]) return;
      const fresh = document.createElement('div');
      markdown.showAnswer(fresh, page.appState.conversations[0].messages[2 * index + 1].text);
      expect(unmarkedHtml(element)).toBe(fresh.innerHTML);
    });
  });

  test('an answer just streamed keeps its drawn text when the column is drawn again', async () => {
    seed();
    const page = await startPage(readyServer());
    const lifecycle = page.send.createSendLifecycle({ diagnostics: { recordGeneration: vi.fn(), recordRuntimeError: vi.fn() } });
    typeInComposer('Ciao');
    await lifecycle.sendMessage();
    const streamed = answersShown().at(-1);
    expect(unmarkedHtml(streamed).trim()).toBe('<p>Ciao a te.</p>');
    const markdown = await import('../../src/renderers/markdown.js');
    markdown.setAnswerConverter(heldConverter());
    page.view.renderConversation();
    expect(answersShown().at(-1)).toBe(streamed);
    expect(unmarkedHtml(streamed).trim()).toBe('<p>Ciao a te.</p>');
    markdown.setAnswerConverter(null);
  });
});

describe('a conversation drawn anew shows its end once its answers are drawn', () => {
  // The column as the page would lay it out: an answer's escaped text
  // while its conversion is out is short, its converted blocks tall; the
  // scroll the page asks for lands at once, within the column.
  function measuredColumn() {
    const scroller = $('chatScroll');
    const blocks = (selector) => $('conversation').querySelectorAll(selector).length;
    const height = () => 100 + 20 * blocks('.text-content > .answer-pending') + 300 * blocks('.text-content > :not(.answer-pending)');
    let top = 0;
    Object.defineProperties(scroller, {
      clientHeight: { configurable: true, get: () => 100 },
      scrollHeight: { configurable: true, get: height },
      scrollTop: { configurable: true, get: () => top, set: (value) => { top = Math.max(0, Math.min(value, height() - 100)); } },
    });
    return scroller;
  }

  test.each([
    ['the reader waits', () => {}, true],
    ['the reader scrolls up meanwhile', (scroller) => scroller.dispatchEvent(new Event('wheel')), false],
    ['the column is drawn again in place meanwhile', (_scroller, page) => page.view.renderConversation({ keepPlace: true }), false],
  ])('%s', async (_label, meanwhile, atEnd) => {
    seed();
    const frames = [];
    vi.stubGlobal('requestAnimationFrame', (callback) => frames.push(callback));
    const page = await startPage();
    const runFrames = () => frames.splice(0).forEach((callback) => callback(performance.now()));
    const markdown = await import('../../src/renderers/markdown.js');
    const held = [];
    markdown.setAnswerConverter({ convert: (job, done) => held.push({ job, done }) });
    const { convertSection } = await import('../../src/renderers/answer/section_convert.js');
    const { renderLibraries } = await import('../../src/render_libs.js');
    const scroller = measuredColumn();
    page.history.openConversation('d');
    page.history.openConversation('c');
    runFrames();
    const first = scroller.scrollTop;
    meanwhile(scroller, page);
    held.splice(0).forEach(({ job, done }) => done(convertSection(job, renderLibraries().marked)));
    await new Promise((resolve) => setTimeout(resolve, 0));
    runFrames();
    const end = scroller.scrollHeight - scroller.clientHeight;
    expect(first).toBeLessThan(end);
    expect(scroller.scrollTop >= end).toBe(atEnd);
    markdown.setAnswerConverter(null);
  });
});
