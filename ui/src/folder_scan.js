// The walk of a folder source: lists the folder (and its subfolders when the
// scan is recursive), reads text and Markdown files as text and hands every
// DOCX to the native import. The bindings are the shell's page bindings
// (`invoke`, `join`, `readDir`, `readTextFile`), so the walk itself touches
// no global and runs the same over any implementation of them.
//
// A folder that cannot be listed ends the whole scan; a file that cannot be
// read or imported becomes one entry of `errors` and the walk goes on, so a
// caller sees every failing file of a scan at once.
import { throwIfAborted } from './core/abort.js';
import { errorText } from './helpers.js';

const TEXT_EXTENSIONS = new Set(['txt', 'md', 'markdown']);

/** True for a file name that the scan hands to the DOCX import. */
export function isDocxName(name) {
  return String(name).toLowerCase().endsWith('.docx');
}

/** True for a file name read as text: extension (the whole name without a dot) txt, md or markdown. */
export function isTextName(name) {
  const text = String(name);
  return TEXT_EXTENSIONS.has(text.slice(text.lastIndexOf('.') + 1).toLowerCase());
}

/** The path below the root, without leading separators; the entry's name when the path is not under the root text. */
export function relativePathFor(root, path, name) {
  if (!path.startsWith(root)) return name;
  const rest = path.slice(root.length).replace(/^[\\/]+/, '');
  return rest === '' ? name : rest;
}

async function importDocx(bindings, root, path, sourceId, scanState) {
  // The binding is asked once per scan, before the first DOCX; a failed one
  // is asked again at the next DOCX of the same scan.
  if (!scanState.bound) {
    await bindings.invoke('bind_orlume_source_folder', { sourceId, folderPath: root });
    scanState.bound = true;
  }
  const answer = await bindings.invoke('import_docx_for_orlume', { path, sourceId });
  return {
    text: answer.text,
    documentId: answer.documentId,
    originalPath: answer.originalPath,
    cachedTextPath: answer.cachedTextPath,
    originalSha256: answer.originalSha256,
    cacheHit: answer.cacheHit,
  };
}

/**
 * Walks one folder level of the source rooted at `root`, appending to `files`
 * (`ScannedFile` records, in the order met) and `errors` (per-file errors),
 * depth first into subfolders when `recursive`. Links are never followed.
 */
export async function scanSourceFolder(root, current, recursive, files, errors, signal, bindings, sourceId, scanState) {
  const entries = await bindings.readDir(current);
  for (const entry of entries) {
    throwIfAborted(signal);
    const name = entry.name;
    const path = await bindings.join(current, name);
    if (entry.isSymlink) continue;
    if (entry.isDirectory) {
      if (recursive) await scanSourceFolder(root, path, recursive, files, errors, signal, bindings, sourceId, scanState);
      continue;
    }
    if (!entry.isFile) continue;
    const docx = isDocxName(name);
    if (!docx && !isTextName(name)) continue;

    let read;
    try {
      read = docx
        ? await importDocx(bindings, root, path, sourceId, scanState)
        : { text: await bindings.readTextFile(path) };
    } catch (error) {
      errors.push(docx ? { name, format: 'DOCX', message: errorText(error) } : { name, message: errorText(error) });
      continue;
    }
    throwIfAborted(signal);
    files.push({ path, relativePath: relativePathFor(root, path, name), name, ...read });
  }
}

/**
 * Scans `folderPath` with the loaded shell bindings, filling `files` and
 * `errors`; one binding of the folder at most per scan.
 */
export async function scanFolder(bindings, folderPath, { recursive = true, signal, sourceId, files, errors }) {
  await scanSourceFolder(folderPath, folderPath, recursive, files, errors, signal, bindings, sourceId, { bound: false });
}
