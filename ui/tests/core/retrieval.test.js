import { describe, expect, test } from 'vitest';
import { buildChatContext } from '../../src/core/context_builder.js';
import { createDocumentStore, foldText } from '../../src/core/document_store.js';
import {
  createRetrievalAdapter,
  makeHighlight,
  queryTerms,
  rankChunks,
  resolveSourceIds,
  scoreChunk,
  scoreChunks,
  scoreIndexed,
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

describe('the term index gives the same results as scanning every text', () => {
  // Words chosen so terms overlap themselves ("aa" in "aaaa"), sit inside
  // longer words ("al" in "totale", "per" in "superiore"), span words of
  // the whole query ("le pe" in "totale penale"), repeat past the counted
  // limit and fold from accents ("qualità", "È").
  const WORDS = ['aa', 'aaa', 'aaaa', 'aaaaa', 'al', 'totale', 'penale', 'penali', 'per', 'superiore', 'ritardo',
    'ritardi', 'il', 'della', 'qualità', 'È', 'x1', '10', 'ale', 'e'];
  const QUERIES = ['aa', 'aaa aa', 'aaaa', 'penale per', 'al', 'totale al', 'zz', 'ritardo della il', 'qualita e',
    '10 x1 aa', 'aa aaaa aa', 'le pe', 'totale penale', 'ale', 'e', 'È della!', 'aaaaaa', 'x1x', 'superiore per',
    '12 penale', '1999', '00'];
  const SOURCES = [['k-a', 'Alfa'], ['k-b', 'Beta'], ['k-c', 'Gamma']]
    .map(([id, name]) => folderSource({ id, name, sourceToken: `@${name}` }));
  const SHARED = [1, 2, 3, 4, 5, 6].map((n) => `doc-0f8fad5b-d9cb-469f-a165-7086772895${String(n).padStart(2, '0')}`);

  // With `sparse`, most words are a filler that no query matches, in
  // sources of many chunks, so a question finds few candidates.
  function generator(seed, sparse = false) {
    let state = seed;
    const random = () => {
      state = (state * 16807) % 2147483647;
      return state / 2147483647;
    };
    const pick = (list) => list[Math.floor(random() * list.length)];
    // Texts from one word to past a chunk, so documents of several chunks
    // (and a carried overlap) occur; names from the same words.
    // Numbers grow the vocabulary past the index's first table sizes.
    const word = () => {
      if (sparse && random() < 0.995) return 'nulla';
      return random() < 0.1 ? String(Math.floor(random() * 3000)) : pick(WORDS);
    };
    const text = () => {
      const count = 1 + Math.floor(random() * (random() < 0.2 ? 700 : 40));
      return Array.from({ length: count }, () => word() + pick([' ', ' ', ', ', '\n\n'])).join('');
    };
    const files = (tag) => Array.from({ length: 1 + Math.floor(random() * (sparse ? 300 : 40)) }, (_, n) => {
      const name = `${word()} ${word()} ${n}`;
      const file = { path: `/d/${tag}/${n}`, relativePath: `${tag}/${n}.txt`, name: `${name}.txt`, text: text() };
      // Some DOCX with ids that other sources hold too, so documents move.
      if (random() < 0.3) return { ...file, name: `${name}.docx`, documentId: pick(SHARED) };
      return file;
    });
    return { random, pick, files };
  }

  function expectSame(store, random, label) {
    const orders = [['k-a'], ['k-b', 'k-a'], ['k-c', 'k-a', 'k-b'], ['k-a', 'k-a'], ['assente']];
    for (const query of QUERIES) {
      const folded = foldText(query);
      const terms = queryTerms(folded);
      const sourceIds = orders[Math.floor(random() * orders.length)];
      const indexed = scoreIndexed(store.termIndex, sourceIds, folded, terms);
      const scanned = scoreChunks(store.getChunks(sourceIds), folded, terms);
      expect(indexed, `${label}, ${JSON.stringify(query)} in ${sourceIds}`).toEqual(scanned);
      // Same objects, not copies: results cite the stored chunks.
      indexed.forEach((item, k) => expect(item.chunk).toBe(scanned[k].chunk));
    }
  }

  test.each([
    [1, false], [7, false], [42, false], [1234, false], [99991, false], [3, true], [8, true],
  ])('seed %i, sparse %s: after every indexing, take-over and removal', (seed, sparse) => {
    const { random, pick, files } = generator(seed, sparse);
    const store = createDocumentStore();
    for (let step = 0; step < 12; step += 1) {
      const source = pick(SOURCES);
      if (random() < 0.15) store.clearSource(source.id);
      else store.indexSource(source, files(`${source.id}-${step}`));
      expectSame(store, random, `step ${step}`);
    }
  });

  test('the adapter ranks as a stable sort of the plain scan, with and without /confronta', async () => {
    const { files } = generator(5);
    const store = createDocumentStore();
    for (const source of SOURCES) store.indexSource(source, files(source.id));
    const state = pageState({ orlume: SOURCES });
    const adapter = createRetrievalAdapter({ store, getState: () => state });
    const picks = (results) => results.map((result) => [result.snippet.chunkId, result.score]);
    for (const query of QUERIES) {
      for (const text of [`@Alfa @Gamma ${query}`, `/confronta @Archivio_Locale ${query}`]) {
        const context = buildChatContext({ messages: [] }, text, state);
        const chunks = store.getChunks(resolveSourceIds(context.requestedSources, state));
        const folded = foldText(context.directives.cleanText);
        const sorted = scoreChunks(chunks, folded, queryTerms(folded)).sort((a, b) => b.score - a.score);
        const expected = selectResults(sorted, { compare: context.directives.compare })
          .map((item) => [item.chunk.chunkId, item.score]);
        const results = await adapter.search(context, {});
        expect(picks(results), text).toEqual(expected);
        expect(results, text).toEqual(rankChunks(context, chunks));
      }
    }
  });

  test('a store without a term index is scanned', async () => {
    const { files } = generator(3);
    const store = createDocumentStore();
    store.indexSource(SOURCES[0], files('k-a'));
    const state = pageState({ orlume: SOURCES });
    const plain = { getChunks: (ids) => store.getChunks(ids) };
    const adapter = createRetrievalAdapter({ store: plain, getState: () => state });
    const context = buildChatContext({ messages: [] }, '@Alfa penale aa', state);
    const results = await adapter.search(context, {});
    expect(results.length).toBeGreaterThan(0);
    expect(results).toEqual(rankChunks(context, store.getChunks(['k-a'])));
  });
});
