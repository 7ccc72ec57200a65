// Repair of stored page records. Every load and every import runs stored data
// through these functions: they never throw, turn bad values into defaults and
// drop keys they do not know, so a damaged or older record still opens.
import { newId, isFiniteNumber, isNonBlankText, isRecord } from '../helpers.js';
import { sourceTokenFor } from '../core/directives.js';
import { safeSlice } from '../core/text_units.js';

export const DEFAULT_CONVERSATION_TITLE = 'Nuova conversazione';
export const DEFAULT_FOLDER_NAME = 'Fonte locale';
export const PREVIEW_LENGTH = 100;

const MESSAGE_STATUSES = new Set(['streaming', 'complete', 'cancelled', 'error']);
const FOLDER_STATUSES = new Set(['ready', 'indexing', 'error', 'empty']);
const TOKEN_PATTERN = /^@\w+$/;

function textOr(value, fallback = '') {
  return typeof value === 'string' ? value : fallback;
}

function finiteOr(value, fallback) {
  return isFiniteNumber(value) ? value : fallback;
}

// The largest distance from the epoch a Date can hold, in milliseconds. A
// finite number beyond it is no time at all: every date formatter refuses it,
// so it is repaired like any other invalid time rather than kept to break the
// drawing of the history later.
const MAX_TIME_MS = 8.64e15;

/** True for a number that names a moment a Date can hold. */
export function isValidTime(value) {
  return isFiniteNumber(value) && Math.abs(value) <= MAX_TIME_MS;
}

function normalizeList(value, normalizeItem) {
  if (!Array.isArray(value)) return [];
  const out = [];
  for (const item of value) {
    const normalized = normalizeItem(item);
    if (normalized !== undefined) out.push(normalized);
  }
  return out;
}

function normalizeSnippet(value) {
  const snippet = isRecord(value) ? value : {};
  return {
    docId: textOr(snippet.docId),
    chunkId: textOr(snippet.chunkId),
    docName: textOr(snippet.docName),
    page: finiteOr(snippet.page, null),
    text: textOr(snippet.text),
    highlight: textOr(snippet.highlight),
  };
}

/** A trace entry: a snippet entry when `snippet` is an object, else a label entry; non-objects give nothing. */
export function normalizeTraceEntry(value) {
  if (!isRecord(value)) return undefined;
  if (isRecord(value.snippet)) return { snippet: normalizeSnippet(value.snippet) };
  return { label: textOr(value.label), value: textOr(value.value) };
}

/** A citation: a non-empty text, or an object with its six keys; anything else gives nothing. */
export function normalizeCitation(value) {
  if (typeof value === 'string') return value === '' ? undefined : value;
  if (!isRecord(value)) return undefined;
  return {
    label: textOr(value.label),
    docName: textOr(value.docName),
    docId: textOr(value.docId),
    chunkId: textOr(value.chunkId),
    page: finiteOr(value.page, null),
    highlight: textOr(value.highlight),
  };
}

function citationKey(citation) {
  if (typeof citation === 'string') return `text:${citation}`;
  if (citation.docId !== '') return `doc:${citation.docId}`;
  return `fallback:${citation.label}|${citation.chunkId}|${citation.highlight}`;
}

/**
 * The citations of an assistant message: the `citations` list when it is a
 * non-empty list, else the legacy single `citation`; normalised and without
 * duplicates (the first occurrence is kept).
 */
export function normalizeCitations(citations, citation) {
  let source = [];
  if (Array.isArray(citations) && citations.length > 0) source = citations;
  else if (citation !== undefined) source = [citation];
  // Most stored answers carry no citation; they need no bookkeeping.
  if (source.length === 0) return [];
  const seen = new Set();
  const out = [];
  for (const item of source) {
    const normalized = normalizeCitation(item);
    if (normalized === undefined) continue;
    const key = citationKey(normalized);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(normalized);
  }
  return out;
}

