import { describe, expect, test } from 'vitest';
import {
  chunkText,
  createDocumentStore,
  documentIdFor,
  fnv1a32,
  foldText,
  formatLabel,
  normalizeText,
} from '../../src/core/document_store.js';
import { LONE_SURROGATE, folderSource } from './fixtures.js';

const letters = (n, from = 0) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + ((from + i) % 26))).join('');

// An independent reference over BigInt, so an overflow slip in the 32-bit
// arithmetic shows up.
function referenceFnv(text) {
  let hash = 2166136261n;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= BigInt(text.charCodeAt(i));
    hash = (hash * 16777619n) % 2n ** 32n;
  }
  return Number(hash);
}

describe('text functions', () => {
  test.each([
    ['riga uno  \r\nriga due\r\rfine', 'riga uno\nriga due\n\nfine'],
    ['  \t\n a \t\n\tb\t \r\n', 'a\n\tb'],
    ['\u00a0a\u00a0\nb', 'a\u00a0\nb'],
    [' \r\n \t ', ''],
  ])('normalizeText(%j)', (text, expected) => {
    expect(normalizeText(text)).toBe(expected);
  });

  test.each([
    ["Perché L'IVA?", 'perche l iva'],
    ['  Città — QUALITÀ 2024!  ', 'citta qualita 2024'],
    ['Straße_nº 5', 'stra e n 5'],
    ['ÅNGSTRÖM\tévènement', 'angstrom evenement'],
    ['***', ''],
  ])('foldText(%j)', (text, expected) => {
    expect(foldText(text)).toBe(expected);
  });

  test.each([
    ['a', 3826002220],
    ['', 2166136261],
    ['foobar', 0xbf9cf968],
  ])('fnv1a32(%j)', (text, expected) => {
    expect(fnv1a32(text)).toBe(expected);
  });

  test('fnv1a32 folds whole UTF-16 code units', () => {
    for (const text of ['€uro/relazione.md', 'città/😀.txt', 'x'.repeat(1000)]) {
      expect(fnv1a32(text)).toBe(referenceFnv(text));
    }
    expect(fnv1a32('a').toString(36)).toBe('1r9wi7g');
  });

  test.each([
    ['note.md', 'Markdown'], ['NOTE.MARKDOWN', 'Markdown'], ['Relazione.DocX', 'Word (DOCX)'],
    ['a.txt', 'TXT'], ['md', 'Markdown'], ['archivio.md.txt', 'TXT'],
  ])('formatLabel(%j)', (name, label) => {
    expect(formatLabel(name)).toBe(label);
  });
});

describe('chunkText', () => {
  test('three short paragraphs make one chunk', () => {
    expect(chunkText('Uno.\n\n\n  Due.  \n\nTre.')).toEqual(['Uno.\n\nDue.\n\nTre.']);
  });

  test('empty and white-space-only texts make no chunk', () => {
    expect(chunkText('')).toEqual([]);
    expect(chunkText(' \r\n\t\n ')).toEqual([]);
  });

  test('a paragraph of 1,801 gives windows 0..1799 and 1600..1800', () => {
    const paragraph = letters(1801);
    expect(chunkText(paragraph)).toEqual([paragraph.slice(0, 1800), paragraph.slice(1600)]);
  });

  test('a paragraph of 3,500 gives three windows and stops at its end', () => {
    const paragraph = letters(3500);
    expect(chunkText(paragraph)).toEqual([paragraph.slice(0, 1800), paragraph.slice(1600, 3400), paragraph.slice(3200)]);
  });

  test('a paragraph of exactly 3,400 stops after the window that reaches its end', () => {
    const paragraph = letters(3400);
    expect(chunkText(paragraph)).toEqual([paragraph.slice(0, 1800), paragraph.slice(1600, 3400)]);
  });

  test('two paragraphs of 1,000 carry the last 200 of the first into the second', () => {
    const first = letters(1000);
    const second = letters(1000, 5);
    expect(chunkText(`${first}\n\n${second}`)).toEqual([first, `${first.slice(800)}\n\n${second}`]);
  });

  test('a long paragraph flushes the buffer and carries nothing onward', () => {
    const short = 'Breve introduzione.';
    const long = letters(2000);
    const after = 'Chiusura.';
    expect(chunkText(`${short}\n\n${long}\n\n${after}`))
      .toEqual([short, long.slice(0, 1800), long.slice(1600), after]);
  });

  test('a carried chunk may reach 2,002 units', () => {
    const first = letters(1000);
    const second = letters(1800, 3);
    const chunks = chunkText(`${first}\n\n${second}`);
    expect(chunks[1]).toBe(`${first.slice(800)}\n\n${second}`);
    expect(chunks[1]).toHaveLength(2002);
  });

  test('window and carry cuts never split a surrogate pair', () => {
    // 1,599 letters then emoji: the window end at 1,800 and the start at
    // 1,600 both fall inside a pair.
    const paragraph = `${letters(1599)}${'😀'.repeat(300)}`;
    const windows = chunkText(paragraph);
    expect(windows.length).toBeGreaterThan(1);
    for (const window of windows) {
      expect(window).not.toMatch(LONE_SURROGATE);
      expect(window.length).toBeLessThanOrEqual(1800);
    }
    expect(windows.join('')).toContain('😀'.repeat(100));

    // 1,701 units whose last 200 would start inside a pair.
    const first = `${letters(800)}${'😀'.repeat(450)}x`;
    const carried = chunkText(`${first}\n\n${letters(900)}`);
    expect(carried[0]).toBe(first);
    expect(carried[1]).not.toMatch(LONE_SURROGATE);
    expect(carried[1].startsWith(`${'😀'.repeat(99)}x\n\n`)).toBe(true);
  });
});

