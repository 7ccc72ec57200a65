// An answer is rendered section by section. A section ends at a blank line
// after which nothing of the text before it can continue: the next line
// starts at the left margin, is not one more item of a list, and no fenced
// code block or HTML block is open. Each section is converted from Markdown
// on its own, so
//  - the conversion of one section costs time that depends on that section
//    only, never on the length of the whole answer;
//  - a section that is too costly to convert is shown as escaped text while
//    every other one stays formatted;
//  - an answer streamed in pieces ends exactly as the same text rendered at
//    once: where a section ends is decided by lines that have fully arrived,
//    so an end found early stays an end whatever follows.
// Nothing here touches the DOM.

// Line ends as the Markdown converter reads them.
const CARRIAGE_RETURNS = /\r\n?/g;

/** The text with every CR LF and lone CR turned into a line feed. */
export function normalizeLineEnds(text) {
  return text.includes('\r') ? text.replace(CARRIAGE_RETURNS, '\n') : text;
}

const BLANK = /^[ \t]*$/;
const LIST_MARKER = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const FENCE_OPEN = /^( {0,3})(`{3,}|~{3,})(.*)$/;
// HTML blocks that may hold blank lines and Markdown between their tags
// (<details> around paragraphs): a section does not end inside one, as long
// as it stays shorter than HTML_HOLD_LIMIT, so an element left open does not
// hold the rest of the answer.
const HTML_OPEN = /^ {0,3}<([A-Za-z][A-Za-z0-9-]*)(?=[\s/>]|$)/;
const HTML_CLOSE = /^ {0,3}<\/([A-Za-z][A-Za-z0-9-]*)\s*>/;
const HTML_COMMENT_OPEN = /^ {0,3}<!--/;
const HTML_HOLD_LIMIT = 16 * 1024;
const HTML_BLOCK_TAGS = new Set(`address article aside blockquote center details dialog dir div dl fieldset
  figcaption figure footer form header hgroup main menu nav ol pre section summary table ul`.split(/\s+/));

function fenceOf(line) {
  const match = FENCE_OPEN.exec(line);
  if (!match) return null;
  // An info string after backticks may not hold a backtick.
  if (match[2][0] === '`' && match[3].includes('`')) return null;
  return { mark: match[2][0], length: match[2].length };
}

function closesFence(line, fence) {
  const trimmed = line.replace(/^ {0,3}/, '');
  if (trimmed.length < fence.length || trimmed[0] !== fence.mark) return false;
  let run = 0;
  while (trimmed[run] === fence.mark) run += 1;
  return run >= fence.length && BLANK.test(trimmed.slice(run));
}

// HTML elements opened at the start of a line and not closed on it.
function updateHtml(state, line) {
  if (state.comment) {
    if (line.includes('-->')) state.comment = false;
    return;
  }
  if (HTML_COMMENT_OPEN.test(line)) {
    state.comment = !line.includes('-->', line.indexOf('<!--') + 4);
    return;
  }
  const close = HTML_CLOSE.exec(line);
  if (close) {
    const at = state.html.lastIndexOf(close[1].toLowerCase());
    if (at >= 0) state.html.length = at;
    return;
  }
  const open = HTML_OPEN.exec(line);
  if (!open) return;
  const name = open[1].toLowerCase();
  if (!HTML_BLOCK_TAGS.has(name)) return;
  if (line.includes(`</${name}`) || /\/>\s*$/.test(line)) return;
  state.html.push(name);
}

/**
 * Finds where sections start. `scan(text, final)` reads the lines of `text`
 * that it has not read yet and answers the start offsets of every section
 * found so far (the first is 0). Only lines ended by a line feed are read,
 * unless `final`: then the text is whole and its last line is read too.
 * A text that does not continue the one read before starts the scan over.
 */
export function createSectionScanner() {
  let text = '';
  let state;
  function reset() {
    state = { at: 0, starts: [0], blank: false, fence: null, list: false, html: [], comment: false, finalRead: false };
  }
  reset();

  function readLine(line, lineStart) {
    if (state.fence) {
      if (closesFence(line, state.fence)) state.fence = null;
      return;
    }
    if (BLANK.test(line)) {
      state.blank = true;
      return;
    }
    const sectionStart = state.starts[state.starts.length - 1];
    const htmlOpen = state.html.length > 0 || state.comment;
    if (htmlOpen && lineStart - sectionStart > HTML_HOLD_LIMIT) {
      state.html = [];
      state.comment = false;
    }
    const held = state.html.length > 0 || state.comment;
    const margin = line[0] !== ' ' && line[0] !== '\t';
    if (state.blank && !held && margin && !(state.list && LIST_MARKER.test(line))) {
      state.starts.push(lineStart);
      state.list = false;
    }
    state.blank = false;
    if (LIST_MARKER.test(line)) state.list = true;
    const fence = fenceOf(line);
    if (fence) {
      state.fence = fence;
      return;
    }
    updateHtml(state, line);
  }

  return {
    scan(next, final = false) {
      if (state.finalRead && final && next === text) return state.starts;
      if (!next.startsWith(text) || state.finalRead) reset();
      text = next;
      for (;;) {
        const end = text.indexOf('\n', state.at);
        if (end === -1) break;
        readLine(text.slice(state.at, end), state.at);
        state.at = end + 1;
      }
      if (final && state.at < text.length) {
        readLine(text.slice(state.at), state.at);
        state.at = text.length;
        state.finalRead = true;
      }
      return state.starts;
    },
  };
}

/** The sections of a whole text: [{ start, end }] covering it in order. */
export function splitSections(text) {
  const starts = createSectionScanner().scan(text, true);
  return starts.map((start, index) => ({ start, end: index + 1 < starts.length ? starts[index + 1] : text.length }));
}

// ---------------------------------------------------------------------------
// Link definitions

const LIST_MARKER_AT = /^(?:[-+*]|\d{1,9}[.)])[ \t]/;

// The container markers at the start of a line (quote markers, list
// markers, and every two columns of indentation as one level): how many
// levels, whether the last was a list marker, and where the content starts.
function containersOf(line) {
  let depth = 0;
  let item = false;
  let at = 0;
  for (;;) {
    let spaces = 0;
    while (line[at] === ' ' || line[at] === '\t') {
      spaces += line[at] === '\t' ? 4 : 1;
      at += 1;
    }
    depth += Math.floor(spaces / 2);
    if (line[at] === '>') {
      depth += 1;
      item = false;
      at += 1;
      continue;
    }
    const marker = LIST_MARKER_AT.exec(line.slice(at, at + 12));
    if (!marker) return { depth, item, at };
    depth += 1;
    item = true;
    at += marker[0].length - 1;
  }
}

// Whether the line defines a link reference: "[label]:" after any quote and
// list markers, so that a definition is found wherever it stands.
function definesLink(line) {
  const rest = line.slice(containersOf(line).at).trimStart();
  return rest[0] === '[' && /^\[[^\]\n]+\]:/.test(rest);
}

/** Whether the section may define a link reference that other sections use. */
export function mayDefineLinks(text) {
  return text.includes(']:') && text.split('\n').some((line) => line.includes(']:') && definesLink(line));
}
