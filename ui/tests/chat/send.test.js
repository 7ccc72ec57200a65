// The road of one message through the real page (jsdom): every ending of a
// request, what is saved and shown at each, and the title rule.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { conversationTitle, previewText } from '../../src/core/conversation_text.js';
import { deltaEvent, jsonResponse, STALL } from '../model/fake_transport.js';
import { $, readyServer, startPage, storedConversations, typeInComposer, unmarkedHtml } from './page.js';

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function diagnosticsSpy() {
  return { recordGeneration: vi.fn(), recordRuntimeError: vi.fn() };
}

// Resolves when the signal aborts, failing with its reason: a step that
// waits for the user's stop.
function untilAborted(signal) {
  return new Promise((_resolve, reject) => {
    if (signal.aborted) reject(signal.reason);
    signal.addEventListener('abort', () => reject(signal.reason), { once: true });
  });
}

async function pageWith({ routes = readyServer(), services = {} } = {}) {
  const page = await startPage(routes);
  const diagnostics = diagnosticsSpy();
  const lifecycle = page.send.createSendLifecycle({ diagnostics, ...services });
  return { ...page, diagnostics, lifecycle };
}

function lastAssistant(appState) {
  const conversation = appState.conversations.find((c) => c.id === appState.activeId);
  return conversation.messages.at(-1);
}

// The column after a streamed answer is what rebuilding it from the state gives.
function expectAsRebuilt(page) {
  const shown = $('conversation').innerHTML;
  page.view.renderConversation();
  expect(shown).toBe($('conversation').innerHTML);
}

async function send(page, text) {
  typeInComposer(text);
  await page.lifecycle.sendMessage();
}

