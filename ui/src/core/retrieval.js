// The Retrieval Adapter finds the passages of the folder sources that a
// message names with "@" tokens. It is purely lexical: every chunk of the
// named sources is scored by substring counts on texts folded at indexing
// time, the five best are kept and a highlighted passage is cut from each.
// It reads the Document Store and the folder source list and changes nothing.

import { throwIfAborted } from './abort.js';
import { ARCHIVE_ID } from './directives.js';
import { foldText } from './document_store.js';
import { countOccurrences } from './term_index.js';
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

function termScore(count) {
  return TERM_WEIGHT + REPEAT_WEIGHT * Math.min(count - 1, MAX_COUNTED_REPEATS);
}

/** The lexical score of a chunk for a folded query and its terms. */
export function scoreChunk(chunk, foldedQuery, terms) {
  const text = chunk.normalizedText;
  const name = chunk.normalizedDocName;
  let score = 0;
  let everyTermFound = true;
  for (const term of terms) {
    const count = countOccurrences(text, term, MAX_COUNTED_REPEATS + 1);
    if (count > 0) score += termScore(count);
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
 * At most `limit` of the sorted items ({chunk, score}, any iterable that
 * can be walked twice). With `compare`, the best item of each document
 * comes first (up to the limit), then the best items not taken yet; that
 * order is kept.
 */
export function selectResults(sorted, { compare = false, limit = MAX_RESULTS } = {}) {
  const picked = [];
  if (!compare) {
    for (const item of sorted) {
      if (picked.length >= limit) break;
      picked.push(item);
    }
    return picked;
  }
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

/** The chunks that score above 0, as {chunk, score}, in chunk order: a scan of every text. */
export function scoreChunks(chunks, foldedQuery, terms) {
  const scored = [];
  for (const chunk of chunks) {
    const score = scoreChunk(chunk, foldedQuery, terms);
    if (score > 0) scored.push({ chunk, score });
  }
  return scored;
}

// The chunks of the named sources that score above 0, in `getChunks`
// order, as parallel lists of chunks and scores, from the store's term
// index: only chunks that hold a term in their folded text or name are
// looked at, since every other chunk scores 0.
function collectIndexed(termIndex, sourceIds, foldedQuery, terms) {
  const chunks = [];
  const scores = [];
  const wholeQuery = foldedQuery.length >= WHOLE_QUERY_MIN_LENGTH;
  // A query of one term occurs in a text exactly when the term does.
  const wholeIsTerm = terms.length === 1 && terms[0] === foldedQuery;
  termIndex.match(sourceIds, terms, (chunk, counts, names, at) => {
    let score = 0;
    let everyTermFound = true;
    for (let t = 0; t < terms.length; t += 1) {
      const count = counts[at + t];
      if (count > 0) score += termScore(count);
      else everyTermFound = false;
      if (names[at + t]) score += NAME_WEIGHT;
    }
    if (everyTermFound && wholeQuery && (wholeIsTerm || chunk.normalizedText.includes(foldedQuery))) {
      score += WHOLE_QUERY_BONUS;
    }
    if (score > 0) {
      chunks.push(chunk);
      scores.push(score);
    }
  });
  return { chunks, scores };
}

/** What `scoreChunks` answers over `getChunks(sourceIds)` of the store whose term index is given. */
export function scoreIndexed(termIndex, sourceIds, foldedQuery, terms) {
  const { chunks, scores } = collectIndexed(termIndex, sourceIds, foldedQuery, terms);
  return chunks.map((chunk, k) => ({ chunk, score: scores[k] }));
}

/**
 * The items ({chunk, score}) of parallel lists by score, highest first,
 * equal scores in list order (the sources' and chunks' order), made as they
 * are read: one pass over the lists per score value reached. A question
 * reads only the first few, and sorting every match of a large folder would
 * cost more than finding them.
 */
function byScore(chunks, scores) {
  return {
    * [Symbol.iterator]() {
      let value = Infinity;
      for (;;) {
        // The highest score below the last one reached.
        let next = -Infinity;
        for (let k = 0; k < scores.length; k += 1) {
          if (scores[k] < value && scores[k] > next) next = scores[k];
        }
        if (next === -Infinity) return;
        value = next;
        for (let k = 0; k < scores.length; k += 1) {
          if (scores[k] === value) yield { chunk: chunks[k], score: value };
        }
      }
    },
  };
}

function rank(context, collect) {
  const query = context.directives.cleanText;
  const foldedQuery = foldText(query);
  const terms = queryTerms(foldedQuery);
  if (terms.length === 0) return [];
  const { chunks, scores } = collect(foldedQuery, terms);
  return selectResults(byScore(chunks, scores), { compare: context.directives.compare })
    .map((item) => toResult(item, query));
}

/** The ranked results for a context over the chunks of the named sources: a scan of every chunk. */
export function rankChunks(context, chunks) {
  return rank(context, (foldedQuery, terms) => {
    const scored = scoreChunks(chunks, foldedQuery, terms);
    return { chunks: scored.map((item) => item.chunk), scores: scored.map((item) => item.score) };
  });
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
    // The store's term index answers what a scan of its chunks would.
    if (store.termIndex) {
      return rank(context, (foldedQuery, terms) => collectIndexed(store.termIndex, sourceIds, foldedQuery, terms));
    }
    return rankChunks(context, store.getChunks(sourceIds));
  }

  async function search(context, { signal } = {}) {
    throwIfAborted(signal);
    const results = find(context);
    throwIfAborted(signal);
    return results;
  }

  return { search };
}
