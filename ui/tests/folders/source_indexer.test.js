import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { join } from 'node:path';
import { renameSync, rmSync } from 'node:fs';
import { createDocumentStore } from '../../src/core/document_store.js';
import { scanFolder } from '../../src/folder_scan.js';
import {
  DOCX_IMPORT_INCOMPLETE,
  RECOVERED_BAD_CACHE,
  RECOVERED_BAD_PATH,
  RECOVERED_DUPLICATE_ID,
  RECOVERED_NOT_SCANNED,
  RECOVERED_OUTSIDE,
  RECOVERED_WRONG_SOURCE,
  createSourceIndexer,
  foldPath,
  mergeRecoveredDocx,
} from '../../src/core/source_indexer.js';
import { folderSource } from '../core/fixtures.js';
import { docxIdFor, nodeBindings, removeFolder, tempFolder, writeTree } from './node_bindings.js';

const SOURCE = folderSource({ path: '/docs/contratti' });
const ID_A = 'doc-aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';
const ID_B = 'doc-bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';

function record(overrides = {}) {
  return {
    schemaVersion: 1,
    documentId: ID_B,
    sourceId: SOURCE.id,
    originalPath: '/docs/contratti/vecchio.docx',
    cachedTextPath: '/cache/b.txt',
    originalSha256: 'b'.repeat(64),
    text: 'testo in cache',
    cacheError: null,
    originalStatus: 'missing',
    ...overrides,
  };
}

const SCANNED_DOCX = {
  path: '/docs/contratti/nuovo.docx',
  relativePath: 'nuovo.docx',
  name: 'nuovo.docx',
  text: 'nuovo',
  documentId: ID_A,
  originalPath: '/docs/contratti/nuovo.docx',
  originalSha256: 'a'.repeat(64),
};

describe('merge of recovered DOCX', () => {
  test.each([
    ['a deleted DOCX is indexed from its cache', {}, {}, 'added'],
    ['a DOCX of a subfolder', {}, { originalPath: '/docs/contratti/sub/vecchio.docx' }, 'added'],
    ['a subfolder DOCX of a flat source', { scope: 'flat' }, { originalPath: '/docs/contratti/sub/vecchio.docx' }, 'skipped'],
    ['a record the scan met by path', {}, { originalPath: SCANNED_DOCX.path }, 'skipped'],
    ['a record the scan met by id', {}, { documentId: ID_A }, 'skipped'],
    ['a renamed DOCX (same digest under a new path)', {}, { originalSha256: 'a'.repeat(64) }, 'skipped'],
    ['backslashes and a trailing separator are folded', { path: '\\docs\\contratti\\' }, { originalPath: '\\docs\\contratti\\vecchio.docx' }, 'added'],
    ['a record of another source', {}, { sourceId: 'k-2' }, RECOVERED_WRONG_SOURCE],
    ['a record outside the folder', {}, { originalPath: '/docs/altro/vecchio.docx' }, RECOVERED_OUTSIDE],
    ['a record of a folder that merely starts like it', {}, { originalPath: '/docs/contratti2/x.docx' }, RECOVERED_OUTSIDE],
    ['a record that is the folder itself', {}, { originalPath: '/docs/contratti/' }, RECOVERED_OUTSIDE],
    ['a record with a parent component', {}, { originalPath: '/docs/contratti/../x.docx' }, RECOVERED_BAD_PATH],
    ['a record with an empty component', {}, { originalPath: '/docs/contratti//x.docx' }, RECOVERED_BAD_PATH],
    ['a DOCX still there but not met by the scan', {}, { originalStatus: 'present' }, RECOVERED_NOT_SCANNED],
    ['a DOCX that cannot be examined', {}, { originalStatus: 'unavailable' }, RECOVERED_NOT_SCANNED],
    ['a cache that could not be read', {}, { text: null, cacheError: 'Cache corrotta' }, RECOVERED_BAD_CACHE],
    ['a blank cached text', {}, { text: '  \n' }, RECOVERED_BAD_CACHE],
  ])('%s', (_label, sourceChanges, recordChanges, outcome) => {
    const source = { ...SOURCE, ...sourceChanges };
    const merge = () => mergeRecoveredDocx(source, [SCANNED_DOCX], [record(recordChanges)]);
    if (outcome === 'added' || outcome === 'skipped') {
      const merged = merge();
      expect(merged[0]).toBe(SCANNED_DOCX);
      expect(merged.length).toBe(outcome === 'added' ? 2 : 1);
      return;
    }
    expect(merge).toThrow(outcome);
  });

  test('a recovered document keeps its id and path and takes its name from the path', () => {
    const merged = mergeRecoveredDocx(SOURCE, [], [record({ originalPath: '/docs/contratti/a/b/Vecchio.DOCX' })]);
    expect(merged).toEqual([{
      path: '/docs/contratti/a/b/Vecchio.DOCX',
      relativePath: 'a/b/Vecchio.DOCX',
      name: 'Vecchio.DOCX',
      text: 'testo in cache',
      documentId: ID_B,
      originalPath: '/docs/contratti/a/b/Vecchio.DOCX',
      cachedTextPath: '/cache/b.txt',
      originalSha256: 'b'.repeat(64),
      originalStatus: 'missing',
      cacheHit: true,
    }]);
  });

  test('two records with one id fail the merge', () => {
    const twice = [record(), record({ originalPath: '/docs/contratti/altro.docx', originalSha256: 'c'.repeat(64) })];
    expect(() => mergeRecoveredDocx(SOURCE, [], twice)).toThrow(RECOVERED_DUPLICATE_ID);
  });

  test('a source at the file-system root', () => {
    const merged = mergeRecoveredDocx({ ...SOURCE, path: '/' }, [], [record({ originalPath: '/x.docx' })]);
    expect(merged.map((f) => f.relativePath)).toEqual(['x.docx']);
    expect(foldPath('')).toBe('/');
  });
});