describe('endings', () => {
  test('a streamed answer completes: saved with its text, shown rendered, runtime ready', async () => {
    const page = await pageWith();
    await send(page, 'Che ore sono?');
    const answer = lastAssistant(page.appState);
    expect(answer).toMatchObject({ role: 'assistant', text: 'Ciao a te.', status: 'complete' });
    expect(answer.trace.at(-1)).toEqual({ label: '[ROUTING]', value: 'llama-server' });
    const [stored] = storedConversations();
    expect(stored.messages.map((m) => [m.role, m.text, m.status])).toEqual([
      ['user', 'Che ore sono?', undefined],
      ['assistant', 'Ciao a te.', 'complete'],
    ]);
    expect(stored).toMatchObject({ title: 'Che ore sono?', preview: 'Ciao a te.' });
    expect(page.appState.request).toMatchObject({ phase: 'idle', lastError: null });
    expect(page.appState.runtime.status).toBe('ready');
    expect($('conversation').querySelectorAll('.message')).toHaveLength(2);
    expect(unmarkedHtml($('conversation').querySelector('.bubble:not(.user) .text-content')).trim()).toBe('<p>Ciao a te.</p>');
    const timings = page.diagnostics.recordGeneration.mock.calls[0][0];
    expect(timings.firstTokenAt).toEqual(expect.any(Number));
    expectAsRebuilt(page);
    expect(page.diagnostics.recordRuntimeError).not.toHaveBeenCalled();
  });

  test('a fixed answer never probes, never generates and reports no first token', async () => {
    const page = await pageWith();
    page.appState.runtime.status = 'offline';
    const phases = [];
    const observer = setInterval(() => phases.push(page.appState.request.phase), 0);
    await send(page, 'Riassumi @Inesistente');
    clearInterval(observer);
    expect(lastAssistant(page.appState)).toMatchObject({ text: 'Fonte richiesta non disponibile: @Inesistente.', status: 'complete' });
    expect(phases).not.toContain('generating');
    expect(page.transport.mock.calls.map(([url]) => new URL(url).pathname)).not.toContain('/v1/chat/completions');
    expect(page.transport.mock.calls.filter(([url]) => url.endsWith('/health'))).toHaveLength(1);
    expect(page.diagnostics.recordGeneration.mock.calls[0][0]).toMatchObject({ firstTokenAt: null, generatedTokens: null });
  });

  test('a stop during retrieval appends an empty cancelled answer without trace or toast', async () => {
    const search = vi.fn((_context, { signal }) => untilAborted(signal));
    const page = await pageWith({ services: { retrieval: { search } } });
    typeInComposer('Domanda lunga');
    const sending = page.lifecycle.sendMessage();
    await vi.waitFor(() => expect(search).toHaveBeenCalled(), { timeout: 30000 });
    page.lifecycle.stopRequest();
    expect(page.appState.request.phase).toBe('stopping');
    await sending;
    expect(lastAssistant(page.appState)).toMatchObject({ text: '', trace: [], status: 'cancelled' });
    expect(storedConversations()[0].preview).toBe('Generazione interrotta');
    expect($('toast').classList.contains('show')).toBe(false);
    expect(page.appState.request).toMatchObject({ phase: 'idle', lastError: null });
    expect($('conversation').querySelector('.request-note').textContent).toBe('Generazione interrotta dall’utente.');
  });

  test('a stop while the answer streams keeps the received text as cancelled, also in the preview', async () => {
    const page = await pageWith({ routes: readyServer([deltaEvent('Prima parte'), STALL]) });
    typeInComposer('Racconta');
    const sending = page.lifecycle.sendMessage();
    await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
    page.lifecycle.stopRequest();
    await sending;
    expect(lastAssistant(page.appState)).toMatchObject({ text: 'Prima parte', status: 'cancelled' });
    expect(storedConversations()[0].preview).toBe('Prima parte');
    expectAsRebuilt(page);
    expect(page.diagnostics.recordRuntimeError).not.toHaveBeenCalled();
  });

  test.each([
    ['a failure before routing', { retrieval: { search: async () => { throw new Error('indice guasto'); } } }, readyServer(),
      { text: '', trace: [{ label: '[ERROR]', value: 'indice guasto' }] }, 'indice guasto'],
    ['a failure that is not an error object', { router: { prepare: async () => { throw 'rotto'; } } }, readyServer(),
      { text: '', trace: [{ label: '[ERROR]', value: 'Errore imprevisto durante la richiesta' }] }, 'Errore imprevisto durante la richiesta'],
    ['a stream error event after some text', {}, readyServer([deltaEvent('Metà'), 'data: {"error":{"message":"contesto esaurito"}}\n\n']),
      { text: 'Metà' }, 'contesto esaurito'],
  ])('%s ends in "error" with the toast', async (_name, services, routes, expected, errorText) => {
    const page = await pageWith({ routes, services });
    await send(page, 'Domanda');
    const answer = lastAssistant(page.appState);
    expect(answer).toMatchObject({ ...expected, status: 'error' });
    expect($('toast').textContent).toBe('Richiesta non completata. Puoi riprovare.');
    expect(page.appState.request).toMatchObject({ phase: 'idle', lastError: errorText });
    expect(page.diagnostics.recordRuntimeError).toHaveBeenCalledTimes(1);
    expect($('conversation').querySelector('.request-note.error').textContent).toBe('Generazione interrotta per un errore.');
  });

  test('a failure after routing keeps the router trace without an [ERROR] entry', async () => {
    const page = await pageWith({ routes: readyServer([deltaEvent('x'), 'data: {rotto\n\n']) });
    await send(page, 'Domanda');
    const answer = lastAssistant(page.appState);
    expect(answer.trace.map((entry) => entry.label)).toEqual(['[ROUTING]']);
    expect(storedConversations()[0].messages.at(-1)).toMatchObject({ text: 'x', status: 'error' });
  });

  test.each([
    ['loading', { '/health': () => jsonResponse(503, {}) }, 'Il modello è ancora in caricamento', 'loading', 'CARICAMENTO'],
    ['offline', {}, 'Runtime locale non raggiungibile', 'offline', 'OFFLINE'],
  ])('the probe finding the server %s fails before any chat request', async (_name, down, message, status, label) => {
    const page = await pageWith();
    page.appState.runtime.status = 'unknown';
    page.transport.mockImplementation(async (url) => {
      const route = down[new URL(url).pathname];
      if (!route) throw new TypeError('fetch failed');
      return route();
    });
    await send(page, 'Domanda');
    expect(page.appState.request.lastError).toBe(message);
    expect(lastAssistant(page.appState)).toMatchObject({ status: 'error', text: '' });
    expect(page.appState.runtime.status).toBe(status);
    expect($('runtimeStatus').textContent).toBe(label);
    expect(page.transport.mock.calls.some(([url]) => url.endsWith('/v1/chat/completions'))).toBe(false);
  });

  test('after a timeout the label shows OFFLINE and the next message probes before streaming', async () => {
    const page = await pageWith();
    const { RuntimeError } = await import('../../src/core/model_client.js');
    const timeout = new RuntimeError('RUNTIME_TIMEOUT', 'Timeout in attesa del primo token');
    const lifecycle = page.send.createSendLifecycle({
      diagnostics: page.diagnostics,
      router: { prepare: async () => { throw timeout; } },
    });
    typeInComposer('Prima');
    await lifecycle.sendMessage();
    expect($('runtimeStatus').textContent).toBe('OFFLINE');
    page.transport.mockClear();
    await send(page, 'Seconda');
    const paths = page.transport.mock.calls.map(([url]) => new URL(url).pathname);
    expect(paths.indexOf('/health')).toBeGreaterThanOrEqual(0);
    expect(paths.indexOf('/health')).toBeLessThan(paths.indexOf('/v1/chat/completions'));
    expect(lastAssistant(page.appState).status).toBe('complete');
  });
});

