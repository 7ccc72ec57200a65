import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { join } from 'node:path';
import { READ_AHEAD, isDocxName, isTextName, relativePathFor, scanFolder } from '../../src/folder_scan.js';
import { nodeBindings, removeFolder, tempFolder, writeTree } from './node_bindings.js';

const SOURCE_ID = 'k-1700000000000-abcdef';
let root;

beforeEach(() => {
  root = tempFolder();
});
afterEach(() => {
  removeFolder(root);
});

async function scan(bindings, { recursive = true, signal } = {}) {
  const files = [];
  const errors = [];
  await scanFolder(bindings, root, { recursive, signal, sourceId: SOURCE_ID, files, errors });
  return { files, errors };
}

describe('which names are read', () => {
  test.each([
    ['notes.txt', 'text'],
    ['NOTES.MD', 'text'],
    ['guida.Markdown', 'text'],
    ['md', 'text'],
    ['report.docx.txt', 'text'],
    ['Relazione.DOCX', 'docx'],
    ['report.txt.docx', 'docx'],
    ['scheda.pdf', 'skip'],
    ['vecchio.doc', 'skip'],
    ['.docx', 'docx'],
    ['archivio.tar', 'skip'],
  ])('%s is %s', (name, kind) => {
    const actual = isDocxName(name) ? 'docx' : isTextName(name) ? 'text' : 'skip';
    expect(actual).toBe(kind);
  });

  test.each([
    ['/r', '/r/a/b.txt', 'b.txt', 'a/b.txt'],
    ['/r/', '/r/b.txt', 'b.txt', 'b.txt'],
    ['/r', '/other/b.txt', 'b.txt', 'b.txt'],
    ['/r/b.txt', '/r/b.txt', 'b.txt', 'b.txt'],
  ])('relative path of %s under root %s', (rootText, path, name, expected) => {
    expect(relativePathFor(rootText, path, name)).toBe(expected);
  });
});

