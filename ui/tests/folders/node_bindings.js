// The shell's page bindings over the real file system of the test machine,
// with the native DOCX commands answered by the test: the folder walk then
// runs over real folders, files and links.
import { lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createHash } from 'node:crypto';

export function tempFolder() {
  return mkdtempSync(join(tmpdir(), 'vantor-scan-'));
}

export function removeFolder(path) {
  rmSync(path, { recursive: true, force: true });
}

/**
 * Writes a tree: keys are relative paths; a string value is the file's text,
 * `{ link: target }` a symbolic link, `{}` an empty folder.
 */
export function writeTree(root, tree) {
  for (const [relative, value] of Object.entries(tree)) {
    const path = join(root, relative);
    mkdirSync(dirname(path), { recursive: true });
    if (typeof value === 'string') writeFileSync(path, value);
    else if (value.link) symlinkSync(value.link, path);
    else mkdirSync(path, { recursive: true });
  }
}

/** A UUID-shaped id made from the path, stable across scans as the registry's would be. */
export function docxIdFor(path) {
  const hex = createHash('sha256').update(path).digest('hex');
  return `doc-${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-8${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

function listFolder(path) {
  return readdirSync(path).sort().map((name) => {
    const stat = lstatSync(join(path, name));
    return { name, isDirectory: stat.isDirectory(), isFile: stat.isFile(), isSymlink: stat.isSymbolicLink() };
  });
}

// The shell's `exists`: a link counts as there, as lstat finds it.
function existsLink(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

/**
 * Bindings whose `invoke` answers the two DOCX commands: the import reads the
 * "DOCX" file as text (these test files hold plain text) unless `failImport`
 * names it; `failRead` names text files whose read fails; `failBind` counts
 * down failed bindings; `failList` names folders whose listing fails while
 * they are still there (as a folder without read permission).
 */
export function nodeBindings({ failImport = new Set(), failRead = new Set(), failBind = 0, failList = new Set() } = {}) {
  const calls = [];
  let bindFailures = failBind;
  const bindings = {
    calls,
    join: async (...parts) => join(...parts),
    readDir: async (path) => {
      if (failList.has(path.split('/').pop())) throw new Error(`failed to read directory at path: ${path} with error: Permission denied (os error 13)`);
      return listFolder(path);
    },
    exists: async (path) => existsLink(path),
    readTextFile: async (path) => {
      if (failRead.has(path.split('/').pop())) throw new Error(`failed to open file at path: ${path} with error: Permission denied (os error 13)`);
      return readFileSync(path, 'utf8');
    },
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'bind_orlume_source_folder') {
        if (bindFailures > 0) {
          bindFailures -= 1;
          throw 'Cartella non associabile';
        }
        return { schemaVersion: 1, sourceId: args.sourceId, folderPath: args.folderPath };
      }
      if (cmd === 'import_docx_for_orlume') {
        const name = args.path.split('/').pop();
        if (failImport.has(name)) throw `DOCX non valido: ${name}`;
        const bytes = readFileSync(args.path);
        return {
          text: bytes.toString('utf8'),
          cachedTextPath: `/cache/${name}.txt`,
          cacheHit: false,
          documentId: docxIdFor(args.path),
          sourceId: args.sourceId,
          originalPath: args.path,
          originalSha256: createHash('sha256').update(bytes).digest('hex'),
        };
      }
      throw `unexpected command ${cmd}`;
    },
  };
  return bindings;
}