/** The context summary of an answer, or null when it is missing or not an object. */
export function normalizeContextMeta(value) {
  if (!isRecord(value)) return null;
  const count = isFiniteNumber(value.historyCount) ? Math.max(0, Math.floor(value.historyCount)) : 0;
  const sourceIds = Array.isArray(value.sourceIds)
    ? value.sourceIds.filter((id) => typeof id === 'string' && TOKEN_PATTERN.test(id))
    : [];
  return {
    policy: value.policy === 'strict' ? 'strict' : 'standard',
    historyCount: count,
    sourceIds,
  };
}

function isKeptMessage(value) {
  return isRecord(value) && (value.role === 'user' || value.role === 'assistant');
}

// A long stored history is normalised at every start, and nearly all of it
// is already in the form normalisation gives: a record holding exactly the
// keys of that form, in its order, each with a value normalisation keeps as
// it is, is taken as it is instead of copied. Its stored text is then the
// same as the copy's would be.
const USER_KEYS = ['role', 'text', 'timestamp'];
const USER_RUNTIME_KEYS = ['role', 'text', 'timestamp', 'runtimeText'];
const ASSISTANT_KEYS = ['role', 'text', 'timestamp', 'status', 'trace', 'citations', 'citation', 'contextMeta'];
const SNIPPET_KEYS = ['docId', 'chunkId', 'docName', 'page', 'text', 'highlight'];
const SNIPPET_ENTRY_KEYS = ['snippet'];
const LABEL_KEYS = ['label', 'value'];
const CONTEXT_META_KEYS = ['policy', 'historyCount', 'sourceIds'];
const CONVERSATION_KEYS = ['id', 'title', 'preview', 'updatedAt', 'messages'];

function hasExactKeys(record, keys) {
  let at = 0;
  for (const key in record) {
    if (key !== keys[at]) return false;
    at += 1;
  }
  return at === keys.length;
}

function isTextList(value, pattern) {
  for (const item of value) {
    if (typeof item !== 'string' || !pattern.test(item)) return false;
  }
  return true;
}

function isNormalTraceEntry(entry) {
  if (!isRecord(entry)) return false;
  if (isRecord(entry.snippet)) {
    const snippet = entry.snippet;
    return hasExactKeys(entry, SNIPPET_ENTRY_KEYS) && hasExactKeys(snippet, SNIPPET_KEYS)
      && typeof snippet.docId === 'string' && typeof snippet.chunkId === 'string'
      && typeof snippet.docName === 'string' && (snippet.page === null || isFiniteNumber(snippet.page))
      && typeof snippet.text === 'string' && typeof snippet.highlight === 'string';
  }
  return hasExactKeys(entry, LABEL_KEYS) && typeof entry.label === 'string' && typeof entry.value === 'string';
}

function isNormalContextMeta(value) {
  if (value === null) return true;
  return isRecord(value) && hasExactKeys(value, CONTEXT_META_KEYS)
    && (value.policy === 'standard' || value.policy === 'strict')
    && Number.isInteger(value.historyCount) && value.historyCount >= 0 && !Object.is(value.historyCount, -0)
    && Array.isArray(value.sourceIds) && isTextList(value.sourceIds, TOKEN_PATTERN);
}

// Only an answer without citations is taken as it is: in the normalised form
// `citation` is the first of `citations` itself, not an equal copy.
function isNormalMessage(value) {
  if (typeof value.text !== 'string' || !isValidTime(value.timestamp)) return false;
  if (value.role === 'user') {
    return hasExactKeys(value, typeof value.runtimeText === 'string' ? USER_RUNTIME_KEYS : USER_KEYS);
  }
  return hasExactKeys(value, ASSISTANT_KEYS) && MESSAGE_STATUSES.has(value.status)
    && Array.isArray(value.trace) && value.trace.every(isNormalTraceEntry)
    && Array.isArray(value.citations) && value.citations.length === 0 && value.citation === null
    && isNormalContextMeta(value.contextMeta);
}