describe('floods', () => {
  test('an answer beyond the length limit keeps its first 100,000 characters and says why in its trace', async () => {
    const page = await pageWith({
      routes: readyServer([deltaEvent('x'.repeat(60000)), deltaEvent('y'.repeat(60000)), 'data: [DONE]\n\n']),
    });
    await send(page, 'Scrivi tutto');
    const answer = lastAssistant(page.appState);
    const why = 'Risposta interrotta: superato il limite di 100.000 caratteri';
    expect(answer).toMatchObject({ text: 'x'.repeat(60000) + 'y'.repeat(40000), status: 'error' });
    expect(answer.trace.at(-1)).toEqual({ label: '[LIMITE]', value: why });
    expect(storedConversations()[0].messages.at(-1)).toMatchObject({ status: 'error', trace: answer.trace });
    expect(page.appState.request).toMatchObject({ phase: 'idle', lastError: why });
    const bubble = $('conversation').querySelector('.bubble:not(.user)');
    expect(bubble.querySelector('.trace').textContent).toContain(`[LIMITE] ${why}`);
    expect(bubble.querySelector('.request-note.error').textContent).toBe('Generazione interrotta per un errore.');
    expectAsRebuilt(page);
  });

  test('pieces that are all there at once leave waiting tasks room to run while they are handled', async () => {
    let handled = 0;
    let timerRanAfter = null;
    async function* flood() {
      setTimeout(() => { timerRanAfter = handled; }, 0);
      for (let piece = 0; piece < 50; piece += 1) {
        handled += 1;
        yield 'a';
      }
    }
    let now = 0;
    const page = await pageWith({
      services: {
        facade: { getMode: () => 'mock', stream: flood },
        // Each piece is handled after a long slice of work.
        clock: () => (now += 20),
      },
    });
    await send(page, 'Domanda');
    expect(lastAssistant(page.appState)).toMatchObject({ text: 'a'.repeat(50), status: 'complete' });
    expect(timerRanAfter).not.toBeNull();
    expect(timerRanAfter).toBeLessThan(50);
  });
});