const SOURCE = folderSource({ id: 'k-1', name: 'Contratti' });
const OTHER = folderSource({ id: 'k-2', name: 'Policy', sourceToken: '@Policy' });
const UUID_LOWER = 'doc-0f8fad5b-d9cb-469f-a165-70867728950e';
const UUID_UPPER = 'doc-0F8FAD5B-D9CB-469F-A165-70867728950E';

function textFile(relativePath, text) {
  const name = relativePath.split('/').pop();
  return { path: `/docs/contratti/${relativePath}`, relativePath, name, text };
}

function docxFile(name, documentId, text, extra = {}) {
  return {
    path: `/docs/contratti/${name}`, relativePath: name, name, text, documentId,
    cachedTextPath: `/cache/${name}.txt`, originalSha256: 'ab'.repeat(32), cacheHit: false, ...extra,
  };
}

describe('document ids', () => {
  test.each([
    [textFile('sub/a.txt', 'x'), `doc-k-1-${fnv1a32('sub/a.txt').toString(36)}`],
    [{ path: '/docs/contratti/b.md', relativePath: '', name: 'b.md', text: 'x' }, `doc-k-1-${fnv1a32('b.md').toString(36)}`],
    [docxFile('Relazione.docx', UUID_LOWER, 'x'), UUID_LOWER],
    [docxFile('RELAZIONE.DOCX', UUID_UPPER, 'x'), UUID_UPPER],
  ])('%#', (record, id) => {
    expect(documentIdFor(SOURCE, record)).toBe(id);
  });

  test.each([
    [undefined], [''], ['doc-1234'], [`${UUID_LOWER}x`], [UUID_LOWER.slice(4)], ['doc-0f8fad5b-d9cb-469f-a165-70867728950g'],
  ])('a DOCX with id %j has no persistent id', (documentId) => {
    expect(() => documentIdFor(SOURCE, docxFile('a.docx', documentId, 'x'))).toThrow('Documento DOCX senza ID persistente');
  });

  test('the same relative path in two sources gives two ids', () => {
    const record = textFile('note.txt', 'x');
    expect(documentIdFor(SOURCE, record)).not.toBe(documentIdFor(OTHER, record));
  });
});

