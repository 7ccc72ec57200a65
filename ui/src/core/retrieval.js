// The Retrieval Adapter finds the passages of the folder sources that a
// message names with "@" tokens. It is purely lexical: every chunk of the
// named sources is scored by substring counts on texts folded at indexing
// time, the five best are kept and a highlighted passage is cut from each.
// It reads the Document Store and the folder source list and changes nothing.

import { throwIfAborted } from './abort.js';
import { ARCHIVE_ID } from './directives.js';
import { foldText } from './document_store.js';
import { safeSlice } from './text_units.js';

export const MAX_RESULTS = 5;
export const WHOLE_QUERY_BONUS = 8;
export const WHOLE_QUERY_MIN_LENGTH = 4;
export const TERM_WEIGHT = 2;
export const REPEAT_WEIGHT = 0.5;
export const MAX_COUNTED_REPEATS = 3;
export const NAME_WEIGHT = 1.5;
export const MIN_TERM_LENGTH = 2;
export const HIGHLIGHT_BEFORE = 120;
export const HIGHLIGHT_AFTER = 220;
export const HIGHLIGHT_DEFAULT = 320;

/** The words of a folded query of at least two characters, without repeats, in order. */
export function queryTerms(foldedQuery) {
  const terms = [];
  const seen = new Set();
  for (const word of String(foldedQuery ?? '').split(' ')) {
    if (word.length < MIN_TERM_LENGTH || seen.has(word)) continue;
    seen.add(word);
    terms.push(word);
  }
  return terms;
}

// Non-overlapping occurrences, scanning from the start and resuming after
// each hit; counting stops at `cap`, beyond which the score no longer grows.
function countOccurrences(haystack, needle, cap) {
  let count = 0;
  let from = 0;
  while (count < cap) {
    const at = haystack.indexOf(needle, from);
    if (at < 0) break;
    count += 1;
    from = at + needle.length;
  }
  return count;
}

/** The lexical score of a chunk for a folded query and its terms. */
export function scoreChunk(chunk, foldedQuery, terms) {
  const text = chunk.normalizedText;
  const name = chunk.normalizedDocName;
  let score = 0;
  let everyTermFound = true;
  for (const term of terms) {
    const count = countOccurrences(text, term, MAX_COUNTED_REPEATS + 1);
    if (count > 0) score += TERM_WEIGHT + REPEAT_WEIGHT * Math.min(count - 1, MAX_COUNTED_REPEATS);
    else everyTermFound = false;
    if (name.includes(term)) score += NAME_WEIGHT;
  }
  // Every term is a word of the folded query, so the whole query can only
  // occur where every term does; the full scan is skipped elsewhere.
  if (everyTermFound && foldedQuery.length >= WHOLE_QUERY_MIN_LENGTH && text.includes(foldedQuery)) {
    score += WHOLE_QUERY_BONUS;
  }
  return score;
}

/**
 * At most `limit` of the sorted items ({chunk, score}). With `compare`, the
 * best item of each document comes first (up to the limit), then the best
 * items not taken yet; that order is kept.
 */
export function selectResults(sorted, { compare = false, limit = MAX_RESULTS } = {}) {
  if (!compare) return sorted.slice(0, limit);
  const picked = [];
  const documents = new Set();
  for (const item of sorted) {
    if (picked.length >= limit) break;
    if (documents.has(item.chunk.docId)) continue;
    documents.add(item.chunk.docId);
    picked.push(item);
  }
  const taken = new Set(picked.map((item) => item.chunk.chunkId));
  for (const item of sorted) {
    if (picked.length >= limit) break;
    if (taken.has(item.chunk.chunkId)) continue;
    taken.add(item.chunk.chunkId);
    picked.push(item);
  }
  return picked;
}

// Lower-casing may lengthen a text (U+0130 becomes two units), which would
// move every later position; characters that change length stay as written
// so a position in the lower-cased text is a position in the original.
function lowerKeepingPositions(text) {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  let out = '';
  for (const character of text) {
    const folded = character.toLowerCase();
    out += folded.length === character.length ? folded : character;
  }
  return out;
}

const HIGHLIGHT_WORD = /[a-z0-9\u00e0-\u00ff]{2,}/g;

/**
 * The passage to mark in a chunk's text for the query as typed: around the
 * first query word (in query order) that occurs, else the text's start.
 * Accents must match: ‘perche’ does not find ‘perché’.
 */
export function makeHighlight(text, query) {
  const source = String(text ?? '');
  const words = lowerKeepingPositions(String(query ?? '')).match(HIGHLIGHT_WORD) ?? [];
  const lower = lowerKeepingPositions(source);
  for (const word of words) {
    const at = lower.indexOf(word);
    if (at < 0) continue;
    const start = Math.max(0, at - HIGHLIGHT_BEFORE);
    const end = Math.min(source.length, at + HIGHLIGHT_AFTER);
    return safeSlice(source, start, end).trim();
  }
  return safeSlice(source, 0, Math.min(source.length, HIGHLIGHT_DEFAULT)).trim();
}

