// The Document Store keeps, in the page's memory only, the indexed documents
// of the folder sources and each source's list of chunks, and holds the text
// functions that retrieval shares (normalisation, folding, chunking, the
// FNV-1a hash of document ids). All lengths count UTF-16 code units.
//
// State: a map of documents by id, a map of chunk lists by source id and the
// term index of those lists, which follows every change to them.
// Invariants:
// - every chunk in a source's list belongs to a document stored under the
//   chunk's `docId` whose `sourceId` is that source: a document with an id
//   already held (by the same or another source) replaces the earlier one,
//   its chunks included, so no chunk ever points at a different document;
// - `indexSource` builds everything before it touches the maps, so a failed
//   call leaves the source's previous index untouched and readers see either
//   the old or the new state of a source.

import { createTermIndex } from './term_index.js';
import { safeSlice } from './text_units.js';

export const CHUNK_SIZE = 1800;
export const CHUNK_CARRY = 200;

export const MISSING_DOCX_ID = 'Documento DOCX senza ID persistente';

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

/** 32-bit FNV-1a over the UTF-16 code units of `text`, as an unsigned number. */
export function fnv1a32(text) {
  const source = String(text);
  let hash = FNV_OFFSET;
  for (let i = 0; i < source.length; i += 1) {
    hash ^= source.charCodeAt(i);
    hash = Math.imul(hash, FNV_PRIME);
  }
  return hash >>> 0;
}

function trimBlanksAndTabsEnd(line) {
  let end = line.length;
  while (end > 0) {
    const unit = line.charCodeAt(end - 1);
    if (unit !== 0x20 && unit !== 0x09) break;
    end -= 1;
  }
  return end === line.length ? line : line.slice(0, end);
}

/**
 * Line breaks become LF, blanks and tabs before a line break go, and the
 * text is trimmed. The trailing blanks are cut line by line rather than with
 * a backtracking pattern, which would take quadratic time on a long run of
 * blanks that is not followed by a line break.
 */
export function normalizeText(text) {
  const unified = String(text ?? '').replace(/\r\n?/g, '\n');
  const lines = unified.split('\n');
  for (let i = 0; i < lines.length - 1; i += 1) lines[i] = trimBlanksAndTabsEnd(lines[i]);
  return lines.join('\n').trim();
}

const FOLD_SCRATCH_LIMIT = 1 << 16;
let foldScratch = new Uint8Array(4096);
const DECODE_BLOCK = 8192;

function asciiString(bytes, length) {
  let out = '';
  for (let at = 0; at < length; at += DECODE_BLOCK) {
    out += String.fromCharCode.apply(null, bytes.subarray(at, Math.min(length, at + DECODE_BLOCK)));
  }
  return out;
}

/**
 * Plain lower-case ASCII words for matching: decompose canonically, drop the
 * combining marks U+0300 to U+036F, lower-case, and turn every run of other
 * characters into one blank, trimmed. ‘Perché L'IVA?’ folds to ‘perche l iva’.
 *
 * One pass over the decomposed text instead of a chain of replacements.
 * After the decomposition no character outside ASCII lower-cases to an ASCII
 * letter or digit, so lower-casing only the ASCII capitals gives the same
 * words as lower-casing the whole text.
 */
export function foldText(text) {
  const decomposed = String(text ?? '').normalize('NFD');
  // Chunks and names reuse one small buffer; a rare long text gets its own,
  // so the module never keeps a large one alive.
  if (foldScratch.length < decomposed.length && decomposed.length <= FOLD_SCRATCH_LIMIT) {
    foldScratch = new Uint8Array(Math.min(FOLD_SCRATCH_LIMIT, decomposed.length * 2));
  }
  const out = foldScratch.length >= decomposed.length ? foldScratch : new Uint8Array(decomposed.length);
  let length = 0;
  let gap = false;
  for (let i = 0; i < decomposed.length; i += 1) {
    let unit = decomposed.charCodeAt(i);
    if (unit >= 0x300 && unit <= 0x36f) continue;
    if (unit >= 65 && unit <= 90) unit += 32;
    if ((unit >= 97 && unit <= 122) || (unit >= 48 && unit <= 57)) {
      if (gap && length > 0) out[length++] = 32;
      gap = false;
      out[length++] = unit;
    } else {
      gap = true;
    }
  }
  return asciiString(out, length);
}

