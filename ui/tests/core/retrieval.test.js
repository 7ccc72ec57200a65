import { describe, expect, test } from 'vitest';
import { buildChatContext } from '../../src/core/context_builder.js';
import { createDocumentStore } from '../../src/core/document_store.js';
import {
  createRetrievalAdapter,
  makeHighlight,
  queryTerms,
  scoreChunk,
  scoreChunks,
  selectResults,
} from '../../src/core/retrieval.js';
import { folderSource, pageState } from './fixtures.js';

function folded(normalizedText, normalizedDocName = 'nota txt') {
  return { normalizedText, normalizedDocName };
}

describe('scoring', () => {
  test.each([
    ['a bb bb cc d', ['bb', 'cc']],
    ['', []],
    ['x y z', []],
  ])('queryTerms(%j)', (query, terms) => {
    expect(queryTerms(query)).toEqual(terms);
  });

  test.each([
    {
      name: 'worked example',
      query: 'penale contratto',
      chunk: folded('la penale del contratto e pari al 10 del valore del contratto', 'contratto fornitura 2023 pdf'),
      score: 6,
    },
    { name: 'whole query bonus', query: 'penale contratto', chunk: folded('la penale contratto'), score: 12 },
    { name: 'no bonus under four characters', query: 'iva', chunk: folded('iva iva'), score: 2.5 },
    { name: 'a term inside a longer word counts', query: 'al', chunk: folded('totale'), score: 2 },
    { name: 'repeats count up to three', query: 'aa', chunk: folded('aa aa aa aa aa aa'), score: 3.5 },
    { name: 'occurrences do not overlap', query: 'aaaa', chunk: folded('aaaaaaa'), score: 10 },
    { name: 'document name only', query: 'fornitura', chunk: folded('altro testo', 'contratto fornitura pdf'), score: 1.5 },
    { name: 'nothing matches', query: 'penale', chunk: folded('altro'), score: 0 },
  ])('$name', ({ query, chunk, score }) => {
    expect(scoreChunk(chunk, query, queryTerms(query))).toBe(score);
  });

  const item = (docId, score) => ({ chunk: { docId, chunkId: `${docId}-${score}` }, score });
  const sorted = [item('A', 9), item('A', 8), item('A', 7), item('A', 6), item('A', 5), item('A', 4), item('B', 3)];

  test.each([
    [false, ['A-9', 'A-8', 'A-7', 'A-6', 'A-5']],
    [true, ['A-9', 'B-3', 'A-8', 'A-7', 'A-6']],
  ])('selectResults with compare %s', (compare, expected) => {
    expect(selectResults(sorted, { compare }).map((picked) => picked.chunk.chunkId)).toEqual(expected);
  });

  test('with compare and six documents the first five documents win', () => {
    const many = ['A', 'B', 'C', 'D', 'E', 'F'].map((docId, i) => item(docId, 9 - i));
    expect(selectResults(many, { compare: true }).map((picked) => picked.chunk.docId)).toEqual(['A', 'B', 'C', 'D', 'E']);
  });
});

describe('makeHighlight', () => {
  const filler = 'x'.repeat(300);

  test.each([
    ['the first word that occurs fixes the window', `${filler} penale ${filler}`, 'contratto penale', `${'x'.repeat(119)} penale ${'x'.repeat(213)}`],
    ['no word occurs: the first 320, trimmed', `  ${filler}${filler}`, 'penale', 'x'.repeat(318)],
    ['a query of one-letter words only', 'abc', 'a b c', 'abc'],
    ['accents must match', 'Il perché della clausola', 'perche clausola', 'Il perché della clausola'],
    ['case is ignored, the text kept as written', `${filler}PENALE`, 'Penale', `${'x'.repeat(120)}PENALE`],
  ])('%s', (_name, text, query, expected) => {
    expect(makeHighlight(text, query)).toBe(expected);
  });

  test('a dotted capital I before the match does not shift the window', () => {
    const text = `${'İ'.repeat(200)}penale${'y'.repeat(300)}`;
    expect(makeHighlight(text, 'penale')).toBe(`${'İ'.repeat(120)}penale${'y'.repeat(214)}`);
  });

  test('window ends never split a surrogate pair', () => {
    // Both the start (at - 120) and the end (at + 220) fall inside a pair.
    const text = `${'😀'.repeat(100)}zpenalez${'😀'.repeat(200)}`;
    expect(makeHighlight(text, 'penale')).toBe(`${'😀'.repeat(59)}zpenalez${'😀'.repeat(106)}`);
    expect(makeHighlight('😀'.repeat(200), 'penale')).toBe('😀'.repeat(160));
    expect(makeHighlight(`x${'😀'.repeat(200)}`, 'penale')).toBe(`x${'😀'.repeat(159)}`);
  });
});