describe('Document Store', () => {
  test('indexSource builds documents and chunks; empty files are dropped', async () => {
    const store = createDocumentStore();
    const result = store.indexSource(SOURCE, [
      textFile('a.md', 'Titolo\r\n\r\nCorpo del testo.  '),
      textFile('vuoto.txt', ' \n\t '),
      docxFile('Relazione.docx', UUID_LOWER, 'Penale  \r\nfinale', { originalStatus: 'missing', originalPath: '/old/Relazione.docx', cacheHit: true }),
    ]);
    expect(result).toEqual({ documentCount: 2, chunkCount: 2 });

    const [markdown, docx] = store.listBySource('k-1');
    expect(markdown).toEqual({
      id: `doc-k-1-${fnv1a32('a.md').toString(36)}`,
      sourceId: 'k-1', title: 'a.md', path: '/docs/contratti/a.md', relativePath: 'a.md',
      meta: { fonte: 'Contratti', formato: 'Markdown' }, fullText: 'Titolo\n\nCorpo del testo.',
    });
    expect(Object.keys(docx)).toEqual([
      'id', 'sourceId', 'title', 'path', 'originalPath', 'cachedTextPath', 'originalSha256',
      'cacheHit', 'originalStatus', 'relativePath', 'meta', 'fullText',
    ]);
    expect(docx).toMatchObject({ originalPath: '/old/Relazione.docx', cacheHit: true, originalStatus: 'missing', fullText: 'Penale\nfinale' });

    expect(store.getChunks(['k-1'])[1]).toEqual({
      docId: UUID_LOWER, chunkId: `${UUID_LOWER}-chunk-1`, docName: 'Relazione.docx', page: null,
      text: 'Penale\nfinale', sourceId: 'k-1', normalizedText: 'penale finale', normalizedDocName: 'relazione docx',
    });
    expect(await store.get(UUID_LOWER)).toBe(docx);
    expect(store.has(markdown.id)).toBe(true);
  });

  test('a DOCX record defaults its original path and status', () => {
    const store = createDocumentStore();
    store.indexSource(SOURCE, [docxFile('a.docx', UUID_LOWER, 'testo', { cacheHit: 'sì' })]);
    expect(store.listBySource('k-1')[0]).toMatchObject({
      originalPath: '/docs/contratti/a.docx', originalStatus: 'present', cacheHit: false, meta: { formato: 'Word (DOCX)' },
    });
  });

  test('chunks are numbered per document and kept in file order', () => {
    const store = createDocumentStore();
    store.indexSource(SOURCE, [textFile('a.txt', letters(1801)), textFile('b.txt', 'breve')]);
    const ids = store.getChunks(['k-1']).map((chunk) => chunk.chunkId.replace(/^doc-k-1-\w+-/, ''));
    expect(ids).toEqual(['chunk-1', 'chunk-2', 'chunk-1']);
  });

  test('a failing DOCX record keeps the previous index untouched', async () => {
    const store = createDocumentStore();
    store.indexSource(SOURCE, [textFile('a.txt', 'vecchio')]);
    const before = store.getChunks(['k-1']);
    expect(() => store.indexSource(SOURCE, [textFile('b.txt', 'nuovo'), docxFile('x.docx', undefined, 'y')]))
      .toThrow('Documento DOCX senza ID persistente');
    expect(store.getChunks(['k-1'])).toEqual(before);
    expect(store.listBySource('k-1').map((document) => document.title)).toEqual(['a.txt']);
  });

  test('re-indexing replaces, clearSource removes, getChunks joins in the order asked', () => {
    const store = createDocumentStore();
    store.indexSource(SOURCE, [textFile('a.txt', 'uno')]);
    store.indexSource(OTHER, [textFile('p.txt', 'due')]);
    store.indexSource(SOURCE, [textFile('b.txt', 'tre')]);
    expect(store.getChunks(['k-2', 'assente', 'k-1']).map((chunk) => chunk.text)).toEqual(['due', 'tre']);
    expect(store.has(`doc-k-1-${fnv1a32('a.txt').toString(36)}`)).toBe(false);
    store.clearSource('k-1');
    expect(store.getChunks(['k-1'])).toEqual([]);
    expect(store.listBySource('k-1')).toEqual([]);
    expect(store.listBySource('k-2')).toHaveLength(1);
  });

  test('the same id twice in one scan keeps only the later document and its chunks', () => {
    const store = createDocumentStore();
    const result = store.indexSource(SOURCE, [
      docxFile('a.docx', UUID_LOWER, 'prima versione'),
      textFile('m.txt', 'intermedio'),
      docxFile('b.docx', UUID_UPPER.toLowerCase(), 'seconda versione'),
    ]);
    expect(result).toEqual({ documentCount: 2, chunkCount: 2 });
    expect(store.getChunks(['k-1']).map((chunk) => [chunk.docName, chunk.text]))
      .toEqual([['m.txt', 'intermedio'], ['b.docx', 'seconda versione']]);
  });

  test('a document taken over by another source leaves no chunk behind in the first', async () => {
    const store = createDocumentStore();
    store.indexSource(SOURCE, [docxFile('a.docx', UUID_LOWER, 'testo di A'), textFile('n.txt', 'resta')]);
    store.indexSource(OTHER, [docxFile('a.docx', UUID_LOWER, 'testo di B')]);

    expect(store.getChunks(['k-1']).map((chunk) => chunk.text)).toEqual(['resta']);
    expect(store.listBySource('k-1').map((document) => document.title)).toEqual(['n.txt']);
    expect((await store.get(UUID_LOWER)).fullText).toBe('testo di B');

    store.clearSource('k-1');
    expect((await store.get(UUID_LOWER)).sourceId).toBe('k-2');
    expect(store.getChunks(['k-2'])).toHaveLength(1);
  });

  // The distinct words of a source's stored chunk texts and names.
  const liveWords = (store, sourceId) => new Set(store.getChunks([sourceId])
    .flatMap((chunk) => `${chunk.normalizedText} ${chunk.normalizedDocName}`.split(' '))).size;
  const SECOND_ID = 'doc-1f8fad5b-d9cb-469f-a165-70867728950e';
  const taken = (...ids) => (store) => store.indexSource(OTHER, ids.map((id, n) => docxFile(`${n}.docx`, id, 'altro')));

  test.each([
    ['re-indexed with other files', (store) => store.indexSource(SOURCE, [textFile('b.txt', 'tre quattro')]), 'pruned'],
    ['cleared', (store) => store.clearSource('k-1'), 'gone'],
    // Below a quarter of its chunks the dead ones only leave the answers.
    ['left by one document of five', taken(UUID_LOWER), 'kept'],
    ['left by two documents of five', taken(UUID_LOWER, SECOND_ID), 'pruned'],
  ])('the term index of a source %s forgets the words that left', (_name, change, expected) => {
    const store = createDocumentStore();
    store.indexSource(SOURCE, [
      docxFile('x.docx', UUID_LOWER, 'alfa'), docxFile('y.docx', SECOND_ID, 'beta'),
      textFile('uno.txt', 'gamma'), textFile('due.txt', 'delta'), textFile('tre.txt', 'epsilon'),
    ]);
    change(store);
    const stats = store.termIndex.stats('k-1');
    if (expected === 'gone') {
      expect(stats).toBeNull();
      return;
    }
    expect(stats.chunks).toBe(store.getChunks(['k-1']).length);
    if (expected === 'pruned') expect(stats.words).toBe(liveWords(store, 'k-1'));
    else expect(stats.words).toBeGreaterThan(liveWords(store, 'k-1'));
  });

  test.each([
    ['mock', { id: 'doc-contract-2023' }],
    ['llama', null],
  ])('in mode %s get of the demo id answers %j', async (mode, expected) => {
    const demo = { id: 'doc-contract-2023', title: 'Demo' };
    const store = createDocumentStore({ getMode: () => mode, getDemoDocument: (id) => (id === demo.id ? demo : null) });
    expect(await store.get('doc-contract-2023')).toEqual(expected === null ? null : demo);
    expect(store.has('doc-contract-2023')).toBe(expected !== null);
    expect(await store.get('doc-altro')).toBeNull();
  });
});

// The folding as a chain of whole-text steps, to hold the one-pass version to.
function referenceFold(text) {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase()
    .replace(/[^a-z0-9]+/g, ' ').replace(/\s+/g, ' ').trim();
}

test('foldText equals the step-by-step folding for every character', () => {
  const characters = [];
  for (let code = 0; code <= 0x2ffff; code += 1) {
    if (code >= 0xd800 && code <= 0xdfff) continue;
    characters.push(String.fromCodePoint(code));
  }
  // Each character between letters, so a mark, a capital or a separator
  // shows in the word it touches; plus lone surrogates.
  const samples = characters.map((character) => `a${character}b ${character}Z`);
  samples.push('x\ud800y', 'x\udc00y', 'İSTANBUL ǅ ﬁ Ⅻ K Å ẞ');
  for (let i = 0; i < samples.length; i += 1000) {
    const block = samples.slice(i, i + 1000);
    expect(block.map((sample) => foldText(sample))).toEqual(block.map(referenceFold));
  }
});

test('foldText of a text longer than its reusable buffer', () => {
  const long = 'Àb '.repeat(40000);
  expect(foldText(long)).toBe(Array(40000).fill('ab').join(' '));
  expect(foldText('Ça va')).toBe('ca va');
});
