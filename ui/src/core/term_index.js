// An inverted index of folded chunk texts and document names, kept per
// folder source, so that a question costs what its matching chunks cost
// instead of a pass over every chunk.
//
// A folded text is runs of "a"-"z"/"0"-"9" separated by single blanks, and a
// query term holds no blank, so an occurrence of a term never crosses a
// blank. Counting the non-overlapping occurrences of a term in a text
// (scanning from the start, resuming after each hit) therefore equals the
// sum, over the text's words, of the word's multiplicity times the term's
// non-overlapping occurrences in that word; and a name holds a term exactly
// when one of its words does. So each source keeps:
// - its vocabulary: the distinct words of its chunk texts and names;
// - postings from each word to the chunks that hold it, with the word's
//   multiplicity there, and to the runs of chunks whose name holds it;
// - postings from every two- and three-character piece of a word to the
//   words that contain it, so the words that contain a term are found
//   without a pass over the vocabulary and then confirmed by the exact test.
//
// A source's index is built whole when the source is indexed and dropped
// whole when it is cleared or indexed again, so its vocabulary holds only
// the words of the chunks it serves. A document taken over by another
// source leaves its chunks marked dead (and released) in the earlier
// source's index; once a quarter of the chunks there are dead, that index is
// built again from the live ones.

// A score counts at most four occurrences of a term (the first and three
// repeats), so postings and sums stop there.
export const COUNT_CAP = 4;

const BLANK = 32;
const EMPTY = -1;
const FNV_OFFSET = 0x811c9dc5;
const FNV_PRIME = 16777619;

// Pieces of words: "0"-"9" and "a"-"z" give 36 symbols; a two-character
// piece has the code 36a + b, a three-character one 1296 + 1296a + 36b + c.
const SYMBOLS = 36;
const PAIRS = SYMBOLS * SYMBOLS;
const PIECE_CODES = PAIRS + PAIRS * SYMBOLS;

function symbolOf(unit) {
  if (unit >= 97 && unit <= 122) return unit - 87;
  if (unit >= 48 && unit <= 57) return unit - 48;
  return -1;
}

function pairCode(a, b) {
  return a * SYMBOLS + b;
}

function tripleCode(a, b, c) {
  return PAIRS + (a * SYMBOLS + b) * SYMBOLS + c;
}

/**
 * Non-overlapping occurrences of `needle` in `haystack`, scanning from the
 * start and resuming after each hit; counting stops at `cap`, beyond which
 * a score no longer grows.
 */