describe('answers cut short', () => {
  const finishEvent = (reason) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: reason }] })}\n\n`;
  const LENGTH_NOTE = '[LIMITE] Risposta troncata: raggiunto il limite di lunghezza della risposta.';

  test.each([
    ['ended at the token limit', 'length', [LENGTH_NOTE]],
    ['ended by the model', 'stop', []],
  ])('an answer %s: the note is stored with it and shown again when reopened', async (_name, reason, notes) => {
    const page = await pageWith({ routes: readyServer([deltaEvent('Una frase a met'), finishEvent(reason), 'data: [DONE]\n\n']) });
    await send(page, 'Scrivi');
    // The router's own entries come first.
    const limits = (trace) => trace.filter((entry) => entry.label === '[LIMITE]').map((entry) => `${entry.label} ${entry.value}`);
    expect(lastAssistant(page.appState)).toMatchObject({ text: 'Una frase a met', status: 'complete' });
    expect(limits(storedConversations()[0].messages.at(-1).trace)).toEqual(notes);
    const shownLimits = () => [...$('conversation').querySelectorAll('.bubble:not(.user) .trace > div')]
      .map((e) => e.textContent).filter((line) => line.startsWith('[LIMITE]'));
    expect(shownLimits()).toEqual(notes);
    expect($('conversation').querySelector('.request-note')).toBe(null);
    expectAsRebuilt(page);
    // Reopened: the stored answer shows its note again.
    await startPage();
    expect(shownLimits()).toEqual(notes);
    // The request still asks for at most 512 tokens.
    expect(JSON.parse(page.transport.mock.calls.find(([url]) => url.endsWith('/v1/chat/completions'))[1].body).max_tokens).toBe(512);
  });

  test.each([
    ['while the answer streams', [deltaEvent('Prima parte'), STALL], 'Prima parte', 'Prima parte'],
    ['before any answer came', [STALL], '', 'Generazione interrotta'],
  ])('a window closed %s keeps what was shown, saved at once with the closing note', async (_name, pieces, text, preview) => {
    const page = await pageWith({ routes: readyServer(pieces) });
    typeInComposer('Racconta');
    const sending = page.lifecycle.sendMessage();
    await vi.waitFor(() => expect(page.appState.request.phase).toBe('generating'), { timeout: 30000 });
    if (text) await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
    page.lifecycle.keepAnswerOnClose();
    // Stored within the closing's own task.
    const stored = storedConversations()[0];
    expect(stored.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(stored.messages[1]).toMatchObject({ text, status: 'cancelled' });
    expect(stored.messages[1].trace.at(-1)).toEqual({ label: '[CHIUSURA]', value: 'Generazione interrotta dalla chiusura della finestra.' });
    expect(stored.preview).toBe(preview);
    // A page that lives on ends the request once, as the closing left it.
    await sending;
    page.lifecycle.keepAnswerOnClose();
    expect(page.appState.conversations[0].messages).toHaveLength(2);
    expect(storedConversations()[0].messages).toEqual(stored.messages.map((m) => ({ ...m, timestamp: expect.any(Number) })));
    expect(page.appState.request.phase).toBe('idle');
  });

  test('a closing with no request, or after its answer was saved, writes nothing', async () => {
    const page = await pageWith();
    page.lifecycle.keepAnswerOnClose();
    expect(localStorage.getItem('pexa-chat-conversations-v1')).toBe(null);
    await send(page, 'Domanda');
    const before = localStorage.getItem('pexa-chat-conversations-v1');
    page.lifecycle.keepAnswerOnClose();
    expect(localStorage.getItem('pexa-chat-conversations-v1')).toBe(before);
  });

  test('the page bound at start-up keeps the answer when it is hidden for good', async () => {
    const page = await startPage(readyServer([deltaEvent('Parziale'), STALL]));
    typeInComposer('Racconta');
    page.send.sendMessage();
    await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
    window.dispatchEvent(new Event('pagehide'));
    expect(storedConversations()[0].messages.at(-1)).toMatchObject({ text: 'Parziale', status: 'cancelled' });
  });
});

describe('save failures', () => {
  function failingStore(stores, failOn) {
    let calls = 0;
    return {
      async save(list) {
        calls += 1;
        if (failOn.includes(calls)) return false;
        return stores.conversationStore.save(list);
      },
    };
  }

  test('a question that cannot be saved fails the request; the ending saves it with the error answer', async () => {
    const page = await startPage();
    const lifecycle = page.send.createSendLifecycle({ diagnostics: diagnosticsSpy(), store: failingStore(page.stores, [1]) });
    typeInComposer('Da salvare');
    await lifecycle.sendMessage();
    expect(lastAssistant(page.appState)).toMatchObject({ status: 'error', trace: [{ label: '[ERROR]', value: 'Salvataggio locale non riuscito' }] });
    expect(storedConversations()[0].messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(page.appState.request.lastError).toBe('Salvataggio locale non riuscito');
  });

  test('a final save that fails leaves a complete answer in memory and the error text', async () => {
    const page = await startPage();
    const lifecycle = page.send.createSendLifecycle({ diagnostics: diagnosticsSpy(), store: failingStore(page.stores, [2]) });
    typeInComposer('Domanda');
    await lifecycle.sendMessage();
    expect(lastAssistant(page.appState)).toMatchObject({ status: 'complete', text: 'Ciao a te.' });
    expect(storedConversations()[0].messages.map((m) => m.role)).toEqual(['user']);
    expect(page.appState.request).toMatchObject({ phase: 'idle', lastError: 'Salvataggio locale non riuscito' });
  });
});

describe('sending', () => {
  test('white space alone does nothing; with no conversation open one is created first', async () => {
    const page = await pageWith();
    await send(page, '   \n ');
    expect(page.appState.conversations).toEqual([]);
    await send(page, 'Ciao');
    expect(page.appState.conversations).toHaveLength(1);
    expect(page.appState.activeId).toBe(page.appState.conversations[0].id);
    expect($('composer').value).toBe('');
  });

  test.each([
    ['at the limit is sent', 100_000, 1],
    ['over the limit is not sent and stays in the field', 100_001, 0],
  ])('a message %s', async (_name, length, sent) => {
    const page = await pageWith();
    const text = 'x'.repeat(length - 2);
    await send(page, ` a${text}z\n`);
    expect(page.appState.conversations.flatMap((c) => c.messages).filter((m) => m.role === 'user')).toHaveLength(sent);
    expect(page.transport.mock.calls.filter(([url]) => url.endsWith('/completions'))).toHaveLength(sent);
    expect($('composer').value).toBe(sent ? '' : ` a${text}z\n`);
    expect($('toast').textContent).toBe(sent ? '' : 'Messaggio non inviato: supera il limite di 100.000 caratteri');
  });

  test('a second message never changes the title; the history sent holds only earlier messages', async () => {
    const page = await pageWith();
    await send(page, 'Primo argomento');
    await send(page, 'Secondo argomento');
    const conversation = page.appState.conversations[0];
    expect(conversation.title).toBe('Primo argomento');
    const body = JSON.parse(page.transport.mock.calls.filter(([url]) => url.endsWith('/completions'))[1][1].body);
    expect(body.messages.map((m) => m.content).slice(1)).toEqual(['Primo argomento', 'Ciao a te.', 'Secondo argomento']);
  });

  test('the send button stops a running request, and a second press while stopping is ignored', async () => {
    const page = await startPage(readyServer([deltaEvent('Inizio'), STALL]));
    typeInComposer('Domanda');
    $('send').click();
    await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
    $('send').click();
    expect(page.appState.request.phase).toBe('stopping');
    expect($('send').disabled).toBe(true);
    page.send.stopRequest();
    await vi.waitFor(() => expect(page.appState.request.phase).toBe('idle'), { timeout: 30000 });
    expect(lastAssistant(page.appState)).toMatchObject({ text: 'Inizio', status: 'cancelled' });
  });

  test('Enter sends, Shift+Enter does not', async () => {
    const page = await startPage();
    typeInComposer('riga uno');
    $('composer').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true, cancelable: true }));
    expect(page.appState.request.phase).toBe('idle');
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    $('composer').dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(storedConversations()[0]?.messages).toHaveLength(2), { timeout: 30000 });
  });

  test('metrics keep the last finite figures reported', async () => {
    const page = await pageWith({
      routes: readyServer([
        deltaEvent('ok'),
        'data: {"choices":[],"usage":{"completion_tokens":7},"timings":{"predicted_per_second":21.5}}\n\n',
        'data: {"choices":[],"timings":{"predicted_n":"x"}}\n\n',
        'data: [DONE]\n\n',
      ]),
    });
    await send(page, 'Domanda');
    expect(page.diagnostics.recordGeneration.mock.calls[0][0]).toMatchObject({ generatedTokens: 7, tokensPerSecond: 21.5 });
  });
});

describe('the reader\'s place when an answer ends', () => {
  // The column as the page would lay it out: 100 px high, each message row
  // 500 px and each character of text a pixel more; a scroll the page asks
  // for lands at once. The reader's own scrolls also say so, as the web
  // view does, with a scroll event.
  function measuredColumn() {
    const scroller = $('chatScroll');
    const height = () => 100 + 500 * $('conversation').children.length + $('conversation').textContent.length;
    let top = 0;
    Object.defineProperties(scroller, {
      clientHeight: { configurable: true, get: () => 100 },
      scrollHeight: { configurable: true, get: height },
      scrollTop: { configurable: true, get: () => top, set: (value) => { top = Math.max(0, Math.min(value, height() - 100)); } },
    });
    return {
      scroller,
      end: () => height() - 100,
      scrollTo(value) {
        scroller.scrollTop = value;
        scroller.dispatchEvent(new Event('scroll'));
      },
      wheel(deltaY, deltaX = 0) {
        scroller.dispatchEvent(new WheelEvent('wheel', { deltaY, deltaX }));
      },
    };
  }

  // The answer streams a first piece, waits for `gate`, then streams a
  // second one; a stop ends it while it waits.
  function gatedStream(gate, streaming) {
    return async function* stream(_context, _results, { signal }) {
      yield 'Prima parte della risposta. ';
      streaming();
      await Promise.race([gate, untilAborted(signal)]);
      yield 'Seconda parte, più lunga della prima, che fa crescere la colonna.';
    };
  }

  // What the reader does while the answer waits: `column.place` is where
  // they must stand once it has ended ('end' for its end).
  const READERS = [
    ['stays at the end', () => 'end'],
    ['scrolls up', (column) => {
      column.scrollTo(50);
      return 50;
    }],
    ['scrolls up, the scroll not reported yet when the column is next followed', (column) => {
      column.scroller.scrollTop = 50;
      return 50;
    }],
    ['turns the wheel up, before the scroll it makes is seen', (column) => {
      column.wheel(-120);
      return column.scroller.scrollTop;
    }],
    ['turns the wheel sideways over a wide table', (column) => {
      column.wheel(0, 120);
      return 'end';
    }],
    ['scrolls up, then back to where the end was before the column grew', (column, grow) => {
      const end = column.end();
      column.scrollTo(50);
      grow();
      column.scrollTo(end);
      return 'end';
    }],
  ];

  test.each([
    ...READERS.map(([reader, act]) => [reader, 'the answer completes', act]),
    [READERS[1][0], 'the user stops it', READERS[1][1]],
    [READERS[1][0], 'the request fails', READERS[1][1]],
  ])('the reader %s, then %s', async (_reader, ending, act) => {
    const frames = [];
    vi.stubGlobal('requestAnimationFrame', (callback) => frames.push(callback));
    const runFrames = () => frames.splice(0).forEach((callback) => callback(performance.now()));
    let open;
    let fail;
    const gate = new Promise((resolve, reject) => {
      open = resolve;
      fail = reject;
    });
    let streaming;
    const streamed = new Promise((resolve) => {
      streaming = resolve;
    });
    const page = await pageWith({ services: { facade: { getMode: () => 'mock', stream: gatedStream(gate, streaming) } } });
    const column = measuredColumn();
    typeInComposer('Domanda');
    const sending = page.lifecycle.sendMessage();
    await streamed;
    await new Promise((resolve) => setTimeout(resolve, 60));
    runFrames();
    expect(column.scroller.scrollTop).toBe(column.end());
    const grow = () => $('conversation').append(document.createElement('div'));
    const place = act(column, grow);
    if (ending === 'the user stops it') page.lifecycle.stopRequest();
    else if (ending === 'the request fails') fail(new Error('connessione interrotta'));
    else open();
    await sending;
    await new Promise((resolve) => setTimeout(resolve, 60));
    runFrames();
    expect(column.scroller.scrollTop).toBe(place === 'end' ? column.end() : place);
    expect(column.end()).toBeGreaterThan(500);
  });
});

describe('title and preview', () => {
  test.each([
    ['only tokens', '/confronta @Archivio_Locale', 'Nuova ricerca'],
    ['tokens and their spaces removed', 'Confronta  /confronta i   contratti #tabella', 'Confronta i contratti'],
    ['an unknown token counts too', 'Dimmi @Chissà qualcosa', 'Dimmi à qualcosa'],
    ['a slash inside a word stays', 'a/b e c', 'a/b e c'],
    ['60 letters', 'a'.repeat(60), `${'a'.repeat(42)}…`],
    ['the cut is trimmed before the ellipsis', `${'a'.repeat(41)} bbbb`, `${'a'.repeat(41)}…`],
    ['exactly 42 characters', 'b'.repeat(42), 'b'.repeat(42)],
    ['a surrogate pair at the cut', `${'a'.repeat(41)}😀xyz`, `${'a'.repeat(41)}…`],
  ])('%s', (_name, question, title) => {
    expect(conversationTitle(question)).toBe(title);
  });

  test('preview collapses white space and keeps 100 characters', () => {
    expect(previewText(`  uno\n\n due\t${'x'.repeat(200)}`)).toBe(`uno due ${'x'.repeat(92)}`);
  });
});

