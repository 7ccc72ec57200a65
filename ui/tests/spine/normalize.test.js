import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  conversationLoadDrops,
  normalizeCitation,
  normalizeCitations,
  normalizeContextMeta,
  normalizeConversation,
  normalizeFolderSource,
  normalizeMessage,
  normalizeTraceEntry,
} from '../../src/state/normalize.js';

const NOW = 1_700_000_000_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const snippetOut = (over = {}) => ({ docId: '', chunkId: '', docName: '', page: null, text: '', highlight: '', ...over });
const citeOut = (over = {}) => ({ label: '', docName: '', docId: '', chunkId: '', page: null, highlight: '', ...over });

describe('normalizeConversation', () => {
  test.each([
    ['not an object', 'x', undefined],
    ['a list', [], undefined],
    ['null', null, undefined],
    [
      'numeric-string updatedAt, no messages, blank title',
      { id: 'chat-1', title: '   ', preview: '', updatedAt: '1700', extra: 1 },
      { id: 'chat-1', title: 'Nuova conversazione', preview: '', updatedAt: NOW, messages: [] },
    ],
    [
      'title trimmed, preview derived from last non-blank message, system message dropped',
      {
        id: 'c',
        title: '  Contratti ',
        updatedAt: 5,
        messages: [
          { role: 'user', text: '  prima domanda  ', timestamp: 1 },
          { role: 'system', text: 'ignored' },
          { role: 'assistant', text: '   ', timestamp: 2 },
        ],
      },
      {
        id: 'c',
        title: 'Contratti',
        preview: 'prima domanda',
        updatedAt: 5,
        messages: [
          { role: 'user', text: '  prima domanda  ', timestamp: 1 },
          {
            role: 'assistant', text: '   ', timestamp: 2, status: 'complete', trace: [], citations: [], citation: null, contextMeta: null,
          },
        ],
      },
    ],
    [
      'messages not a list',
      { id: 'c', title: 't', preview: 'p', updatedAt: 1, messages: { role: 'user' } },
      { id: 'c', title: 't', preview: 'p', updatedAt: 1, messages: [] },
    ],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeConversation(stored)).toEqual(expected);
  });

  test('a missing or empty id gets a fresh "chat" id', () => {
    expect(normalizeConversation({ id: '' }).id).toMatch(/^chat-1700000000000-[0-9a-z]{1,6}$/);
    expect(normalizeConversation({}).id).toMatch(/^chat-/);
  });

  test('the derived preview is cut to 100 code units without splitting a surrogate pair', () => {
    const text = `${'a'.repeat(99)}😀tail`;
    const out = normalizeConversation({ id: 'c', messages: [{ role: 'user', text }] });
    expect(out.preview).toBe('a'.repeat(99));
    const plain = normalizeConversation({ id: 'c', messages: [{ role: 'user', text: 'b'.repeat(150) }] });
    expect(plain.preview).toHaveLength(100);
  });
});

describe('normalizeMessage', () => {
  test.each([
    ['role system', { role: 'system', text: 'x' }, undefined],
    ['not an object', 42, undefined],
    [
      'user keeps runtimeText and drops assistant keys',
      { role: 'user', text: 'ciao', timestamp: 3, runtimeText: 'ciao', status: 'error', trace: [{ label: 'a' }], citations: ['x'] },
      { role: 'user', text: 'ciao', timestamp: 3, runtimeText: 'ciao' },
    ],
    [
      'user with non-text text and runtimeText',
      { role: 'user', text: 7, timestamp: Infinity, runtimeText: 5 },
      { role: 'user', text: '', timestamp: NOW },
    ],
    [
      'assistant drops runtimeText, bad status becomes complete',
      { role: 'assistant', text: 'ok', timestamp: 1, runtimeText: 'x', status: 'weird' },
      { role: 'assistant', text: 'ok', timestamp: 1, status: 'complete', trace: [], citations: [], citation: null, contextMeta: null },
    ],
    [
      'legacy citation object becomes the one citation',
      { role: 'assistant', text: '', timestamp: 1, status: 'cancelled', citation: { label: 'L', docId: 'd1', page: 2 } },
      {
        role: 'assistant', text: '', timestamp: 1, status: 'cancelled', trace: [],
        citations: [citeOut({ label: 'L', docId: 'd1', page: 2 })],
        citation: citeOut({ label: 'L', docId: 'd1', page: 2 }),
        contextMeta: null,
      },
    ],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeMessage(stored)).toEqual(expected);
  });
});