export function countOccurrences(haystack, needle, cap = COUNT_CAP) {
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

/** A typed array of the same kind, at least `needed` long, holding `array`'s values. */
function grown(array, needed) {
  let length = array.length;
  while (length < needed) length *= 2;
  const larger = new array.constructor(length);
  larger.set(array);
  return larger;
}

// Scratch space shared by every build: which word last saw each piece code
// (so a word posts a piece once) and the per-code counts of one build.
let pieceSeenBy = new Int32Array(PIECE_CODES).fill(-1);
let pieceWordSerial = 0;
const pieceCounts = new Int32Array(PIECE_CODES);

/**
 * Visits each distinct piece code of `word` once: its two-character pieces
 * and its three-character pieces. Pieces holding a character outside the
 * folded alphabet are skipped; a folded word holds none.
 */
function forEachPiece(word, visit) {
  pieceWordSerial += 1;
  if (pieceWordSerial === 0x7fffffff) {
    pieceSeenBy = new Int32Array(PIECE_CODES).fill(-1);
    pieceWordSerial = 0;
  }
  let previous2 = -1;
  let previous = -1;
  for (let i = 0; i < word.length; i += 1) {
    const symbol = symbolOf(word.charCodeAt(i));
    if (previous >= 0 && symbol >= 0) {
      const pair = pairCode(previous, symbol);
      if (pieceSeenBy[pair] !== pieceWordSerial) {
        pieceSeenBy[pair] = pieceWordSerial;
        visit(pair);
      }
      if (previous2 >= 0) {
        const triple = tripleCode(previous2, previous, symbol);
        if (pieceSeenBy[triple] !== pieceWordSerial) {
          pieceSeenBy[triple] = pieceWordSerial;
          visit(triple);
        }
      }
    }
    previous2 = previous;
    previous = symbol;
  }
}

/**
 * The distinct words of the folded texts and names of one source, with a
 * hash table from word to id that reads words in place, so a repeated word
 * is not cut out of its text again.
 */
function createVocabulary() {
  const words = [];
  let table = new Int32Array(1 << 6).fill(EMPTY);
  let hashes = new Int32Array(1 << 5);
  // The characters of every word, one after the other: comparing a word
  // read in place with these is cheaper than with the word's string.
  let pool = new Uint16Array(1 << 8);
  let poolLength = 0;
  let wordStarts = new Int32Array(1 << 5);

  function rehash() {
    table = new Int32Array(table.length * 2).fill(EMPTY);
    const mask = table.length - 1;
    for (let id = 0; id < words.length; id += 1) {
      let at = hashes[id] & mask;
      while (table[at] !== EMPTY) at = (at + 1) & mask;
      table[at] = id;
    }
  }

  /** The id of `text[start, end)`, hashed to `hash`, added when new. */
  function idFor(text, start, end, hash) {
    const mask = table.length - 1;
    const length = end - start;
    let at = hash & mask;
    for (;;) {
      const id = table[at];
      if (id === EMPTY) break;
      if (hashes[id] === hash && wordStarts[id + 1] - wordStarts[id] === length) {
        const from = wordStarts[id];
        let i = 0;
        while (i < length && pool[from + i] === text.charCodeAt(start + i)) i += 1;
        if (i === length) return id;
      }
      at = (at + 1) & mask;
    }
    const id = words.length;
    words.push(text.slice(start, end));
    if (id + 2 > hashes.length) {
      hashes = grown(hashes, id + 2);
      wordStarts = grown(wordStarts, id + 2);
    }
    if (poolLength + length > pool.length) pool = grown(pool, poolLength + length);
    for (let i = 0; i < length; i += 1) pool[poolLength + i] = text.charCodeAt(start + i);
    poolLength += length;
    wordStarts[id + 1] = poolLength;
    hashes[id] = hash;
    table[at] = id;
    if (words.length * 2 > table.length) rehash();
    return id;
  }

  return { words, idFor };
}

/**
 * Postings by word, built owner (chunk or run) by owner in rising order:
 * `starts[w]` to `starts[w + 1]` index the owners of word w and the word's
 * count in each, capped.
 */
function createPostingsBuilder() {
  let pairWords = new Int32Array(1 << 8);
  let pairCounts = new Uint8Array(1 << 8);
  let length = 0;
  const ownerStarts = [];
  // Per word: the last owner that posted it and the slot of that pair.
  let lastOwner = new Int32Array(1 << 5).fill(-1);
  let slotOf = new Int32Array(1 << 5);

  /** Adds the words of a folded text as the next owner's. */
  function addOwner(vocabulary, text) {
    const owner = ownerStarts.length;
    ownerStarts.push(length);
    // Locals in the loop, stored back at the end.
    let words = pairWords;
    let counts = pairCounts;
    let last = lastOwner;
    let slots = slotOf;
    let size = length;
    let start = 0;
    const textLength = text.length;
    while (start < textLength) {
      let end = start;
      let hash = FNV_OFFSET;
      for (; end < textLength; end += 1) {
        const unit = text.charCodeAt(end);
        if (unit === BLANK) break;
        hash = Math.imul(hash ^ unit, FNV_PRIME);
      }
      if (end > start) {
        const word = vocabulary.idFor(text, start, end, hash);
        if (word >= last.length) {
          const larger = grown(last, word + 1);
          larger.fill(-1, last.length);
          last = larger;
          slots = grown(slots, word + 1);
        }
        if (last[word] === owner) {
          const slot = slots[word];
          if (counts[slot] < COUNT_CAP) counts[slot] += 1;
        } else {
          if (size === words.length) {
            words = grown(words, size + 1);
            counts = grown(counts, size + 1);
          }
          last[word] = owner;
          slots[word] = size;
          words[size] = word;
          counts[size] = 1;
          size += 1;
        }
      }
      start = end + 1;
    }
    pairWords = words;
    pairCounts = counts;
    lastOwner = last;
    slotOf = slots;
    length = size;
  }

  function finish(wordCount) {
    const starts = new Int32Array(wordCount + 1);
    for (let i = 0; i < length; i += 1) starts[pairWords[i] + 1] += 1;
    for (let w = 0; w < wordCount; w += 1) starts[w + 1] += starts[w];
    const fill = starts.slice(0, wordCount);
    const owners = new Int32Array(length);
    const counts = new Uint8Array(length);
    ownerStarts.push(length);
    for (let owner = 0; owner + 1 < ownerStarts.length; owner += 1) {
      for (let i = ownerStarts[owner]; i < ownerStarts[owner + 1]; i += 1) {
        const at = fill[pairWords[i]];
        fill[pairWords[i]] = at + 1;
        owners[at] = owner;
        counts[at] = pairCounts[i];
      }
    }
    return { starts, owners, counts };
  }

  return { addOwner, finish };
}

// Postings from piece codes to the words that contain them, keeping only
// the codes that occur: `codes` rising, `starts` and `words` as above.
function buildPieceIndex(words) {
  pieceCounts.fill(0);
  for (const word of words) forEachPiece(word, (code) => { pieceCounts[code] += 1; });
  let present = 0;
  for (let code = 0; code < PIECE_CODES; code += 1) if (pieceCounts[code] > 0) present += 1;
  const codes = new Int32Array(present);
  const starts = new Int32Array(present + 1);
  let at = 0;
  for (let code = 0; code < PIECE_CODES; code += 1) {
    if (pieceCounts[code] === 0) continue;
    codes[at] = code;
    starts[at + 1] = starts[at] + pieceCounts[code];
    // From here on the count array holds where the code's next word goes.
    pieceCounts[code] = starts[at];
    at += 1;
  }
  const ids = new Int32Array(starts[present]);
  words.forEach((word, id) => {
    forEachPiece(word, (code) => {
      ids[pieceCounts[code]] = id;
      pieceCounts[code] += 1;
    });
  });
  return { codes, starts, words: ids };
}

/**
 * The index of one source's chunk list. A run is the stretch of consecutive
 * chunks of one document, which the name postings point at.
 */
function buildSegment(chunks) {
  const vocabulary = createVocabulary();
  const text = createPostingsBuilder();
  for (let c = 0; c < chunks.length; c += 1) text.addOwner(vocabulary, chunks[c].normalizedText);

  const runStarts = [];
  const runDocs = [];
  const names = createPostingsBuilder();
  for (let c = 0; c < chunks.length; c += 1) {
    const chunk = chunks[c];
    // A document's chunks stand together in a list and share its name.
    if (c > 0 && chunks[c - 1].docId === chunk.docId) continue;
    runStarts.push(c);
    runDocs.push(chunk.docId);
    names.addOwner(vocabulary, chunk.normalizedDocName);
  }
  runStarts.push(chunks.length);

  const wordCount = vocabulary.words.length;
  return {
    // A chunk gone with its document is null here.
    chunks: chunks.slice(),
    deadCount: 0,
    words: vocabulary.words,
    text: text.finish(wordCount),
    names: names.finish(wordCount),
    runStarts: Int32Array.from(runStarts),
    runDocs,
    pieces: buildPieceIndex(vocabulary.words),
    // Per-question scratch, made at the first question.
    stamp: null,
    slot: null,
    epoch: 0,
  };
}

function piecePostings(pieces, code) {
  let low = 0;
  let high = pieces.codes.length - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const found = pieces.codes[middle];
    if (found === code) return [pieces.starts[middle], pieces.starts[middle + 1]];
    if (found < code) low = middle + 1;
    else high = middle - 1;
  }
  return [0, 0];
}