/**
 * The folder source ids to search, without repeats, in the order first
 * added: the archive entry adds every active ready source in list order;
 * any other entry adds its source when it is available.
 */
export function resolveSourceIds(requestedSources, state) {
  const ids = [];
  const seen = new Set();
  const add = (id) => {
    if (seen.has(id)) return;
    seen.add(id);
    ids.push(id);
  };
  const folders = Array.isArray(state?.orlume) ? state.orlume : [];
  for (const entry of requestedSources ?? []) {
    if (entry.special && entry.id === ARCHIVE_ID) {
      for (const source of folders) if (source.active && source.status === 'ready') add(source.id);
      continue;
    }
    if (entry.available && entry.orlumeId) add(entry.orlumeId);
  }
  return ids;
}

function toResult(item, query) {
  const { chunk } = item;
  return {
    sourceId: chunk.sourceId,
    score: item.score,
    snippet: {
      docId: chunk.docId,
      chunkId: chunk.chunkId,
      docName: chunk.docName,
      page: null,
      text: chunk.text,
      highlight: makeHighlight(chunk.text, query),
    },
  };
}

/**
 * The chunks that score above 0, as {chunk, score}, in chunk order. Where a
 * chunk has a word summary in `termIndex` its term counts come from there
 * (the same figures as `scoreChunk`, without rescanning the text once per
 * term); otherwise `scoreChunk` scans its text.
 */
export function scoreChunks(chunks, foldedQuery, terms, termIndex = null) {
  const scored = [];
  const countsFor = termIndex ? termIndex.matcher(terms) : null;
  const counts = new Float64Array(terms.length);
  const nameBonus = new Map();
  for (const chunk of chunks) {
    if (!countsFor || !countsFor(chunk, counts)) {
      const score = scoreChunk(chunk, foldedQuery, terms);
      if (score > 0) scored.push({ chunk, score });
      continue;
    }
    let score = 0;
    let everyTermFound = true;
    for (let t = 0; t < terms.length; t += 1) {
      const count = counts[t];
      if (count > 0) score += TERM_WEIGHT + REPEAT_WEIGHT * Math.min(count - 1, MAX_COUNTED_REPEATS);
      else everyTermFound = false;
    }
    let bonus = nameBonus.get(chunk.normalizedDocName);
    if (bonus === undefined) {
      bonus = 0;
      for (const term of terms) if (chunk.normalizedDocName.includes(term)) bonus += NAME_WEIGHT;
      nameBonus.set(chunk.normalizedDocName, bonus);
    }
    score += bonus;
    if (everyTermFound && foldedQuery.length >= WHOLE_QUERY_MIN_LENGTH && chunk.normalizedText.includes(foldedQuery)) {
      score += WHOLE_QUERY_BONUS;
    }
    if (score > 0) scored.push({ chunk, score });
  }
  return scored;
}

/**
 * The ranked results for a context over the chunks of the named sources;
 * `termIndex` (the Document Store's) is optional and only saves time.
 */
export function rankChunks(context, chunks, termIndex = null) {
  const query = context.directives.cleanText;
  const foldedQuery = foldText(query);
  const terms = queryTerms(foldedQuery);
  if (terms.length === 0) return [];
  const scored = scoreChunks(chunks, foldedQuery, terms, termIndex);
  // Array sort is stable, so equal scores keep the sources' and chunks' order.
  scored.sort((a, b) => b.score - a.score);
  return selectResults(scored, { compare: context.directives.compare }).map((item) => toResult(item, query));
}

/**
 * A Retrieval Adapter over `store` (a Document Store). `getState` answers
 * the page state (`orlume`), `getMode` the effective runtime mode, and
 * `getDemoResult` the one demo result used in mode "mock".
 */
export function createRetrievalAdapter({
  store,
  getState = () => ({}),
  getMode = () => 'llama',
  getDemoResult = () => null,
}) {
  function find(context) {
    const requested = context.requestedSources ?? [];
    if (getMode() === 'mock') {
      const archive = requested.some((entry) => entry.id === ARCHIVE_ID && entry.available);
      const demo = archive ? getDemoResult() : null;
      return demo ? [demo] : [];
    }
    const sourceIds = resolveSourceIds(requested, getState());
    if (sourceIds.length === 0) return [];
    return rankChunks(context, store.getChunks(sourceIds), store.termIndex);
  }

  async function search(context, { signal } = {}) {
    throwIfAborted(signal);
    const results = find(context);
    throwIfAborted(signal);
    return results;
  }

  return { search };
}