describe('search', () => {
  const contratti = folderSource({ id: 'k-a', name: 'Contratti', sourceToken: '@Contratti' });
  const policy = folderSource({ id: 'k-b', name: 'Policy', sourceToken: '@Policy' });
  const spenta = folderSource({ id: 'k-c', name: 'Spenta', sourceToken: '@Spenta', active: false });
  const lenta = folderSource({ id: 'k-d', name: 'Lenta', sourceToken: '@Lenta', status: 'indexing' });
  const state = pageState({ orlume: [contratti, policy, spenta, lenta] });

  const store = createDocumentStore();
  const file = (name, text) => ({ path: `/d/${name}`, relativePath: name, name, text });
  store.indexSource(contratti, [file('c.txt', 'La penale del contratto.')]);
  store.indexSource(policy, [file('p.txt', 'La penale della policy.')]);
  store.indexSource(spenta, [file('s.txt', 'La penale spenta.')]);
  store.indexSource(lenta, [file('l.txt', 'La penale lenta.')]);
  const adapter = createRetrievalAdapter({ store, getState: () => state });

  async function searched(text) {
    const results = await adapter.search(buildChatContext({ messages: [] }, text, state), {});
    return results.map((result) => result.snippet.docName);
  }

  test.each([
    ['penale', []],
    ['/strict /source /verifica /confronta penale', []],
    ['@Contratti', []],
    ['@Contratti a e i', []],
    ['@Contratti penale', ['c.txt']],
    ['@Policy @Contratti penale', ['p.txt', 'c.txt']],
    ['@Contratti @Archivio_Locale penale', ['c.txt', 'p.txt']],
    ['@Spenta @Lenta penale', []],
    ['@Archivio_Locale penale', ['c.txt', 'p.txt']],
  ])('%j searches %j', async (text, expected) => {
    expect(await searched(text)).toEqual(expected);
  });

  test('a result carries its source, score and highlighted snippet', async () => {
    const context = buildChatContext({ messages: [] }, '@Contratti Penale?', state);
    expect(await adapter.search(context, {})).toEqual([{
      sourceId: 'k-a',
      score: 10,
      snippet: {
        docId: store.listBySource('k-a')[0].id,
        chunkId: `${store.listBySource('k-a')[0].id}-chunk-1`,
        docName: 'c.txt', page: null, text: 'La penale del contratto.', highlight: 'La penale del contratto.',
      },
    }]);
  });

  test('an aborted signal fails with its own reason, on entry', async () => {
    const controller = new AbortController();
    const reason = new Error('fermato');
    controller.abort(reason);
    const context = buildChatContext({ messages: [] }, '@Contratti penale', state);
    await expect(adapter.search(context, { signal: controller.signal })).rejects.toBe(reason);
  });

  test.each([
    ['@Archivio_Locale penale', 1],
    ['@Contratti penale', 0],
    ['penale', 0],
  ])('mode mock answers the demo result for %j', async (text, count) => {
    const demo = { snippet: { docId: 'doc-contract-2023' } };
    const mockState = pageState({ mode: 'mock', orlume: [contratti] });
    const mock = createRetrievalAdapter({ store, getState: () => mockState, getMode: () => 'mock', getDemoResult: () => demo });
    const results = await mock.search(buildChatContext({ messages: [] }, text, mockState), {});
    expect(results).toEqual(Array(count).fill(demo));
  });
});

describe('word summaries give the same scores as scanning every text', () => {
  // Words chosen so terms overlap themselves ("aa" in "aaaa"), sit inside
  // longer words ("al" in "totale", "per" in "superiore") and repeat past
  // the counted limit.
  const WORDS = ['aa', 'aaa', 'aaaa', 'al', 'totale', 'penale', 'penali', 'per', 'superiore', 'ritardo',
    'ritardi', 'il', 'della', 'qualità', 'È', 'x1', '10', 'aaaaa'];
  let seed = 11;
  const random = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const files = Array.from({ length: 60 }, (_, n) => {
    const count = 1 + Math.floor(random() * 40);
    const text = Array.from({ length: count }, () => WORDS[Math.floor(random() * WORDS.length)]).join(random() < 0.5 ? ' ' : ', ');
    return { path: `/d/${n}.txt`, relativePath: `${n}.txt`, name: `${WORDS[n % WORDS.length]} ${n}.txt`, text };
  });
  const store = createDocumentStore();
  store.indexSource(folderSource({ id: 'k-w' }), files);
  const chunks = store.getChunks(['k-w']);

  test.each([
    'aa', 'aaa aa', 'aaaa', 'penale per', 'al', 'totale al', 'zz', 'ritardo della il', 'qualita e', '10 x1 aa', 'aa aaaa aa',
  ])('%j', (query) => {
    const terms = queryTerms(query);
    const fast = scoreChunks(chunks, query, terms, store.termIndex);
    const scanned = chunks
      .map((chunk) => ({ chunk, score: scoreChunk(chunk, query, terms) }))
      .filter((item) => item.score > 0);
    expect(fast).toEqual(scanned);
  });

  test('a chunk the store never summarised is scanned', () => {
    const foreign = { ...chunks[0] };
    const terms = queryTerms('aa');
    expect(scoreChunks([foreign], 'aa', terms, store.termIndex)).toEqual(
      [{ chunk: foreign, score: scoreChunk(foreign, 'aa', terms) }].filter((item) => item.score > 0),
    );
  });
});
