// The index of one folder source: scan, DOCX recovery, merge, replacement.
//
// Every step may fail, and only the last one touches the Document Store, so a
// failed index leaves the source's previous documents searchable. The scan
// and the recovery are handed in (the page passes the bridge's), which keeps
// this module free of the DOM and of the shell.
import { throwIfAborted } from './abort.js';

export const DOCX_IMPORT_INCOMPLETE = 'Importazione DOCX incompleta: indice precedente conservato';
export const RECOVERED_WRONG_SOURCE = 'Fonte DOCX recuperata incoerente';
export const RECOVERED_OUTSIDE = 'DOCX recuperato fuori dalla fonte';
export const RECOVERED_BAD_PATH = 'Percorso DOCX recuperato non valido';
export const RECOVERED_NOT_SCANNED = 'DOCX non letto dalla scansione: indice precedente conservato';
export const RECOVERED_BAD_CACHE = 'Cache DOCX non valida: indice precedente conservato';
export const RECOVERED_DUPLICATE_ID = 'ID DOCX duplicato nel recupero';

/** Backslashes become "/", trailing "/" go, and an empty result is "/". */
export function foldPath(path) {
  const folded = String(path ?? '').replace(/\\/g, '/').replace(/\/+$/, '');
  return folded === '' ? '/' : folded;
}

function isDocxFile(file) {
  return String(file?.name ?? '').toLowerCase().endsWith('.docx');
}

function isNonEmptyText(value) {
  return typeof value === 'string' && value !== '';
}

/**
 * The scanned files followed by the registered DOCX documents of the source
 * whose file the scan no longer finds (a DOCX deleted after its import is
 * still indexed from its cached text). Throws, with the rule's text, at the
 * first recovered record that breaks a rule; nothing is merged then.
 */
export function mergeRecoveredDocx(source, files, recovered) {
  const root = foldPath(source.path);
  const prefix = root === '/' ? '/' : `${root}/`;
  const scannedPaths = new Set();
  const scannedIds = new Set();
  const scannedDigests = new Set();
  for (const file of files) {
    if (!isDocxFile(file)) continue;
    scannedPaths.add(file.originalPath ?? file.path);
    scannedIds.add(file.documentId);
    if (isNonEmptyText(file.originalSha256)) scannedDigests.add(file.originalSha256);
  }

  const merged = [...files];
  const added = new Set();
  for (const record of recovered) {
    if (record.sourceId !== source.id) throw new Error(RECOVERED_WRONG_SOURCE);
    const folded = foldPath(record.originalPath);
    if (!folded.startsWith(prefix)) throw new Error(RECOVERED_OUTSIDE);
    const rest = folded.slice(prefix.length);
    const parts = rest.split('/');
    if (rest === '' || parts.some((part) => part === '' || part === '.' || part === '..')) {
      throw new Error(RECOVERED_BAD_PATH);
    }
    if (source.scope === 'flat' && parts.length > 1) continue;
    if (scannedPaths.has(record.originalPath) || scannedIds.has(record.documentId)) continue;
    if (record.originalStatus !== 'missing') throw new Error(RECOVERED_NOT_SCANNED);
    const cacheFine = record.cacheError === null || record.cacheError === undefined;
    if (!cacheFine || typeof record.text !== 'string' || record.text.trim() === '') throw new Error(RECOVERED_BAD_CACHE);
    // The same content read under another path: the DOCX was renamed.
    if (isNonEmptyText(record.originalSha256) && scannedDigests.has(record.originalSha256)) continue;
    if (added.has(record.documentId)) throw new Error(RECOVERED_DUPLICATE_ID);
    added.add(record.documentId);
    merged.push({
      path: record.originalPath,
      relativePath: rest,
      name: parts[parts.length - 1],
      text: record.text,
      documentId: record.documentId,
      originalPath: record.originalPath,
      cachedTextPath: record.cachedTextPath,
      originalSha256: record.originalSha256,
      originalStatus: 'missing',
      cacheHit: true,
    });
  }
  return merged;
}

/** The per-file errors of a scan that fail the index: those of DOCX files, each named. */
function docxFailure(errors) {
  const failed = errors.filter((error) => error.format === 'DOCX');
  if (failed.length === 0) return null;
  const error = new Error(`${DOCX_IMPORT_INCOMPLETE} (${failed.map((e) => `${e.name}: ${e.message}`).join('; ')})`);
  error.files = failed;
  return error;
}

/**
 * The source's earlier documents that lie at an entry the scan found but
 * could not read (a file, or everything below a folder), as scanned-file
 * records: an entry that is there is not gone, so what was indexed of it
 * stays until it can be read again.
 */
export function keptForUnreadable(documents, errors) {
  const files = new Set();
  const folders = [];
  for (const error of errors) {
    if (error.unreadable !== true || typeof error.path !== 'string') continue;
    files.add(error.path);
    folders.push(`${foldPath(error.path)}/`);
  }
  if (files.size === 0) return [];
  const kept = [];
  for (const document of documents) {
    const path = String(document.path ?? '');
    if (!files.has(path) && !folders.some((folder) => foldPath(path).startsWith(folder))) continue;
    const record = { path, relativePath: document.relativePath, name: document.title, text: document.fullText };
    if (document.originalPath !== undefined) {
      Object.assign(record, {
        documentId: document.id,
        originalPath: document.originalPath,
        cachedTextPath: document.cachedTextPath,
        originalSha256: document.originalSha256,
        originalStatus: document.originalStatus,
        cacheHit: document.cacheHit,
      });
    }
    kept.push(record);
  }
  return kept;
}

/**
 * A source indexer. `readFiles(path, { recursive, signal, sourceId })` gives
 * { files, errors }; `recover(sourceId, path)` the registered DOCX records;
 * `store` is the Document Store.
 */
export function createSourceIndexer({ readFiles, recover, store }) {
  async function index(source, { signal } = {}) {
    const { files, errors } = await readFiles(source.path, {
      recursive: source.scope !== 'flat',
      signal,
      sourceId: source.id,
    });
    throwIfAborted(signal);
    const failure = docxFailure(errors);
    if (failure) throw failure;
    const recovered = await recover(source.id, source.path);
    throwIfAborted(signal);
    const kept = keptForUnreadable(store.listBySource(source.id), errors);
    const merged = mergeRecoveredDocx(source, [...files, ...kept], recovered);
    throwIfAborted(signal);
    const { documentCount, chunkCount } = store.indexSource(source, merged);
    return { fileCount: documentCount, chunkCount, readErrors: errors };
  }

  return { index };
}
