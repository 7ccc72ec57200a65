// The walk of a folder source: lists the folder (and its subfolders when the
// scan is recursive), reads text and Markdown files as text and hands every
// DOCX to the native import. The bindings are the shell's page bindings
// (`invoke`, `join`, `readDir`, `readTextFile`), so the walk itself touches
// no global and runs the same over any implementation of them.
//
// The source's own folder that cannot be listed ends the whole scan; a file
// that cannot be read or imported, or a subfolder that cannot be listed,
// becomes one entry of `errors` and the walk goes on, so a caller sees every
// failing entry of a scan at once. An entry that failed while it still
// exists (`bindings.exists`) is marked `unreadable`: it is there, so its
// earlier documents must not be taken for gone.
import { throwIfAborted } from './core/abort.js';
import { errorText, lastPathComponent } from './helpers.js';

const TEXT_EXTENSIONS = new Set(['txt', 'md', 'markdown']);

// Text reads of one folder level are asked ahead of the walk, since a read
// through the shell costs a round trip that dwarfs the reading itself; the
// results are still taken in listing order. The bridge carries the calls made
// in one task as one message, so the reads are asked in groups: when no more
// than half of READ_AHEAD remain asked and not yet taken, the next ones are
// asked together, up to READ_AHEAD. That bounds the texts held at once per
// folder level. DOCX imports stay one at a time, in order, so the folder is
// bound before the first of them.
export const READ_AHEAD = 64;
const READ_REFILL = READ_AHEAD / 2;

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

/** "folder", "docx", "text" or "skip": links are never followed, whatever they point to. */
function entryKind(entry) {
  if (entry.isSymlink) return 'skip';
  if (entry.isDirectory) return 'folder';
  if (!entry.isFile) return 'skip';
  if (isDocxName(entry.name)) return 'docx';
  return isTextName(entry.name) ? 'text' : 'skip';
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

/** The error entry of a file or subfolder that could not be read. */
async function readFailure(bindings, root, path, name, error) {
  let present = false;
  try {
    present = (await bindings.exists(path)) === true;
  } catch {
    present = false;
  }
  const failure = { name, message: errorText(error) };
  if (present) Object.assign(failure, { path, relativePath: relativePathFor(root, path, name), unreadable: true });
  return failure;
}

/**
 * Walks one folder level of the source rooted at `root`, appending to `files`
 * (`ScannedFile` records, in the order met) and `errors` (per-file errors),
 * depth first into subfolders when `recursive`. Links are never followed.
 */
export async function scanSourceFolder(root, current, recursive, files, errors, signal, bindings, sourceId, scanState) {
  let entries;
  try {
    entries = await bindings.readDir(current);
  } catch (error) {
    if (current === root) throw error;
    // A subfolder that cannot be listed is skipped and reported; one that
    // vanished since its parent was listed is simply gone.
    const failure = await readFailure(bindings, root, current, lastPathComponent(current) || current, error);
    if (failure.unreadable) errors.push(failure);
    return;
  }
  const paths = await Promise.all(entries.map((entry) => bindings.join(current, entry.name)));
  const kinds = entries.map(entryKind);
  const reads = new Map();
  let nextRead = 0;
  const readAhead = () => {
    if (reads.size > READ_REFILL) return;
    for (; nextRead < entries.length && reads.size < READ_AHEAD; nextRead += 1) {
      if (kinds[nextRead] !== 'text') continue;
      // Settled into a value at once, so a read that is never taken (the
      // scan stopped) leaves no unhandled failure behind.
      reads.set(nextRead, bindings.readTextFile(paths[nextRead]).then((text) => ({ text }), (error) => ({ error })));
    }
  };

  for (let index = 0; index < entries.length; index += 1) {
    throwIfAborted(signal);
    const { name } = entries[index];
    const path = paths[index];
    const kind = kinds[index];
    if (kind === 'folder' && recursive) {
      await scanSourceFolder(root, path, recursive, files, errors, signal, bindings, sourceId, scanState);
    }
    if (kind !== 'docx' && kind !== 'text') continue;

    let read;
    if (kind === 'docx') {
      try {
        read = await importDocx(bindings, root, path, sourceId, scanState);
      } catch (error) {
        errors.push({ name, format: 'DOCX', message: errorText(error) });
        continue;
      }
    } else {
      readAhead();
      const outcome = await reads.get(index);
      reads.delete(index);
      if ('error' in outcome) {
        errors.push(await readFailure(bindings, root, path, name, outcome.error));
        continue;
      }
      read = { text: outcome.text };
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
