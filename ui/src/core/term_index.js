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
// State: the vocabulary (word to id, id to word), only ever growing; the
// vocabulary joined by LF with each word's start offset, rebuilt lazily
// after it grew; a weak map from chunk objects to their summaries, so a
// chunk dropped by the Document Store takes its summary with it.

const SEPARATOR = '\n';

export function createTermIndex() {
  const idsByWord = new Map();
  const words = [];
  let joined = '';
  let starts = new Int32Array(0);
  let joinedCount = 0;
  const summaries = new WeakMap();
  // Scratch space for summarising one chunk: the serial of the last chunk
  // that used each word id, and the word's slot in that chunk's summary.
  let seenIn = new Int32Array(1024);
  let slotOf = new Int32Array(1024);
  let serial = 0;

  function idFor(word) {
    let id = idsByWord.get(word);
    if (id !== undefined) return id;
    id = words.length;
    idsByWord.set(word, id);
    words.push(word);
    if (id >= seenIn.length) {
      const grownSeen = new Int32Array(seenIn.length * 2);
      grownSeen.set(seenIn);
      seenIn = grownSeen;
      const grownSlot = new Int32Array(slotOf.length * 2);
      grownSlot.set(slotOf);
      slotOf = grownSlot;
    }
    return id;
  }

  /** Records the word summary of a chunk's folded text. */
  function add(chunk) {
    serial += 1;
    const ids = [];
    const counts = [];
    for (const word of chunk.normalizedText.split(' ')) {
      if (!word) continue;
      const id = idFor(word);
      if (seenIn[id] === serial) {
        counts[slotOf[id]] += 1;
        continue;
      }
      seenIn[id] = serial;
      slotOf[id] = ids.length;
      ids.push(id);
      counts.push(1);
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
