// Positions in page texts count UTF-16 code units. A cut made at such a
// position must never separate the two halves of a surrogate pair, or the
// piece shown to the user would carry a lone surrogate (rendered as U+FFFD
// and, once stored, no longer valid UTF-8 on export).

function isHigh(unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLow(unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** True when a cut at `index` would fall between a high and a low surrogate. */
export function splitsPair(text, index) {
  if (index <= 0 || index >= text.length) return false;
  return isLow(text.charCodeAt(index)) && isHigh(text.charCodeAt(index - 1));
}

/** An end index moved back by one when it would split a pair, so the piece never grows. */
export function safeEnd(text, index) {
  return splitsPair(text, index) ? index - 1 : index;
}

/** A start index moved forward by one when it would split a pair, so the piece never grows. */
export function safeStart(text, index) {
  return splitsPair(text, index) ? index + 1 : index;
}

/** `text.slice(start, end)` with both cut points kept off the middle of a surrogate pair. */
export function safeSlice(text, start, end = text.length) {
  return text.slice(safeStart(text, start), safeEnd(text, end));
}
