// A small Italian corpus, with accents, plurals and a DOCX, taken from the
// scanned files to the routed answer: chunks, scores, highlights, trace and
// citations. The expected scores are worked by hand from the fixed weights.

import { beforeAll, describe, expect, test } from 'vitest';
import { buildChatContext } from '../../src/core/context_builder.js';
import { newSourceToken } from '../../src/core/directives.js';
import { createDocumentStore } from '../../src/core/document_store.js';
import { createResponseRouter } from '../../src/core/response_router.js';
import { createRetrievalAdapter } from '../../src/core/retrieval.js';
import { folderSource, pageState } from './fixtures.js';

const DOCX_ID = 'doc-0f8fad5b-d9cb-469f-a165-70867728950e';

const PREMESSE = 'Premesse: le parti concordano quanto segue in merito alla fornitura di servizi informatici presso la sede di Milano e le filiali.';
const ARTICOLO = 'Articolo 3. La penale per ritardo è pari al 2% del corrispettivo.';
const PENALI = 'Le penali si applicano dopo la notifica scritta.';
const QUALITA = 'Il controllo di qualità è svolto dal fornitore.\n\nNessuna penale è prevista per i controlli.';
const RITARDI = 'RITARDI NELLE CONSEGNE\n\nIn caso di ritardo superiore a 10 giorni la penale raddoppia. Il ritardo è calcolato in giorni lavorativi.';

const contratti = folderSource({
  id: 'k-1700000000000-abc123', name: 'Contratti più recenti', path: '/home/anna/Contratti',
  sourceToken: newSourceToken('Contratti più recenti', []),
});
const policy = folderSource({ id: 'k-1700000000001-def456', name: 'Policy', path: '/home/anna/Policy', sourceToken: '@Policy' });
const state = pageState({ orlume: [contratti, policy] });

const store = createDocumentStore();
const adapter = createRetrievalAdapter({ store, getState: () => state });
const router = createResponseRouter();

beforeAll(() => {
  const base = contratti.path;
  expect(store.indexSource(contratti, [
    { path: `${base}/Penale fornitura.md`, relativePath: 'Penale fornitura.md', name: 'Penale fornitura.md', text: `${PREMESSE}\r\n\r\n${ARTICOLO}  \r\n\r\n${PENALI}\r\n` },
    { path: `${base}/sub/Qualità dei servizi.txt`, relativePath: 'sub/Qualità dei servizi.txt', name: 'Qualità dei servizi.txt', text: QUALITA },
    { path: `${base}/vuoto.txt`, relativePath: 'vuoto.txt', name: 'vuoto.txt', text: '\n \n' },
    {
      path: `${base}/Ritardi.docx`, relativePath: 'Ritardi.docx', name: 'Ritardi.docx', text: RITARDI, documentId: DOCX_ID,
      originalPath: `${base}/Ritardi.docx`, cachedTextPath: '/cache/v1/x/content.txt', originalSha256: 'cd'.repeat(32), cacheHit: true,
    },
  ])).toEqual({ documentCount: 3, chunkCount: 3 });
  store.indexSource(policy, [
    { path: '/home/anna/Policy/p.txt', relativePath: 'p.txt', name: 'p.txt', text: 'La penale non si applica ai dipendenti.' },
  ]);
});

async function ask(text) {
  const context = buildChatContext({ messages: [] }, text, state);
  const results = await adapter.search(context, {});
  const decision = await router.prepare(context, results, {});
  return { context, results, decision };
}

function summary(results) {
  return results.map((result) => [result.snippet.docName, result.score]);
}