describe('the folder walk', () => {
  test('reads text files, imports DOCX, follows no link and goes depth first', async () => {
    const outside = tempFolder();
    try {
      writeTree(outside, { 'segreto.txt': 'fuori' });
      writeTree(root, {
        'a.txt': 'alfa',
        'NOTES.MD': 'note',
        'md': 'senza punto',
        'report.docx.txt': 'testo',
        'scheda.pdf': '%PDF',
        'b/inner.md': 'dentro',
        'b/deep/c.docx': 'docx profondo',
        'cartella.docx/dentro.txt': 'nella cartella',
        'collegata': { link: outside },
        'link.txt': { link: join(outside, 'segreto.txt') },
        'z.docx': 'docx in cima',
      });
      const bindings = nodeBindings();
      const { files, errors } = await scan(bindings);
      expect(errors).toEqual([]);
      expect(files.map((f) => f.relativePath)).toEqual([
        'NOTES.MD', 'a.txt', 'b/deep/c.docx', 'b/inner.md', 'cartella.docx/dentro.txt', 'md', 'report.docx.txt', 'z.docx',
      ]);
      const docx = files.find((f) => f.name === 'c.docx');
      expect(docx).toMatchObject({ path: join(root, 'b/deep/c.docx'), text: 'docx profondo', originalPath: join(root, 'b/deep/c.docx') });
      expect(docx.documentId).toMatch(/^doc-/);
      expect(files.find((f) => f.name === 'a.txt')).toEqual({ path: join(root, 'a.txt'), relativePath: 'a.txt', name: 'a.txt', text: 'alfa' });
      // One binding for the scan, with the root as stored, before the first import.
      expect(bindings.calls.map(([cmd]) => cmd)).toEqual([
        'bind_orlume_source_folder', 'import_docx_for_orlume', 'import_docx_for_orlume',
      ]);
      expect(bindings.calls[0][1]).toEqual({ sourceId: SOURCE_ID, folderPath: root });
    } finally {
      removeFolder(outside);
    }
  });

  test('a flat scan stays in the folder', async () => {
    writeTree(root, { 'a.txt': 'alfa', 'sub/b.txt': 'beta', 'x.docx/c.txt': 'gamma' });
    const { files } = await scan(nodeBindings(), { recursive: false });
    expect(files.map((f) => f.relativePath)).toEqual(['a.txt']);
  });

  test('a folder without DOCX is never bound', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    const bindings = nodeBindings();
    await scan(bindings);
    expect(bindings.calls).toEqual([]);
  });

  test('failing files become errors naming them; the walk goes on', async () => {
    writeTree(root, { 'a.docx': 'uno', 'b.docx': 'due', 'c.txt': 'tre', 'd.txt': 'quattro', 'e.docx': 'cinque' });
    const bindings = nodeBindings({ failImport: new Set(['b.docx']), failRead: new Set(['d.txt']) });
    const { files, errors } = await scan(bindings);
    expect(files.map((f) => f.name)).toEqual(['a.docx', 'c.txt', 'e.docx']);
    expect(errors[0]).toEqual({ name: 'b.docx', format: 'DOCX', message: 'DOCX non valido: b.docx' });
    expect(errors[1]).toEqual({
      name: 'd.txt',
      message: `failed to open file at path: ${join(root, 'd.txt')} with error: Permission denied (os error 13)`,
      path: join(root, 'd.txt'),
      relativePath: 'd.txt',
      unreadable: true,
    });
  });

  test('a failed binding is tried again at the next DOCX of the same scan', async () => {
    writeTree(root, { 'a.docx': 'uno', 'b.docx': 'due' });
    const bindings = nodeBindings({ failBind: 1 });
    const { files, errors } = await scan(bindings);
    expect(errors).toEqual([{ name: 'a.docx', format: 'DOCX', message: 'Cartella non associabile' }]);
    expect(files.map((f) => f.name)).toEqual(['b.docx']);
    expect(bindings.calls.map(([cmd]) => cmd)).toEqual([
      'bind_orlume_source_folder', 'bind_orlume_source_folder', 'import_docx_for_orlume',
    ]);
  });

  test('reads that finish out of order still give the listing order, a few asked at a time', async () => {
    const names = Array.from({ length: 20 }, (_, i) => `f${String(i).padStart(2, '0')}.txt`);
    writeTree(root, Object.fromEntries(names.map((name) => [name, name])));
    const bindings = nodeBindings({ failRead: new Set(['f05.txt']) });
    const read = bindings.readTextFile;
    let inFlight = 0;
    let most = 0;
    bindings.readTextFile = async (path) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      // Later files answer sooner.
      await new Promise((resolve) => setTimeout(resolve, 40 - Number(path.slice(-6, -4)) * 2));
      inFlight -= 1;
      return read(path);
    };
    const { files, errors } = await scan(bindings);
    expect(files.map((f) => f.text)).toEqual(names.filter((name) => name !== 'f05.txt'));
    expect(errors.map((e) => e.name)).toEqual(['f05.txt']);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(READ_AHEAD);
  });

  // The bridge carries the calls made in one task as one message (it sends
  // them from a microtask), so reads asked one per task each cost a round
  // trip of their own. Reads are asked in groups, and never more at once than
  // the read-ahead allows.
  test.each([
    ['one folder', 200, ''],
    ['a subfolder', 150, 'sotto/'],
  ])('text reads of %s are asked in groups, within the read-ahead', async (_name, count, folder) => {
    const names = Array.from({ length: count }, (_, i) => `${folder}n${String(i).padStart(3, '0')}.txt`);
    writeTree(root, Object.fromEntries(names.map((name) => [name, name])));
    const bindings = nodeBindings();
    const read = bindings.readTextFile;
    const groups = [];
    let open = null;
    let inFlight = 0;
    let most = 0;
    bindings.readTextFile = async (path) => {
      if (!open) {
        open = [];
        groups.push(open);
        queueMicrotask(() => { open = null; });
      }
      open.push(path);
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((resolve) => setTimeout(resolve, 1));
      inFlight -= 1;
      return read(path);
    };
    const { files } = await scan(bindings);
    expect(files.map((f) => f.relativePath)).toEqual(names);
    expect(groups.flat()).toHaveLength(count);
    expect(groups.slice(0, -1).every((group) => group.length >= READ_AHEAD / 2)).toBe(true);
    expect(most).toBeLessThanOrEqual(READ_AHEAD);
  });

  test('a folder that cannot be listed ends the scan', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    removeFolder(root);
    await expect(scan(nodeBindings())).rejects.toThrow(/ENOENT/);
  });

  test('an abort stops the walk before the next entry', async () => {
    writeTree(root, { 'a.txt': 'alfa', 'b.txt': 'beta' });
    const controller = new AbortController();
    const bindings = nodeBindings();
    const read = bindings.readTextFile;
    bindings.readTextFile = async (path) => {
      controller.abort(new Error('basta'));
      return read(path);
    };
    await expect(scan(bindings, { signal: controller.signal })).rejects.toThrow('basta');
  });
});