// A stored record already in the normalised form is taken as it is; one
// differing from it in any way must come out as the copy made of it would,
// key order included (it decides the stored text).
describe('a stored record taken as it is', () => {
  const reversed = (record) => Object.fromEntries(Object.entries(record).reverse());
  const answer = (over = {}) => ({
    role: 'assistant',
    text: 'È il 10 %.',
    timestamp: 2,
    status: 'complete',
    trace: [{ label: '[RETRIEVAL]', value: '1' }, { snippet: snippetOut({ docId: 'd', page: 3, text: 'Penale' }) }],
    citations: [],
    citation: null,
    contextMeta: { policy: 'strict', historyCount: 2, sourceIds: ['@Contratti'] },
    ...over,
  });
  const question = (over = {}) => ({ role: 'user', text: 'Qual è la penale?', timestamp: 1, ...over });

  test('a conversation of messages in the normalised form is the stored one itself', () => {
    const messages = [question({ runtimeText: 'Qual è la penale?' }), question(), answer(), answer({ contextMeta: null, trace: [] })];
    const conversation = { id: 'c', title: 'T', preview: 'p', updatedAt: 3, messages };
    const out = normalizeConversation(conversation);
    expect(out).toBe(conversation);
    expect(out.messages).toBe(messages);
  });

  test.each([
    ['keys in another order', { text: 'x', role: 'user', timestamp: 1 }],
    ['a key no message keeps', question({ allegati: [] })],
    ['the question as sent, not a text', question({ runtimeText: 7 })],
    ['a time as a text', question({ timestamp: '1' })],
    ['a state no answer has', answer({ status: 'fatto' })],
    ['a trace entry with a key more', answer({ trace: [{ sourceId: 'k', snippet: snippetOut() }] })],
    ['a snippet key more', answer({ trace: [{ snippet: { ...snippetOut(), riga: 1 } }] })],
    ['a snippet page as a text', answer({ trace: [{ snippet: snippetOut({ page: '3' }) }] })],
    ['a label entry without its value', answer({ trace: [{ label: '[ROUTING]' }] })],
    ['a single citation beside no list', answer({ citation: citeOut({ docId: 'd' }) })],
    ['a list of citations', answer({ citations: [citeOut({ docId: 'd' })], citation: citeOut({ docId: 'd' }) })],
    ['a context count with a fraction', answer({ contextMeta: { policy: 'strict', historyCount: 2.5, sourceIds: [] } })],
    ['a negative context count', answer({ contextMeta: { policy: 'strict', historyCount: -1, sourceIds: [] } })],
    ['a context source that is no token', answer({ contextMeta: { policy: 'strict', historyCount: 1, sourceIds: ['x'] } })],
    ['a context policy no context has', answer({ contextMeta: { policy: 'altro', historyCount: 1, sourceIds: [] } })],
  ])('a message with %s comes out as its copy', (_name, stored) => {
    const copy = normalizeMessage(reversed(stored));
    const out = normalizeMessage(stored);
    expect(out).not.toBe(stored);
    expect(JSON.stringify(out)).toBe(JSON.stringify(copy));
    if (out.citations?.length) expect(out.citation).toBe(out.citations[0]);
  });

  test.each([
    ['a title with blanks around it', { id: 'c', title: ' T ', preview: 'p', updatedAt: 3, messages: [] }],
    ['no preview', { id: 'c', title: 'T', updatedAt: 3, messages: [question()] }],
    ['a key more', { id: 'c', title: 'T', preview: 'p', updatedAt: 3, messages: [], cartella: 'x' }],
    ['a message not in the normalised form', { id: 'c', title: 'T', preview: 'p', updatedAt: 3, messages: [question({ runtimeText: 1 })] }],
    ['a message no role keeps', { id: 'c', title: 'T', preview: 'p', updatedAt: 3, messages: [{ role: 'system', text: 'x' }] }],
    ['no message in a place of the list', { id: 'c', title: 'T', preview: 'p', updatedAt: 3, messages: [undefined, question()] }],
    ['a hole in the list', { id: 'c', title: 'T', preview: 'p', updatedAt: 3, messages: [question(), , answer()] }],
  ])('a conversation with %s comes out as its copy', (_name, stored) => {
    const copy = normalizeConversation(reversed(stored));
    const out = normalizeConversation(stored);
    expect(out).not.toBe(stored);
    expect(JSON.stringify(out)).toBe(JSON.stringify(copy));
  });
});

