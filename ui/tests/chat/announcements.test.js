// What a screen reader is handed at each ending of a request (jsdom): the
// streamed row is busy until the answer ends, the finished answer is said
// once in its own region, and the status label is written only when it
// changes.
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { deltaEvent, STALL } from '../model/fake_transport.js';
import { $, readyServer, startPage, typeInComposer } from './page.js';

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const quiet = { recordGeneration: () => {}, recordRuntimeError: () => {} };
const busyRows = () => $('conversation').querySelectorAll('[aria-busy="true"]').length;

// Each text written into an element, in order, from now on.
function writesInto(element) {
  const texts = [];
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.addedNodes.length > 0) texts.push([...record.addedNodes].map((node) => node.textContent).join(''));
    }
  }).observe(element, { childList: true, characterData: true, subtree: true });
  return texts;
}

test.each([
  ['a streamed answer', readyServer(), {}, 'Domanda', 'Ciao a te.'],
  ['a fixed answer', readyServer(), {}, 'Riassumi @Inesistente', 'Fonte richiesta non disponibile: @Inesistente.'],
  ['an answer stopped while it streams', readyServer([deltaEvent('Prima parte'), STALL]), { stop: true }, 'Racconta',
    'Prima parte\nGenerazione interrotta dall’utente.'],
  ['a stream that fails after some text', readyServer([deltaEvent('Metà'), 'data: {"error":{"message":"guasto"}}\n\n']), {},
    'Domanda', 'Metà\nGenerazione interrotta per un errore.'],
  ['a failure before any text', readyServer(), { retrieval: { search: async () => { throw new Error('indice guasto'); } } },
    'Domanda', 'Generazione interrotta per un errore.'],
])('%s is said once when it ends, its row busy until then', async (_name, routes, options, question, said) => {
  const { stop, ...services } = options;
  const page = await startPage(routes);
  const lifecycle = page.send.createSendLifecycle({ diagnostics: quiet, ...services });
  // The last answer's announcement is gone once the next one begins.
  $('answerAnnouncer').textContent = 'Risposta precedente';
  const announced = writesInto($('answerAnnouncer'));
  typeInComposer(question);
  const sending = lifecycle.sendMessage();
  if (stop) {
    await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
    expect(busyRows()).toBe(1);
    expect($('answerAnnouncer').textContent).toBe('');
    lifecycle.stopRequest();
  }
  await sending;
  await Promise.resolve();
  expect(busyRows()).toBe(0);
  // Said in a task of its own once the answer is drawn, and once only.
  await vi.waitFor(() => expect(announced).toEqual([said]));
  await new Promise((resolve) => setTimeout(resolve, 20));
  expect(announced).toEqual([said]);
});

test('the status label is written at each change of its text and at no other time', async () => {
  const page = await startPage();
  const lifecycle = page.send.createSendLifecycle({ diagnostics: quiet });
  const written = writesInto($('runtimeStatus'));
  typeInComposer('Domanda');
  await lifecycle.sendMessage();
  page.requestState.renderStatus();
  await Promise.resolve();
  expect(written).toEqual(['RETRIEVAL', 'GENERAZIONE', 'PRONTO']);
});

test('each finished answer is said once, in order, when the next one begins before the last is drawn', async () => {
  const replies = [[deltaEvent('**Prima** risposta.'), 'data: [DONE]\n\n'], [deltaEvent('**Seconda** risposta.'), 'data: [DONE]\n\n']];
  const page = await startPage(readyServer(() => replies.shift()));
  // Conversions come back only when the test lets them, the second
  // answer's before the first's.
  const held = [];
  (await import('../../src/renderers/markdown.js')).setAnswerConverter({
    convert: (job, done, { live = () => true } = {}) => held.push({ job, done, live }),
  });
  const { convertSection } = await import('../../src/renderers/answer/section_convert.js');
  const { renderLibraries } = await import('../../src/render_libs.js');
  const answer = (entries) => entries.forEach(({ job, done }) => done(convertSection(job, renderLibraries().marked)));
  const lifecycle = page.send.createSendLifecycle({ diagnostics: quiet });
  const announced = writesInto($('answerAnnouncer'));
  typeInComposer('Prima domanda');
  await lifecycle.sendMessage();
  const first = held.splice(0);
  typeInComposer('Seconda domanda');
  await lifecycle.sendMessage();
  answer(held.splice(0));
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(announced).toEqual([]);
  answer(first);
  await vi.waitFor(() => expect(announced).toEqual(['Prima risposta.', 'Seconda risposta.']));
});

test('an answer cut by closing the window is said with the note of its closing', async () => {
  const page = await startPage(readyServer([deltaEvent('Prima parte'), STALL]));
  const lifecycle = page.send.createSendLifecycle({ diagnostics: quiet });
  const announced = writesInto($('answerAnnouncer'));
  typeInComposer('Racconta');
  const sending = lifecycle.sendMessage();
  await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
  lifecycle.keepAnswerOnClose();
  await sending;
  await vi.waitFor(() => expect(announced).toEqual(['Prima parte\nGenerazione interrotta dalla chiusura della finestra.']));
});

test('an answer holding a cluster of marks too long to lay out is said whole, the cluster in parts of text', async () => {
  const { CLUSTER_LIMIT } = await import('../../src/renderers/long_text.js');
  const answer = `Ecco: a${'\u0301'.repeat(20000)} fine.`;
  const page = await startPage(readyServer([deltaEvent(answer), 'data: [DONE]\n\n']));
  const lifecycle = page.send.createSendLifecycle({ diagnostics: quiet });
  const announced = writesInto($('answerAnnouncer'));
  typeInComposer('Domanda');
  await lifecycle.sendMessage();
  await vi.waitFor(() => expect(announced.length).toBe(1));
  expect(announced[0] === answer).toBe(true);
  // The region is laid out too: no text node of it holds more of the cluster than the answer's own.
  const marks = [...$('answerAnnouncer').childNodes].flatMap((node) => node.data.match(/\u0301+/g) ?? []);
  expect(Math.max(...marks.map((run) => run.length))).toBeLessThanOrEqual(CLUSTER_LIMIT);
});