/**
 * The words of a segment that contain `term`, as a flat list of (word id,
 * occurrences in the word) pairs. Words are picked through the rarest piece
 * of the term and confirmed by counting the term in them.
 */
function wordsContaining(segment, term) {
  const found = [];
  const { words, pieces } = segment;
  const confirm = (id) => {
    const count = countOccurrences(words[id], term);
    if (count > 0) found.push(id, count);
  };
  if (term.length === 0 || term.includes(' ')) return found;
  if (term.length < 2) {
    for (let id = 0; id < words.length; id += 1) confirm(id);
    return found;
  }
  const symbols = [];
  for (let i = 0; i < term.length; i += 1) {
    const symbol = symbolOf(term.charCodeAt(i));
    // A folded word holds no other character, so no word contains the term.
    if (symbol < 0) return found;
    symbols.push(symbol);
  }
  let best = null;
  if (term.length === 2) {
    best = piecePostings(pieces, pairCode(symbols[0], symbols[1]));
  } else {
    for (let i = 0; i + 2 < symbols.length; i += 1) {
      const range = piecePostings(pieces, tripleCode(symbols[i], symbols[i + 1], symbols[i + 2]));
      if (!best || range[1] - range[0] < best[1] - best[0]) best = range;
      if (best[1] === best[0]) break;
    }
  }
  for (let p = best[0]; p < best[1]; p += 1) confirm(pieces.words[p]);
  return found;
}