describe('normalizeTraceEntry', () => {
  test.each([
    ['not an object', 'x', undefined],
    ['null', null, undefined],
    ['label entry with non-text value', { label: 'Fonte', value: 3, score: 1 }, { label: 'Fonte', value: '' }],
    ['empty object', {}, { label: '', value: '' }],
    [
      'snippet entry keeps only the snippet',
      { sourceId: 's', score: 0.5, snippet: { docId: 'd', chunkId: 'c', docName: 'N', page: '3', text: 't', highlight: 7, x: 1 } },
      { snippet: snippetOut({ docId: 'd', chunkId: 'c', docName: 'N', text: 't' }) },
    ],
    ['snippet that is a list is not a snippet', { snippet: [], label: 'L' }, { label: 'L', value: '' }],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeTraceEntry(stored)).toEqual(expected);
  });

  test('snippet keys come in the stored order docId, chunkId, docName, page, text, highlight', () => {
    const out = normalizeTraceEntry({ snippet: { highlight: 'h', text: 't', page: 1, docName: 'n', chunkId: 'c', docId: 'd' } });
    expect(Object.keys(out.snippet)).toEqual(['docId', 'chunkId', 'docName', 'page', 'text', 'highlight']);
  });
});

describe('normalizeCitation / normalizeCitations', () => {
  test.each([
    ['empty text', '', undefined],
    ['text', 'Contratto A', 'Contratto A'],
    ['number', 5, undefined],
    ['object', { docId: 'd', label: 1, page: NaN, extra: true }, citeOut({ docId: 'd' })],
  ])('citation: %s', (_name, stored, expected) => {
    expect(normalizeCitation(stored)).toEqual(expected);
  });

  test.each([
    ['missing both', undefined, undefined, []],
    ['empty list falls back to legacy value', [], 'Fonte A', ['Fonte A']],
    ['not a list falls back to legacy value', 'x', { docId: 'd' }, [citeOut({ docId: 'd' })]],
    [
      'same docId keeps the first',
      [{ docId: 'd', label: 'uno' }, { docId: 'd', label: 'due' }],
      undefined,
      [citeOut({ docId: 'd', label: 'uno' })],
    ],
    ['equal text citations keep the first', ['A', 'B', 'A', '', 7], undefined, ['A', 'B']],
    [
      'no docId: label|chunkId|highlight decides',
      [{ label: 'L', chunkId: 'c1' }, { label: 'L', chunkId: 'c1' }, { label: 'L', chunkId: 'c2' }],
      undefined,
      [citeOut({ label: 'L', chunkId: 'c1' }), citeOut({ label: 'L', chunkId: 'c2' })],
    ],
    ['text and doc with same words are different', ['d'], undefined, ['d']],
  ])('citations: %s', (_name, citations, citation, expected) => {
    expect(normalizeCitations(citations, citation)).toEqual(expected);
  });
});

describe('normalizeContextMeta', () => {
  test.each([
    ['missing', undefined, null],
    ['list', [], null],
    ['rounded down', { policy: 'strict', historyCount: 3.7, sourceIds: [] }, { policy: 'strict', historyCount: 3, sourceIds: [] }],
    ['raised to 0', { policy: 'STRICT', historyCount: -2 }, { policy: 'standard', historyCount: 0, sourceIds: [] }],
    ['non-number count', { historyCount: '2' }, { policy: 'standard', historyCount: 0, sourceIds: [] }],
    [
      'only @word ids survive',
      { sourceIds: ['@Contratti', 'Contratti', '@È', '@a b', 5] },
      { policy: 'standard', historyCount: 0, sourceIds: ['@Contratti'] },
    ],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeContextMeta(stored)).toEqual(expected);
  });
});

describe('normalizeFolderSource', () => {
  const full = {
    id: 'k-9', name: 'Contratti', path: '/srv/contratti', scope: 'flat', status: 'indexing', files: 12,
    active: true, updatedAt: 10, lastIndexedAt: 11, errorCode: 'INDEXING_ERROR', sourceToken: '@Contratti',
  };

  test.each([
    ['not an object', 'k-1', undefined],
    ['a complete record survives (indexing kept)', { ...full, extra: 1 }, full],
    [
      'defaults for every bad value',
      { id: 'k-2', name: '  ', path: 4, scope: 'deep', status: 'done', files: '3', active: 0, updatedAt: null, lastIndexedAt: '1', errorCode: 9, sourceToken: '@ ' },
      {
        id: 'k-2', name: 'Fonte locale', path: '', scope: 'recursive', status: 'ready', files: 0, active: true,
        updatedAt: NOW, lastIndexedAt: null, errorCode: null, sourceToken: '@Fonte_locale',
      },
    ],
    [
      'missing active means active; token rebuilt from the trimmed name',
      { id: 'k-3', name: ' Contratti più recenti 2024 ', active: undefined, sourceToken: 'Contratti' },
      {
        id: 'k-3', name: 'Contratti più recenti 2024', path: '', scope: 'recursive', status: 'ready', files: 0, active: true,
        updatedAt: NOW, lastIndexedAt: null, errorCode: null, sourceToken: '@Contratti_piu_recenti_2024',
      },
    ],
    ['active false stays false', { id: 'k-4', active: false }, expect.objectContaining({ active: false })],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeFolderSource(stored)).toEqual(expected);
  });

  test('key order is the stored order', () => {
    expect(Object.keys(normalizeFolderSource({}))).toEqual([
      'id', 'name', 'path', 'scope', 'status', 'files', 'active', 'updatedAt', 'lastIndexedAt', 'errorCode', 'sourceToken',
    ]);
    expect(normalizeFolderSource({}).id).toMatch(/^k-/);
  });
});

