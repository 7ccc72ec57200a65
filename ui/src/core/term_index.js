// Word summaries of folded chunk texts, so that a question does not rescan
// every chunk's text once per query term.
//
// A folded text is runs of "a"-"z"/"0"-"9" separated by single blanks, and a
// query term holds no blank, so an occurrence of a term never crosses a
// blank. Counting the non-overlapping occurrences of a term in a text
// (scanning from the start, resuming after each hit) therefore equals the
// sum, over the text's words, of the word's multiplicity times the term's
// non-overlapping occurrences in that word. Each chunk is summarised once at
// indexing as its distinct word ids with their multiplicities; a question
// finds, once, which vocabulary words contain each term, and a chunk's count
// for a term is then a sum over its own words. The result equals a scan of
// the text exactly.
//
// State: the vocabulary (id to word, and a hash table from word to id), only
// ever growing; the vocabulary joined by LF with each word's start offset,
// rebuilt lazily after it grew; a weak map from chunk objects to their
// summaries, so a chunk dropped by the Document Store takes its summary
// with it.

const SEPARATOR = '\n';

const EMPTY = -1;

export function createTermIndex() {
  const words = [];
  // Open addressing from a word's hash to its id, so a chunk's words are
  // found without cutting each one out of the text as a string first.
  let table = new Int32Array(1 << 12).fill(EMPTY);
  let hashes = new Int32Array(1 << 10);
  let joined = '';
  let starts = new Int32Array(0);
  let joinedCount = 0;
  const summaries = new WeakMap();
  // Scratch space for summarising one chunk: the serial of the last chunk
  // that used each word id, and the word's slot in that chunk's summary.
  let seenIn = new Int32Array(1 << 10);
  let slotOf = new Int32Array(1 << 10);
  let serial = 0;

  function grow(array) {
    const grown = new Int32Array(array.length * 2);
    grown.set(array);
    return grown;
  }

  function rehash() {
    table = new Int32Array(table.length * 2).fill(EMPTY);
    const mask = table.length - 1;
    for (let id = 0; id < words.length; id += 1) {
      let at = hashes[id] & mask;
      while (table[at] !== EMPTY) at = (at + 1) & mask;
      table[at] = id;
    }
  }

  function sameWord(id, text, start, end) {
    const word = words[id];
    if (word.length !== end - start) return false;
    for (let i = 0; i < word.length; i += 1) {
      if (word.charCodeAt(i) !== text.charCodeAt(start + i)) return false;
    }
    return true;
  }

  function idFor(text, start, end, hash) {
    const mask = table.length - 1;
    let at = hash & mask;
    for (;;) {
      const id = table[at];
      if (id === EMPTY) break;
      if (hashes[id] === hash && sameWord(id, text, start, end)) return id;
      at = (at + 1) & mask;
    }
    const id = words.length;
    words.push(text.slice(start, end));
    if (id >= hashes.length) {
      hashes = grow(hashes);
      seenIn = grow(seenIn);
      slotOf = grow(slotOf);
    }
    hashes[id] = hash;
    table[at] = id;
    if (words.length * 2 > table.length) rehash();
    return id;
  }

  /** Records the word summary of a chunk's folded text. */
  function add(chunk) {
    serial += 1;
    const text = chunk.normalizedText;
    const ids = [];
    const counts = [];
    let start = 0;
    while (start < text.length) {
      let end = start;
      let hash = 0x811c9dc5;
      while (end < text.length) {
        const unit = text.charCodeAt(end);
        if (unit === 32) break;
        hash = Math.imul(hash ^ unit, 16777619);
        end += 1;
      }
      if (end > start) {
        const id = idFor(text, start, end, hash);
        if (seenIn[id] === serial) {
          counts[slotOf[id]] += 1;
        } else {
          seenIn[id] = serial;
          slotOf[id] = ids.length;
          ids.push(id);
          counts.push(1);
        }
      }
      start = end + 1;
    }
    summaries.set(chunk, { ids: Uint32Array.from(ids), counts: Uint32Array.from(counts) });
  }

  function ensureJoined() {
    if (joinedCount === words.length) return;
    joined = words.join(SEPARATOR);
    starts = new Int32Array(words.length);
    let offset = 0;
    for (let id = 0; id < words.length; id += 1) {
      starts[id] = offset;
      offset += words[id].length + 1;
    }
    joinedCount = words.length;
  }

  function wordAt(offset) {
    let low = 0;
    let high = joinedCount - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (starts[middle] <= offset) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  /**
   * A matcher for the terms of one question: `countsFor(chunk, out)` fills
   * `out[t]` with the occurrences of term t in the chunk's folded text and
   * answers true, or answers false when the chunk has no summary.
   */
  function matcher(terms) {
    ensureJoined();
    // Per vocabulary word that contains a term: pairs (term, occurrences).
    const pairsByWord = new Map();
    terms.forEach((term, t) => {
      let from = 0;
      for (;;) {
        const at = joined.indexOf(term, from);
        if (at < 0) break;
        from = at + term.length;
        const id = wordAt(at);
        let pairs = pairsByWord.get(id);
        if (!pairs) {
          pairs = [];
          pairsByWord.set(id, pairs);
        }
        if (pairs.length > 0 && pairs[pairs.length - 2] === t) pairs[pairs.length - 1] += 1;
        else pairs.push(t, 1);
      }
    });
    const slots = new Int32Array(joinedCount);
    const flat = [];
    const bounds = [0];
    for (const [id, pairs] of pairsByWord) {
      for (const value of pairs) flat.push(value);
      bounds.push(flat.length);
      slots[id] = bounds.length - 1;
    }
    const pairs = Int32Array.from(flat);
    const limits = Int32Array.from(bounds);

    return function countsFor(chunk, out) {
      const summary = summaries.get(chunk);
      if (!summary) return false;
      out.fill(0);
      const { ids, counts } = summary;
      for (let k = 0; k < ids.length; k += 1) {
        const id = ids[k];
        const slot = id < slots.length ? slots[id] : 0;
        if (slot === 0) continue;
        const multiplicity = counts[k];
        for (let p = limits[slot - 1]; p < limits[slot]; p += 2) out[pairs[p]] += multiplicity * pairs[p + 1];
      }
      return true;
    };
  }

  return { add, matcher };
}