function isNormalConversation(value, messages) {
  if (messages !== value.messages) return false;
  return hasExactKeys(value, CONVERSATION_KEYS) && typeof value.id === 'string' && value.id !== ''
    && isNonBlankText(value.title) && value.title.trim() === value.title && typeof value.preview === 'string'
    && isValidTime(value.updatedAt);
}

/** A chat message of the user or the assistant; any other role, or a non-object, gives nothing. */
export function normalizeMessage(value) {
  if (!isKeptMessage(value)) return undefined;
  if (isNormalMessage(value)) return value;
  const text = textOr(value.text);
  // The clock is read only for a message that lacks its time: a long stored
  // history is normalised at every start.
  const timestamp = isValidTime(value.timestamp) ? value.timestamp : Date.now();
  if (value.role === 'user') {
    const user = { role: value.role, text, timestamp };
    if (typeof value.runtimeText === 'string') user.runtimeText = value.runtimeText;
    return user;
  }
  const citations = normalizeCitations(value.citations, value.citation);
  return {
    role: value.role,
    text,
    timestamp,
    status: MESSAGE_STATUSES.has(value.status) ? value.status : 'complete',
    trace: normalizeList(value.trace, normalizeTraceEntry),
    citations,
    citation: citations.length > 0 ? citations[0] : null,
    contextMeta: normalizeContextMeta(value.contextMeta),
  };
}

function derivedPreview(messages) {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const text = messages[i].text;
    if (isNonBlankText(text)) return safeSlice(text.trim(), 0, PREVIEW_LENGTH);
  }
  return '';
}

// The messages of a stored conversation; the stored list itself when every
// message is taken as it is.
function normalizedMessages(value) {
  if (!Array.isArray(value)) return [];
  let same = true;
  const out = [];
  for (const item of value) {
    const normalized = normalizeMessage(item);
    if (normalized === undefined || normalized !== item) same = false;
    if (normalized !== undefined) out.push(normalized);
  }
  return same ? value : out;
}

/** A conversation; a non-object gives nothing. */
export function normalizeConversation(value) {
  if (!isRecord(value)) return undefined;
  const messages = normalizedMessages(value.messages);
  if (isNormalConversation(value, messages)) return value;
  return {
    id: typeof value.id === 'string' && value.id !== '' ? value.id : newId('chat'),
    title: isNonBlankText(value.title) ? value.title.trim() : DEFAULT_CONVERSATION_TITLE,
    preview: typeof value.preview === 'string' ? value.preview : derivedPreview(messages),
    updatedAt: isValidTime(value.updatedAt) ? value.updatedAt : Date.now(),
    messages,
  };
}

/** A folder source; a non-object gives nothing. */
export function normalizeFolderSource(value) {
  if (!isRecord(value)) return undefined;
  const name = isNonBlankText(value.name) ? value.name.trim() : DEFAULT_FOLDER_NAME;
  const token = typeof value.sourceToken === 'string' && TOKEN_PATTERN.test(value.sourceToken)
    ? value.sourceToken
    : sourceTokenFor(name);
  return {
    id: typeof value.id === 'string' && value.id !== '' ? value.id : newId('k'),
    name,
    path: textOr(value.path),
    scope: value.scope === 'flat' ? 'flat' : 'recursive',
    status: FOLDER_STATUSES.has(value.status) ? value.status : 'ready',
    files: finiteOr(value.files, 0),
    active: value.active !== false,
    updatedAt: isValidTime(value.updatedAt) ? value.updatedAt : Date.now(),
    lastIndexedAt: isValidTime(value.lastIndexedAt) ? value.lastIndexedAt : null,
    errorCode: typeof value.errorCode === 'string' ? value.errorCode : null,
    sourceToken: token,
  };
}

