// The development mock: the page answers from canned texts, with the demo
// document, without any model server.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { cannedText, cannedTokens, createMockRuntime, demoDocument, DEMO_PASSAGE } from '../../src/core/mock_runtime.js';
import { effectiveMode } from '../../src/core/model_client.js';
import { $, startPage, storedConversations, typeInComposer } from './page.js';

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const MODEL = { id: 'qwen3-4b-instruct-2507', name: 'Qwen3 4B Instruct 2507' };

function contextWith(directives = {}, requested = []) {
  return { directives: { strict: false, verify: false, json: false, table: false, ...directives }, requestedSources: requested };
}

describe('canned texts', () => {
  test.each([
    ['verify wins over everything', contextWith({ verify: true, json: true }), [{}], /^### Verifica\n\n\*\*Supportato/],
    ['json', contextWith({ json: true, strict: true }, [{ id: '@A' }]),
      [], /^```json\n\{\n {2}"status": "success",\n {2}"mode": "strict",\n {2}"source_count": 1,\n {2}"model": "qwen3-4b-instruct-2507"\n\}\n```$/],
    ['table without sources', contextWith({ table: true }), [],
      /^\| Campo \| Valore \|\n\|---\|---\|\n\| Modalità \| Standard \|\n\| Modello \| Qwen3 4B Instruct 2507 \|\n\| Fonti richieste \| Nessuna fonte esplicita \|\n\| Runtime \| Mock locale \|$/],
    ['a result', contextWith(), [{}], /^Secondo il documento demo recuperato/],
    ['a requested source without results', contextWith({}, [{ id: '@A' }]), [], /^La fonte Orlume richiesta è stata riconosciuta/],
    ['anything else names the model', contextWith(), [], /^Richiesta ricevuta\.\n\nL'interfaccia ha preparato il contesto per \*\*Qwen3 4B Instruct 2507\*\*\./],
  ])('%s', (_name, context, results, pattern) => {
    expect(cannedText(context, results, MODEL)).toMatch(pattern);
  });

  test('tokens are the runs of white space and of other characters', () => {
    expect(cannedTokens('a  b\n\nc')).toEqual(['a', '  ', 'b', '\n\n', 'c']);
  });

  test('the demo document holds its four articles and the cited passage', () => {
    const document = demoDocument('doc-contract-2023');
    expect(document.fullText.match(/^Articolo \d\. .+$/gm)).toEqual([
      'Articolo 1. Premesse', 'Articolo 2. Durata', 'Articolo 3. Penali e Risarcimenti', 'Articolo 4. Risoluzione',
    ]);
    expect(document.fullText.split('\n\n')).toContain(DEMO_PASSAGE);
    expect(demoDocument('doc-altro')).toBe(null);
  });
});

describe('stream', () => {
  test('pieces of one or two tokens 22 ms apart; an abort during a wait fails at once as "AbortError"', async () => {
    vi.useFakeTimers();
    let flip = 0;
    const runtime = createMockRuntime({ getModel: () => MODEL, random: () => (flip++ % 2 === 0 ? 0.1 : 0.9) });
    const controller = new AbortController();
    const iterator = runtime.stream(contextWith(), [], { signal: controller.signal })[Symbol.asyncIterator]();
    const first = iterator.next();
    await vi.advanceTimersByTimeAsync(21);
    let settled = false;
    first.then(() => {
      settled = true;
    });
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect((await first).value).toBe('Richiesta');
    const second = iterator.next();
    await vi.advanceTimersByTimeAsync(22);
    expect((await second).value).toBe(' ricevuta.');
    const third = iterator.next();
    controller.abort();
    await expect(third).rejects.toMatchObject({ name: 'AbortError', message: 'Richiesta annullata' });
    expect(await runtime.health()).toEqual({ status: 'ready', runtime: 'mock' });
    expect(await runtime.getModelInfo()).toEqual({
      id: MODEL.id, name: MODEL.name, ownedBy: 'Vantor-mock', sizeBytes: null, parameterCount: null, trainingContext: null, rawMeta: null,
    });
  });

  test.each([
    ['?runtime=mock', 'mock'],
    ['?runtime=llama', 'llama'],
    ['?runtime=MOCK', 'llama'],
    ['', 'llama'],
  ])('the address %j runs in mode %s', (search, mode) => {
    expect(effectiveMode(undefined, search)).toBe(mode);
  });
});

describe('the page in mode mock', () => {
  test('answers @Archivio_Locale from the demo document with its trace and citation, without a model server', async () => {
    const page = await startPage({}, { search: '?runtime=mock' });
    expect($('runtimeStatus').textContent).toBe('SIMULATO');
    typeInComposer('@Archivio_Locale quanto vale la penale?');
    await page.send.sendMessage();
    const answer = page.appState.conversations[0].messages[1];
    expect(answer.status).toBe('complete');
    expect(answer.text).toBe(cannedText(contextWith(), [{}], MODEL));
    expect(answer.trace.map((entry) => entry.label ?? 'snippet')).toEqual(['[SCOPE]', '[RETRIEVAL]', 'snippet', '[ROUTING]']);
    expect(answer.trace[1].value).toBe('1 evidenza/e recuperata/e');
    expect(answer.trace.at(-1).value).toBe('Mock runtime');
    expect(answer.citations[0].label).toBe('Contratto_Fornitura_2023.pdf · Pagina 4');
    expect(page.transport).not.toHaveBeenCalled();
    expect(storedConversations()[0].messages).toHaveLength(2);
    expect($('runtimeStatus').textContent).toBe('SIMULATO');
  });

  test('/confronta always gets the comparison refusal; a stop keeps the pieces shown', async () => {
    const page = await startPage({}, { search: '?runtime=mock' });
    typeInComposer('/confronta @Archivio_Locale i contratti');
    await page.send.sendMessage();
    expect(page.appState.conversations[0].messages[1].text).toMatch(/^Confronto non eseguibile con rigore/);
    typeInComposer('Raccontami tutto');
    const sending = page.send.sendMessage();
    await vi.waitFor(() => expect(page.appState.request.firstTokenAt).not.toBeNull(), { timeout: 30000 });
    page.send.stopRequest();
    await sending;
    const stopped = page.appState.conversations[0].messages.at(-1);
    expect(stopped.status).toBe('cancelled');
    expect(stopped.text.length).toBeGreaterThan(0);
    expect(cannedText(contextWith(), [], page.appState.activeModel).startsWith(stopped.text)).toBe(true);
  });
});
