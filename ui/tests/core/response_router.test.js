import { describe, expect, test } from 'vitest';
import { buildChatContext } from '../../src/core/context_builder.js';
import { citationsOf, createResponseRouter } from '../../src/core/response_router.js';
import { folderSource, pageState } from './fixtures.js';

const state = pageState({
  orlume: [
    folderSource({ id: 'k-a', sourceToken: '@Contratti' }),
    folderSource({ id: 'k-b', name: 'Bozze', sourceToken: '@Bozze', status: 'indexing' }),
  ],
});

function result(docId, chunk = 1, extra = {}) {
  return {
    sourceId: 'k-a',
    score: 4,
    snippet: {
      docId, chunkId: `${docId}-chunk-${chunk}`, docName: `${docId}.txt`, page: null,
      text: `testo ${docId}`, highlight: `passo ${docId}`, ...extra,
    },
  };
}

const llama = createResponseRouter();
const mock = createResponseRouter({ getMode: () => 'mock' });

async function route(text, results = [], { router = llama, current = state } = {}) {
  return router.prepare(buildChatContext({ messages: [] }, text, current), results, {});
}

const DETERMINISTIC = { label: '[ROUTING]', value: 'Risposta deterministica · runtime non invocato' };
const LLAMA = { label: '[ROUTING]', value: 'llama-server' };

describe('fixed answers', () => {
  test.each([
    ['@Ignota @Contratti penale', [result('A'), result('B')], 'Fonte richiesta non disponibile: @Ignota.'],
    ['@Ignota @Bozze @Altra penale', [], 'Fonte richiesta non disponibile: @Ignota, @Altra.'],
    ['@Bozze @Contratti @Bozze penale', [result('A')], 'Fonte richiesta non pronta o non disponibile: @Bozze, @Bozze.'],
    ['#json #tabella /strict @Contratti penale', [result('A'), result('B')], 'Formato ambiguo: usa un solo vincolo tra #json e #tabella.'],
    ['/strict penale', [], 'Informazione non disponibile nelle fonti documentali selezionate.'],
    ['/confronta @Contratti penale', [result('A', 1), result('A', 2)], 'Confronto non eseguibile con rigore: sono necessari almeno due documenti distinti con evidenze recuperate.'],
    ['/verifica penale', [], 'Verifica non eseguibile: non sono disponibili evidenze documentali sufficienti.'],
    ['/source penale', [], 'Nessuna fonte documentale è stata recuperata per questa richiesta.'],
  ])('%j', async (text, results, answer) => {
    const decision = await route(text, results);
    expect(decision).toMatchObject({ decision: 'deterministic', deterministicResponse: answer });
    expect(decision.trace.at(-1)).toEqual(DETERMINISTIC);
  });

  test.each([
    [{ strictMode: true }, 'Informazione non disponibile nelle fonti documentali selezionate.'],
    [{ sourceMode: true }, 'Nessuna fonte documentale è stata recuperata per questa richiesta.'],
  ])('the header toggle %j answers every message without a source', async (toggles, answer) => {
    const decision = await route('una domanda qualsiasi', [], { current: { ...state, ...toggles } });
    expect(decision.deterministicResponse).toBe(answer);
  });

  test('a comparison over one document still cites it', async () => {
    const decision = await route('/confronta @Contratti penale', [result('A')]);
    expect(decision.citations).toHaveLength(1);
    expect(decision.citation).toEqual(decision.citations[0]);
  });
});

describe('generated answers', () => {
  test('a plain question carries only the routing entry', async () => {
    expect(await route('Che cosa prevede la legge?')).toEqual({
      decision: 'generate', deterministicResponse: null, trace: [LLAMA], citation: null, citations: [],
    });
  });

  test.each([
    ['/confronta @Contratti penale', [result('A'), result('B')]],
    ['#json dati', []],
    ['/verifica @Contratti penale', [result('A')]],
  ])('%j goes to the model', async (text, results) => {
    const decision = await route(text, results);
    expect(decision.decision).toBe('generate');
    expect(decision.trace.at(-1)).toEqual(LLAMA);
  });

  test('mode mock names the mock runtime', async () => {
    const decision = await route('ciao', [], { router: mock });
    expect(decision.trace).toEqual([{ label: '[ROUTING]', value: 'Mock runtime' }]);
  });
});

describe('trace', () => {
  test('every entry in its order', async () => {
    const results = [result('A')];
    const decision = await route('/verifica /confronta /source /strict #tabella #json @Contratti @Ignota @Bozze penale', results);
    expect(decision.trace).toEqual([
      { label: '[POLICY]', value: 'STRICT' },
      { label: '[SOURCE]', value: 'Provenienza richiesta' },
      { label: '[PIPELINE]', value: 'Confronto analitico' },
      { label: '[PIPELINE]', value: 'Verifica documentale' },
      { label: '[FORMAT]', value: 'JSON' },
      { label: '[FORMAT]', value: 'Tabella Markdown' },
      { label: '[SCOPE]', value: '@Contratti, @Bozze' },
      { label: '[SCOPE]', value: 'Fonte sconosciuta: @Ignota' },
      { label: '[SCOPE]', value: 'Fonte non disponibile: @Bozze' },
      { label: '[RETRIEVAL]', value: '1 evidenza/e recuperata/e' },
      results[0],
      DETERMINISTIC,
    ]);
  });

  test('three results of one document: three evidence entries, one citation', async () => {
    const results = [result('A', 1), result('A', 2), result('A', 3)];
    const decision = await route('@Contratti penale', results);
    expect(decision.trace).toEqual([
      { label: '[SCOPE]', value: '@Contratti' },
      { label: '[RETRIEVAL]', value: '3 evidenza/e recuperata/e' },
      ...results,
      LLAMA,
    ]);
    expect(decision.citations.map((citation) => citation.chunkId)).toEqual(['A-chunk-1']);
  });

  test.each([
    ['#tabella dati', false],
    ['@Contratti dati', true],
    ['/confronta dati', true],
  ])('%j without results adds "Nessuna evidenza recuperata": %s', async (text, expected) => {
    const { trace } = await route(text, []);
    expect(trace.some((entry) => entry.value === 'Nessuna evidenza recuperata')).toBe(expected);
  });

  test('an aborted signal fails with its own reason', async () => {
    const controller = new AbortController();
    controller.abort();
    const context = buildChatContext({ messages: [] }, 'ciao', state);
    await expect(llama.prepare(context, [], { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
  });
});

test.each([
  [{ page: 4, docName: 'Contratto.pdf' }, { label: 'Contratto.pdf · Pagina 4', docName: 'Contratto.pdf', page: 4, highlight: 'passo X' }],
  [{ docName: '' }, { label: 'Fonte documentale', docName: '' }],
  [{ docName: undefined, chunkId: undefined, highlight: '' }, { label: 'Fonte documentale', docName: '', chunkId: '', highlight: 'testo X' }],
  [{ highlight: '', text: '' }, { highlight: '' }],
])('citation of snippet %j', (extra, expected) => {
  expect(citationsOf([result('X', 1, extra)])[0]).toMatchObject({ docId: 'X', ...expected });
});

test('citationsOf skips snippets without a document id and repeats', () => {
  const citations = citationsOf([result(''), { score: 1 }, result('B', 2), result('C'), result('B', 1)]);
  expect(citations.map((citation) => citation.chunkId)).toEqual(['B-chunk-2', 'C-chunk-1']);
});