function paragraphWindows(paragraph, emit) {
  for (let start = 0; ; start += CHUNK_SIZE - CHUNK_CARRY) {
    const end = Math.min(paragraph.length, start + CHUNK_SIZE);
    emit(safeSlice(paragraph, start, end));
    if (end >= paragraph.length) return;
  }
}

/**
 * Cuts a text into chunks of at most 1,800 units, paragraph by paragraph;
 * when a paragraph no longer fits, the next chunk starts with the last 200
 * units of the previous one. A paragraph longer than 1,800 is cut into
 * windows of 1,800 every 1,600 and carries nothing into the next chunk.
 */
export function chunkText(text) {
  return chunkNormalized(normalizeText(text));
}

function chunkNormalized(normalized) {
  if (!normalized) return [];
  const chunks = [];
  const emit = (piece) => {
    const trimmed = piece.trim();
    if (trimmed) chunks.push(trimmed);
    return trimmed;
  };
  let buffer = '';
  for (const raw of normalized.split(/\n{2,}/)) {
    const paragraph = raw.trim();
    if (!paragraph) continue;
    if (paragraph.length > CHUNK_SIZE) {
      emit(buffer);
      buffer = '';
      paragraphWindows(paragraph, emit);
      continue;
    }
    const candidate = buffer ? `${buffer}\n\n${paragraph}` : paragraph;
    if (candidate.length <= CHUNK_SIZE) {
      buffer = candidate;
      continue;
    }
    const emitted = emit(buffer);
    const carry = safeSlice(emitted, Math.max(0, emitted.length - CHUNK_CARRY)).trim();
    buffer = carry ? `${carry}\n\n${paragraph}` : paragraph;
  }
  emit(buffer);
  return chunks;
}