// A finite number beyond the range a Date holds (±8.64e15 ms) is no time: the
// date formatters refuse it, so it is repaired like any other invalid time.
describe('times outside the range of a date', () => {
  const LIMIT = 8.64e15;
  test.each([
    ['far in the future', 1e300, NOW],
    ['far in the past', -1e300, NOW],
    ['just past the last date', LIMIT + 1, NOW],
    ['the last date itself', LIMIT, LIMIT],
    ['the first date itself', -LIMIT, -LIMIT],
  ])('%s', (_name, time, expected) => {
    const conversation = normalizeConversation({
      id: 'c', title: 't', preview: '', updatedAt: time, messages: [{ role: 'user', text: 'q', timestamp: time }],
    });
    expect(conversation.updatedAt).toBe(expected);
    expect(conversation.messages[0].timestamp).toBe(expected);
    const source = normalizeFolderSource({ id: 'k', name: 'n', updatedAt: time, lastIndexedAt: time });
    expect(source.updatedAt).toBe(expected);
    expect(source.lastIndexedAt).toBe(expected === NOW ? null : expected);
  });
});

// Whatever the load would drop or change of a stored message is a loss; the
// reshaping the page's own messages go through on every load is not.
describe('what a load would drop from a stored message', () => {
  const question = { role: 'user', text: 'Qual è la penale?', runtimeText: 'Qual è la penale?', timestamp: 1 };
  const answer = {
    role: 'assistant',
    text: 'È il 10 %.',
    trace: [
      { label: '[RETRIEVAL]', value: '1 evidenza/e recuperata/e' },
      { sourceId: 'k-1', score: 4.5, snippet: { docId: 'd', chunkId: 'd#1', docName: 'Contratto', page: null, text: 'Penale del 10 %', highlight: '10 %' } },
      { label: '[ROUTING]', value: 'llama-server' },
    ],
    citation: { label: 'Contratto', docName: 'Contratto', docId: 'd', chunkId: 'd#1', page: null, highlight: '10 %' },
    citations: [{ label: 'Contratto', docName: 'Contratto', docId: 'd', chunkId: 'd#1', page: null, highlight: '10 %' }],
    contextMeta: { policy: 'strict', historyCount: 2, sourceIds: ['@Contratti'] },
    timestamp: 2,
    status: 'complete',
  };
  const drops = (...messages) => {
    const stored = { id: 'c', title: 'T', preview: '', updatedAt: 1, messages };
    return conversationLoadDrops(stored, normalizeConversation(stored));
  };

  test.each([
    ['a question and an answer as the page writes them', [question, answer]],
    ['an answer of an earlier build with only the single citation', [{ ...answer, citations: undefined }]],
    ['an empty list of citations beside the single one', [{ ...answer, citations: [] }]],
    ['no time, no status, no trace, no context', [{ role: 'assistant', text: 'ok' }, { role: 'user', text: 'q' }]],
    ['values that are null', [{ ...answer, contextMeta: null, citation: null, trace: null }]],
    ['a conversation without messages', []],
  ])('nothing is lost: %s', (_name, messages) => {
    expect(drops(...messages)).toBe(false);
  });

  test.each([
    ['the words under "content"', { role: 'user', content: 'Le parole della domanda', timestamp: 1 }],
    ['the words as a list of parts', { role: 'assistant', text: [{ type: 'text', text: 'Prima parte' }, 'seconda'], timestamp: 2 }],
    ['the words as an object', { role: 'assistant', text: { value: 'Le parole della risposta' }, timestamp: 2 }],
    ['a key no message keeps', { ...question, allegati: ['contratto.docx'] }],
    ['a key of the other role', { ...question, status: 'complete' }],
    ['the question as sent, on an answer', { ...answer, runtimeText: 'domanda' }],
    ['the question as sent, not a text', { ...question, runtimeText: 7 }],
    ['a time written as a date text', { ...question, timestamp: '2024-05-01T10:00:00Z' }],
    ['a time no date holds', { ...question, timestamp: 1e300 }],
    ['a state no answer has', { ...answer, status: 'fatto' }],
    ['a trace that is no list', { ...answer, trace: { label: '[ROUTING]', value: 'llama-server' } }],
    ['a trace entry with words under another key', { ...answer, trace: [{ testo: 'Nota importante' }] }],
    ['a trace entry that is a text', { ...answer, trace: ['Nota importante'] }],
    ['a label entry whose value is no text', { ...answer, trace: [{ label: '[TEMPO]', value: 12 }] }],
    ['a snippet with a key no snippet keeps', { ...answer, trace: [{ snippet: { docId: 'd', riga: 4 } }] }],
    ['a snippet whose text is no text', { ...answer, trace: [{ snippet: { docId: 'd', text: ['a', 'b'] } }] }],
    ['a citation with a key no citation keeps', { ...answer, citations: [{ ...answer.citations[0], nota: 'x' }] }],
    ['two citations of one document', { ...answer, citations: [answer.citations[0], { ...answer.citations[0], label: 'Altro' }] }],
    ['a citation that is a number', { ...answer, citations: [answer.citations[0], 5] }],
    ['a single citation other than the first of the list', { ...answer, citation: { ...answer.citation, label: 'Altra' } }],
    ['a context that is a text', { ...answer, contextMeta: 'standard' }],
    ['a context count with a fraction', { ...answer, contextMeta: { ...answer.contextMeta, historyCount: 2.5 } }],
    ['a context source that is no source token', { ...answer, contextMeta: { ...answer.contextMeta, sourceIds: ['Contratti'] } }],
    ['a context key no context keeps', { ...answer, contextMeta: { ...answer.contextMeta, modello: 'qwen' } }],
  ])('a loss: %s', (_name, message) => {
    expect(drops(question, message)).toBe(true);
  });
});