// Whether `normalized` carries all that `stored` holds: every primitive the
// same, every list as long with each item kept, every key of a record kept.
// An absent or null stored value, and an empty stored list, hold nothing to
// lose.
function keepsAll(stored, normalized) {
  if (stored === null || stored === undefined) return true;
  if (typeof stored !== 'object') return stored === normalized;
  if (Array.isArray(stored)) {
    if (stored.length === 0) return true;
    if (!Array.isArray(normalized) || normalized.length !== stored.length) return false;
    for (let i = 0; i < stored.length; i += 1) {
      if (!keepsAll(stored[i], normalized[i])) return false;
    }
    return true;
  }
  if (!isRecord(normalized)) return false;
  // A parsed record has no keys but its own.
  for (const key in stored) {
    if (!keepsAll(stored[key], normalized[key])) return false;
  }
  return true;
}

// A trace entry with a snippet keeps its snippet alone, by design: the other
// keys of such an entry (a retrieval result's source id and score, which the
// page itself stores) are left out of the comparison.
function traceKeepsAll(stored, normalized) {
  if (stored.length === 0) return true;
  if (!Array.isArray(normalized) || normalized.length !== stored.length) return false;
  for (let i = 0; i < stored.length; i += 1) {
    const entry = stored[i];
    const kept = isRecord(entry) && isRecord(entry.snippet)
      ? keepsAll(entry.snippet, normalized[i]?.snippet)
      : keepsAll(entry, normalized[i]);
    if (!kept) return false;
  }
  return true;
}

// Whether the normalised message carries all the stored one holds: its
// words under another key or in another shape, a key its role does not
// keep, or a value normalisation replaces are all losses.
function messageKeepsAll(stored, normalized) {
  for (const key in stored) {
    const value = stored[key];
    const kept = key === 'trace' && Array.isArray(value)
      ? traceKeepsAll(value, normalized.trace)
      : keepsAll(value, normalized[key]);
    if (!kept) return false;
  }
  return true;
}

/**
 * True when normalising a parsed stored conversation would drop or change
 * something of it: an item that is not a conversation, a value of its own
 * that its normalised form does not carry (a key no conversation keeps,
 * such as its messages under another name, or a value replaced by a
 * default), a `messages` value that is present but not a list, a message
 * that normalises to nothing, or anything a message holds that its
 * normalised form does not carry. `normalized` is what
 * `normalizeConversation` made of the item. The store keeps a stored list
 * holding such an item as a copy before its first save replaces it.
 */
export function conversationLoadDrops(item, normalized) {
  if (conversationValuesDrop(item, normalized)) return true;
  return item !== normalized && messagesDrop(item, normalized);
}

/**
 * The part of `conversationLoadDrops` that looks at a conversation's own
 * values alone, messages aside: cheap enough to run over a whole history
 * while it loads, before the page changes any of them (a question sent
 * changes a conversation's time and preview where it stands).
 */
export function conversationValuesDrop(item, normalized) {
  if (!isRecord(item)) return true;
  // A record taken as it is loses nothing: most of a long history.
  if (item === normalized) return false;
  for (const key in item) {
    if (key !== 'messages' && !keepsAll(item[key], normalized[key])) return true;
  }
  return false;
}

/**
 * The part of `conversationLoadDrops` that looks at the messages alone, for
 * an item `conversationValuesDrop` passed.
 */
export function messagesDrop(item, normalized) {
  if (item.messages === undefined) return false;
  if (!Array.isArray(item.messages)) return true;
  // Every message before this one was kept, so it is messages[at] of the normalised conversation.
  for (let at = 0; at < item.messages.length; at += 1) {
    const message = item.messages[at];
    if (!isKeptMessage(message) || !messageKeepsAll(message, normalized.messages[at])) return true;
  }
  return false;
}

/** The normalised conversations of a parsed stored value; anything but a list gives none. */
export function normalizeConversationList(value) {
  return normalizeList(value, normalizeConversation);
}

/** The normalised folder sources of a parsed stored value; anything but a list gives none. */
export function normalizeFolderSourceList(value) {
  return normalizeList(value, normalizeFolderSource);
}