const DOCX_ID = /^doc-[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** Whether `id` is "doc-" and a hyphenated UUID (either case, any version). */
export function isPersistentDocxId(id) {
  return typeof id === 'string' && DOCX_ID.test(id);
}

function isDocxName(name) {
  return name.toLowerCase().endsWith('.docx');
}

function extensionOf(name) {
  return name.slice(name.lastIndexOf('.') + 1).toLowerCase();
}

/** "Markdown", "Word (DOCX)" or "TXT" by the file name's extension. */
export function formatLabel(name) {
  const extension = extensionOf(String(name ?? ''));
  if (extension === 'md' || extension === 'markdown') return 'Markdown';
  if (extension === 'docx') return 'Word (DOCX)';
  return 'TXT';
}

function fileNameOf(record) {
  if (typeof record.name === 'string' && record.name) return record.name;
  const path = String(record.path ?? '');
  return path.split(/[\\/]/).filter(Boolean).pop() ?? '';
}

function relativePathOf(record, name) {
  return typeof record.relativePath === 'string' && record.relativePath ? record.relativePath : name;
}

/** The id of a scanned file record; throws for a DOCX without a persistent id. */
export function documentIdFor(source, record) {
  const name = fileNameOf(record);
  if (isDocxName(name)) {
    if (!isPersistentDocxId(record.documentId)) throw new Error(MISSING_DOCX_ID);
    return record.documentId;
  }
  return `doc-${source.id}-${fnv1a32(relativePathOf(record, name)).toString(36)}`;
}

/** The `IndexedDocument` of one scanned file record of `source`. */
export function buildDocument(source, record) {
  const name = fileNameOf(record);
  const document = {
    id: documentIdFor(source, record),
    sourceId: source.id,
    title: name,
    path: record.path,
  };
  if (isDocxName(name)) {
    document.originalPath = record.originalPath ?? record.path;
    document.cachedTextPath = record.cachedTextPath;
    document.originalSha256 = record.originalSha256;
    document.cacheHit = record.cacheHit === true;
    document.originalStatus = record.originalStatus ?? 'present';
  }
  document.relativePath = relativePathOf(record, name);
  document.meta = { fonte: source.name, formato: formatLabel(name) };
  document.fullText = normalizeText(typeof record.text === 'string' ? record.text : '');
  return document;
}

/** The `DocumentChunk` records of one document, numbered from 1. */
export function chunkDocument(document) {
  const normalizedDocName = foldText(document.title);
  // `fullText` is normalised already; normalising is idempotent, so the
  // chunker skips that step here.
  return chunkNormalized(document.fullText).map((text, index) => ({
    docId: document.id,
    chunkId: `${document.id}-chunk-${index + 1}`,
    docName: document.title,
    page: null,
    text,
    sourceId: document.sourceId,
    normalizedText: foldText(text),
    normalizedDocName,
  }));
}

/**
 * A Document Store. `getMode` answers the effective runtime mode; in mode
 * "mock" `get` and `has` also find what `getDemoDocument(id)` answers.
 */
export function createDocumentStore({ getMode = () => 'llama', getDemoDocument = () => null } = {}) {
  const documents = new Map();
  const chunksBySource = new Map();
  const termIndex = createTermIndex();

  function clearSource(sourceId) {
    for (const [id, document] of documents) {
      if (document.sourceId === sourceId) documents.delete(id);
    }
    chunksBySource.delete(sourceId);
    termIndex.remove(sourceId);
  }

  // A document taken over by another source must not leave its chunks in the
  // earlier source's list, where they would cite the new owner's text.
  function dropChunksOf(sourceId, docId) {
    const list = chunksBySource.get(sourceId);
    if (list) chunksBySource.set(sourceId, list.filter((chunk) => chunk.docId !== docId));
    termIndex.removeDocument(sourceId, docId);
  }

  function indexSource(source, records) {
    const kept = new Map();
    for (const record of records) {
      const document = buildDocument(source, record);
      if (!document.fullText) continue;
      // A later record with the same id replaces the earlier one and takes
      // its place at the later position; the earlier one leaves no chunk.
      kept.delete(document.id);
      kept.set(document.id, document);
    }
    const chunks = [];
    for (const document of kept.values()) {
      for (const chunk of chunkDocument(document)) chunks.push(chunk);
    }
    const segment = termIndex.build(chunks);

    clearSource(source.id);
    for (const document of kept.values()) {
      const previous = documents.get(document.id);
      if (previous) {
        dropChunksOf(previous.sourceId, document.id);
        documents.delete(document.id);
      }
      documents.set(document.id, document);
    }
    chunksBySource.set(source.id, chunks);
    termIndex.set(source.id, segment);
    return { documentCount: kept.size, chunkCount: chunks.length };
  }

  function listBySource(sourceId) {
    return [...documents.values()].filter((document) => document.sourceId === sourceId);
  }

  function getChunks(sourceIds) {
    const joined = [];
    for (const sourceId of sourceIds ?? []) {
      const list = chunksBySource.get(sourceId);
      if (list) for (const chunk of list) joined.push(chunk);
    }
    return joined;
  }

  function lookup(id) {
    const document = documents.get(id);
    if (document) return document;
    if (getMode() !== 'mock') return null;
    return getDemoDocument(id) ?? null;
  }

  return {
    indexSource,
    clearSource,
    listBySource,
    getChunks,
    get: async (id) => lookup(id),
    has: (id) => lookup(id) !== null,
    // The index of the stored chunk lists, for the Retrieval Adapter.
    termIndex,
  };
}