describe('a question naming one source', () => {
  test('ranks by the fixed weights; plurals and accents fold as expected', async () => {
    const { context, results, decision } = await ask('@Contratti_piu_recenti quale penale per ritardo?');
    expect(context.directives.cleanText).toBe('quale penale per ritardo?');
    // Penale fornitura: penale 2 + per 2 + ritardo 2 + "penale" in the name 1.5
    // (the plural "penali" does not count for "penale").
    // Ritardi.docx: penale 2 + "per" inside "superiore" 2 + ritardo twice 2.5
    // ("ritardi" is not "ritardo").
    // Qualità dei servizi: penale 2 + per 2 ("qualita" is not "quale").
    expect(summary(results)).toEqual([
      ['Penale fornitura.md', 7.5],
      ['Ritardi.docx', 6.5],
      ['Qualità dei servizi.txt', 4],
    ]);
    expect(results.every((result) => result.sourceId === contratti.id)).toBe(true);

    const [first, second, third] = results.map((result) => result.snippet);
    expect(first.text).toBe(`${PREMESSE}\n\n${ARTICOLO}\n\n${PENALI}`);
    // "penale" stands at 146 (129 of premises, a blank line, "Articolo 3. La "):
    // the window opens 120 units before it and runs to the end of the text.
    expect(first.highlight).toBe(`ano quanto segue in merito alla fornitura di servizi informatici presso la sede di Milano e le filiali.\n\n${ARTICOLO}\n\n${PENALI}`);
    expect(second.highlight).toBe(RITARDI);
    expect(third.highlight).toBe(QUALITA);

    expect(decision.decision).toBe('generate');
    expect(decision.trace).toEqual([
      { label: '[SCOPE]', value: '@Contratti_piu_recenti' },
      { label: '[RETRIEVAL]', value: '3 evidenza/e recuperata/e' },
      ...results,
      { label: '[ROUTING]', value: 'llama-server' },
    ]);
    expect(decision.citations.map((citation) => [citation.label, citation.highlight])).toEqual([
      ['Penale fornitura.md', first.highlight],
      ['Ritardi.docx', RITARDI],
      ['Qualità dei servizi.txt', QUALITA],
    ]);
    expect(decision.citation.docId).toBe(first.docId);
  });

  test('an accented question finds the unaccented fold and the DOCX opens from its citation', async () => {
    const { results } = await ask('@Contratti_piu_recenti qualità del controllo');
    // Qualità dei servizi: qualita 2 + controllo 2 ("controlli" does not count)
    // + "qualita" in the name 1.5. Penale fornitura: "del" 2.
    expect(summary(results)).toEqual([['Qualità dei servizi.txt', 5.5], ['Penale fornitura.md', 2]]);
    expect(results[0].snippet.highlight).toBe(QUALITA);

    const docx = await store.get(DOCX_ID);
    expect(docx).toMatchObject({ title: 'Ritardi.docx', relativePath: 'Ritardi.docx', cacheHit: true, originalStatus: 'present', meta: { fonte: 'Contratti più recenti', formato: 'Word (DOCX)' } });
  });
});

test('a comparison over two sources keeps ties in the order the sources are named', async () => {
  const { results, decision } = await ask('/confronta @Policy @Contratti_piu_recenti penale');
  // Whole query 8 + penale 2 for every document; the name bonus lifts Penale fornitura.
  expect(summary(results)).toEqual([
    ['Penale fornitura.md', 11.5],
    ['p.txt', 10],
    ['Qualità dei servizi.txt', 10],
    ['Ritardi.docx', 10],
  ]);
  expect(decision.decision).toBe('generate');
  expect(decision.trace.slice(0, 3)).toEqual([
    { label: '[PIPELINE]', value: 'Confronto analitico' },
    { label: '[SCOPE]', value: '@Policy, @Contratti_piu_recenti' },
    { label: '[RETRIEVAL]', value: '4 evidenza/e recuperata/e' },
  ]);
  expect(decision.citations).toHaveLength(4);
});

test('a switched-off source named explicitly answers the fixed refusal', async () => {
  const off = pageState({ orlume: [{ ...contratti, active: false }, policy] });
  const context = buildChatContext({ messages: [] }, '@Contratti_piu_recenti penale', off);
  const offAdapter = createRetrievalAdapter({ store, getState: () => off });
  const results = await offAdapter.search(context, {});
  expect(results).toEqual([]);
  expect((await router.prepare(context, results, {})).deterministicResponse)
    .toBe('Fonte richiesta non pronta o non disponibile: @Contratti_piu_recenti.');
});