// One level up: whatever the load would drop or replace of a stored
// conversation is a loss too; what this app's builds have written is not.
describe('what a load would drop from a stored conversation', () => {
  const question = { role: 'user', text: 'Qual è la penale?', runtimeText: 'Qual è la penale?', timestamp: 1 };
  // An answer with its keys in the order the page writes them, not the normalised one.
  const answer = {
    role: 'assistant', text: 'È il 10 %.', trace: [{ label: '[ROUTING]', value: 'llama-server' }], citation: null,
    citations: [], contextMeta: { policy: 'standard', historyCount: 0, sourceIds: [] }, timestamp: 2, status: 'complete',
  };
  const written = { id: 'chat-1', title: 'Qual è la penale?', preview: 'È il 10 %.', updatedAt: 2, messages: [question, answer] };
  const drops = (stored) => conversationLoadDrops(stored, normalizeConversation(stored));

  test.each([
    ['a new conversation as the page makes it', { id: 'chat-2', title: 'Nuova conversazione', preview: '', updatedAt: NOW, messages: [] }],
    ['a question and its answer as the page writes them', written],
    ['keys in another order', { messages: written.messages, updatedAt: 2, preview: '', title: 'T', id: 'c' }],
    ['no preview, no time, no id, no messages', { title: 'T' }],
    ['values that are null', { id: null, title: null, preview: null, updatedAt: null, messages: [question] }],
  ])('nothing is lost: %s', (_name, stored) => {
    expect(drops(stored)).toBe(false);
  });

  const words = [{ role: 'user', text: 'Le parole della domanda', timestamp: 1 }];
  test.each([
    ['the messages under "msgs"', { id: 'c', title: 'T', preview: '', updatedAt: 1, msgs: words }],
    ['the messages under "msgs" beside an empty list', { ...written, messages: [], msgs: words }],
    ['a key no conversation keeps', { ...written, etichette: ['lavoro'] }],
    ['a flag no conversation keeps', { ...written, pinned: false }],
    ['an id that is a number', { ...written, id: 7 }],
    ['a title that is no text', { ...written, title: { it: 'Contratti' } }],
    ['a preview that is no text', { ...written, preview: ['Prima riga'] }],
    ['a time written as a date text', { ...written, updatedAt: '2024-05-01T10:00:00Z' }],
    ['a time no date holds', { ...written, updatedAt: 1e300 }],
  ])('a loss: %s', (_name, stored) => {
    expect(drops(stored)).toBe(true);
  });
});