describe('indexing a real folder', () => {
  let root;
  let store;
  let recovered;
  let bindings;
  let indexer;
  let source;

  beforeEach(() => {
    root = tempFolder();
    store = createDocumentStore();
    recovered = [];
    bindings = nodeBindings();
    source = folderSource({ path: root });
    indexer = createSourceIndexer({
      readFiles: async (path, options) => {
        const files = [];
        const errors = [];
        await scanFolder(bindings, path, { ...options, files, errors });
        return { files, errors };
      },
      recover: async () => {
        if (recovered instanceof Error) throw recovered;
        return recovered;
      },
      store,
    });
  });
  afterEach(() => removeFolder(root));

  const titles = () => store.listBySource(source.id).map((d) => d.title).sort();

  test('indexes text, Markdown and DOCX; unreadable text files are reported, not fatal', async () => {
    writeTree(root, { 'a.txt': 'alfa', 'b.md': '# beta', 'c.docx': 'gamma', 'vuoto.txt': '  \n', 'rotto.txt': 'x' });
    bindings = nodeBindings({ failRead: new Set(['rotto.txt']) });
    const result = await indexer.index(source);
    expect(result).toMatchObject({ fileCount: 3, chunkCount: 3 });
    expect(result.readErrors.map((e) => e.name)).toEqual(['rotto.txt']);
    expect(titles()).toEqual(['a.txt', 'b.md', 'c.docx']);
  });

  test.each([
    ['a DOCX that fails to import', () => {
      bindings = nodeBindings({ failImport: new Set(['c.docx']) });
    }, DOCX_IMPORT_INCOMPLETE],
    ['a recovery rule that fails', () => {
      recovered = [{ ...record(), originalPath: join(root, 'vecchio.docx'), originalStatus: 'present' }];
    }, RECOVERED_NOT_SCANNED],
    ['a folder that is gone', () => removeFolder(root), 'ENOENT'],
    ['a recovery that fails', () => {
      recovered = new Error('Lettura registro interrotta: job panicked');
    }, 'Lettura registro interrotta'],
  ])('%s keeps the previous index', async (_label, breakIt, message) => {
    writeTree(root, { 'a.txt': 'alfa', 'c.docx': 'gamma' });
    await indexer.index(source);
    writeTree(root, { 'nuovo.txt': 'nuovo' });
    breakIt();
    await expect(indexer.index(source)).rejects.toThrow(message);
    expect(titles()).toEqual(['a.txt', 'c.docx']);
  });

  test('the DOCX failure names every failing file', async () => {
    writeTree(root, { 'a.docx': 'uno', 'b.docx': 'due' });
    bindings = nodeBindings({ failImport: new Set(['a.docx', 'b.docx']) });
    const failure = await indexer.index(source).catch((error) => error);
    expect(failure.message).toBe(`${DOCX_IMPORT_INCOMPLETE} (a.docx: DOCX non valido: a.docx; b.docx: DOCX non valido: b.docx)`);
    expect(failure.files.map((f) => f.name)).toEqual(['a.docx', 'b.docx']);
  });

  // The registry's answer after the scan, as the native recovery gives it:
  // every earlier import of the source, with the original's status now.
  function registryAfter(imported) {
    return imported.map(([path, text, sha]) => record({
      documentId: docxIdFor(path), originalPath: path, text, originalSha256: sha, originalStatus: 'missing',
    }));
  }

  test('a deleted DOCX stays indexed under its id; a renamed one is indexed once under its new path', async () => {
    writeTree(root, { 'tolto.docx': 'testo tolto', 'spostato.docx': 'testo spostato' });
    await indexer.index(source);
    const before = store.listBySource(source.id).map((d) => [d.title, d.id]);
    const sha = Object.fromEntries(store.listBySource(source.id).map((d) => [d.title, d.originalSha256]));

    rmSync(join(root, 'tolto.docx'));
    renameSync(join(root, 'spostato.docx'), join(root, 'rinominato.docx'));
    recovered = registryAfter([
      [join(root, 'tolto.docx'), 'testo tolto', sha['tolto.docx']],
      [join(root, 'spostato.docx'), 'testo spostato', sha['spostato.docx']],
    ]);
    const result = await indexer.index(source);
    expect(result.fileCount).toBe(2);
    const after = store.listBySource(source.id);
    expect(after.map((d) => d.title).sort()).toEqual(['rinominato.docx', 'tolto.docx']);
    const removed = after.find((d) => d.title === 'tolto.docx');
    expect([removed.title, removed.id]).toEqual(before.find(([title]) => title === 'tolto.docx'));
    expect(removed).toMatchObject({ originalStatus: 'missing', cacheHit: true, fullText: 'testo tolto' });
  });

  test('an abort ends the index before the store is touched', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    const controller = new AbortController();
    controller.abort(new Error('fermato'));
    await expect(indexer.index(source, { signal: controller.signal })).rejects.toThrow('fermato');
    expect(titles()).toEqual([]);
  });
});