/**
 * The index of the Document Store's chunks by source. `build` makes a
 * source's index from its chunk list without touching the stored state, so
 * the store can build first and commit with `set` afterwards.
 */
export function createTermIndex() {
  const segments = new Map();
  // Per-question scratch: the candidate chunks of one segment, their term
  // counts and name hits, term by term.
  let candidates = new Int32Array(1 << 3);
  // Sums stop at the cap, so bytes hold them.
  let counts = new Uint8Array(1 << 5);
  let nameHits = new Uint8Array(1 << 5);

  function set(sourceId, segment) {
    segments.set(sourceId, segment);
  }

  function remove(sourceId) {
    segments.delete(sourceId);
  }

  /** Marks the chunks of `docId` in a source's index as gone. */
  function removeDocument(sourceId, docId) {
    const segment = segments.get(sourceId);
    if (!segment) return;
    const { runDocs, runStarts, chunks } = segment;
    for (let run = 0; run < runDocs.length; run += 1) {
      if (runDocs[run] !== docId) continue;
      for (let c = runStarts[run]; c < runStarts[run + 1]; c += 1) {
        if (chunks[c] === null) continue;
        // Released at once; the words and postings go at the next rebuild.
        chunks[c] = null;
        segment.deadCount += 1;
      }
    }
    if (segment.deadCount * 4 >= chunks.length) {
      segments.set(sourceId, buildSegment(chunks.filter((chunk) => chunk !== null)));
    }
  }

  function matchSegment(segment, terms, visit) {
    const termCount = terms.length;
    const chunkCount = segment.chunks.length;
    if (!segment.stamp) {
      segment.stamp = new Int32Array(chunkCount);
      segment.slot = new Int32Array(chunkCount);
    }
    segment.epoch += 1;
    if (segment.epoch === 0x7fffffff) {
      segment.stamp.fill(0);
      segment.epoch = 1;
    }
    const { stamp, slot, epoch, text, names, runStarts } = segment;
    const matched = terms.map((term) => wordsContaining(segment, term));
    // Room for every chunk the postings can name, so the loops below never
    // grow an array.
    let bound = 0;
    for (const words of matched) {
      for (let k = 0; k < words.length; k += 2) {
        const word = words[k];
        bound += text.starts[word + 1] - text.starts[word];
        for (let p = names.starts[word]; p < names.starts[word + 1]; p += 1) {
          const run = names.owners[p];
          bound += runStarts[run + 1] - runStarts[run];
        }
      }
    }
    if (bound === 0) return;
    // When the postings can name a good part of the chunks, the counts are
    // kept by chunk, which walks memory in order; otherwise by candidate, so
    // that a question that names few chunks costs little in a large source.
    const dense = bound * 4 >= chunkCount;
    const cells = (dense ? chunkCount : Math.min(bound, chunkCount)) * termCount;
    if (candidates.length < Math.min(bound, chunkCount)) candidates = new Int32Array(Math.min(bound, chunkCount));
    if (counts.length < cells) {
      counts = new Uint8Array(cells);
      nameHits = new Uint8Array(cells);
    }
    counts.fill(0, 0, cells);
    nameHits.fill(0, 0, cells);

    // Locals rather than closure variables and properties in the hot loops.
    const order = candidates;
    const sums = counts;
    const hits = nameHits;
    const { owners, counts: times } = text;
    const textStarts = text.starts;
    let found = 0;
    for (let t = 0; t < termCount; t += 1) {
      const words = matched[t];
      for (let k = 0; k < words.length; k += 2) {
        const word = words[k];
        const inWord = words[k + 1];
        for (let p = textStarts[word], end = textStarts[word + 1]; p < end; p += 1) {
          const c = owners[p];
          if (stamp[c] !== epoch) {
            stamp[c] = epoch;
            slot[c] = dense ? c : found;
            order[found] = c;
            found += 1;
          }
          const at = slot[c] * termCount + t;
          const sum = sums[at] + times[p] * inWord;
          sums[at] = sum < COUNT_CAP ? sum : COUNT_CAP;
        }
        for (let p = names.starts[word], end = names.starts[word + 1]; p < end; p += 1) {
          const run = names.owners[p];
          for (let c = runStarts[run]; c < runStarts[run + 1]; c += 1) {
            if (stamp[c] !== epoch) {
              stamp[c] = epoch;
              slot[c] = dense ? c : found;
              order[found] = c;
              found += 1;
            }
            hits[slot[c] * termCount + t] = 1;
          }
        }
      }
    }

    // Candidates are visited in chunk order: a sort when they are few, a
    // pass over the stamps when they are many.
    if (found * 16 < chunkCount) {
      order.subarray(0, found).sort();
    } else {
      let at = 0;
      for (let c = 0; c < chunkCount; c += 1) if (stamp[c] === epoch) order[at++] = c;
    }
    const { chunks } = segment;
    for (let k = 0; k < found; k += 1) {
      const c = order[k];
      const chunk = chunks[c];
      if (chunk !== null) visit(chunk, sums, hits, slot[c] * termCount);
    }
  }

  /**
   * Calls `visit(chunk, counts, names, at)` for every chunk of the sources,
   * in the order of `getChunks(sourceIds)`, that holds a term in its folded
   * text or folded document name: `counts[at + t]` is the non-overlapping
   * occurrences of term t in the text, capped at COUNT_CAP, and
   * `names[at + t]` is 1 when the name holds the term, else 0. Terms are
   * words of a folded text (no blank). The arrays are scratch space, valid
   * only during the call.
   */
  function match(sourceIds, terms, visit) {
    if (terms.length === 0) return;
    for (const sourceId of sourceIds ?? []) {
      const segment = segments.get(sourceId);
      if (segment) matchSegment(segment, terms, visit);
    }
  }

  /** The vocabulary size and live chunk count of a source's index. */
  function stats(sourceId) {
    const segment = segments.get(sourceId);
    if (!segment) return null;
    return { words: segment.words.length, chunks: segment.chunks.length - segment.deadCount };
  }

  return { build: buildSegment, set, remove, removeDocument, match, stats };
}
