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
// (<details> around paragraphs): a section does not end inside one, however
// long, since the sanitiser reading the whole answer nests all that follows
// inside the element up to its end tag; an element never closed holds the
// rest of the answer, as it does there. The converter ends such a block at
// a blank line; the hold is for the sanitiser.
const HTML_OPEN = /^ {0,3}<([A-Za-z][A-Za-z0-9-]*)(?=[\s/>]|$)/;
const HTML_CLOSE = /^ {0,3}<\/([A-Za-z][A-Za-z0-9-]*)\s*>/;
const HTML_BLOCK_TAGS = new Set(`address article aside blockquote center details dialog dir div dl fieldset
  figcaption figure footer form header hgroup main menu nav ol section summary table ul`.split(/\s+/));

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

// HTML elements opened at the start of a line and not closed on it, each
// with the number of containers around the line.
function updateHtml(state, line, depth) {
  const close = HTML_CLOSE.exec(line);
  if (close) {
    const name = close[1].toLowerCase();
    let at = state.html.length - 1;
    while (at >= 0 && state.html[at].name !== name) at -= 1;
    if (at >= 0) state.html.length = at;
    return;
  }
  const open = HTML_OPEN.exec(line);
  if (!open) return;
  const name = open[1].toLowerCase();
  if (!HTML_BLOCK_TAGS.has(name)) return;
  if (line.includes(`</${name}`) || /\/>\s*$/.test(line)) return;
  state.html.push({ name, depth });
}

// ---------------------------------------------------------------------------
// Blocks
//
// Whether a blank line ends everything before it depends on the blocks open
// there, so the scanner follows them line by line as the converter reads
// them: the containers (quotes and list items, each item with the column
// its content starts at) and the innermost block in them (a paragraph, a
// fenced or indented code block, an HTML block). Inside a list item a fence
// opens and closes at the item's content, wherever the item's marker is;
// an HTML block of a raw kind (script, pre, style, textarea, a comment, a
// processing instruction, a declaration, CDATA) holds blank lines until its
// own end marker, as the converter holds it; every other HTML block ends at
// a blank line. A fence or raw block inside a container ends with it.

// HTML blocks that end only at their own end marker, blank lines included.
const RAW_OPEN = /^ {0,3}(?:<(script|pre|style|textarea)(?=[\s>]|$)|<!--|<\?|<![A-Za-z]|<!\[CDATA\[)/i;
// HTML blocks that end at a blank line and may interrupt a paragraph.
const HTML_BLOCK_NAMES = `address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|dialog
  |dir|div|dl|dt|fieldset|figcaption|figure|footer|form|frame|frameset|h[1-6]|head|header|hr|html|iframe|legend|li|link
  |main|menu|menuitem|meta|nav|noframes|ol|optgroup|option|p|param|search|section|summary|table|tbody|td|tfoot|th|thead
  |title|tr|track|ul`.replace(/\s+/g, '');
const HTML_BLOCK_OPEN = new RegExp(`^ {0,3}</?(?:${HTML_BLOCK_NAMES})(?:[ \\t]+|/?>|$)`, 'i');
// A line that is one complete opening or closing tag and nothing else: an
// HTML block ending at a blank line, which cannot interrupt a paragraph.
const ATTRIBUTE = String.raw`[ \t]+[a-zA-Z:_][\w.:-]*(?:[ \t]*=[ \t]*"[^"\n]*"|[ \t]*=[ \t]*'[^'\n]*'|[ \t]*=[ \t]*[^\s"'=<>\x60]+)?`;
const HTML_TAG_LINE = new RegExp(
  String.raw`^ {0,3}(?:<(?!(?:script|pre|style|textarea)(?![a-z0-9-]))[a-z][a-z0-9-]*(?:${ATTRIBUTE})*?[ \t]*/?>|</[a-z][a-z0-9-]*\s*>)[ \t]*$`,
  'i',
);
const HEADING = /^ {0,3}#{1,6}(?:[ \t]|$)/;
const THEMATIC_BREAK = /^ {0,3}(?:(?:-[ \t]*){3,}|(?:_[ \t]*){3,}|(?:\*[ \t]*){3,})$/;
const SETEXT_UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const ITEM_MARKER = /^ {0,3}([-+*]|(\d{1,9})[.)])(?=[ \t]|$)/;
const QUOTE_MARKER = /^ {0,3}>/;
// A line that starts with a character no block starts with.
const PLAIN_TEXT = /^ {0,3}[^\s>+*\-\d`~<#_=|:]/;
// The line under a table's header row.
const TABLE_DELIMITER = /^ {0,3}(?:\| *)?:?-+:? *(?:\| *:?-+:? *)*(?:\| *)?$/;

// Where a raw HTML block that starts with `open` ends: a search for its
// end marker in the text that follows the opening.
function rawEnd(open) {
  if (open.startsWith('<!--')) return /-->/;
  if (open.startsWith('<?')) return /\?>/;
  if (open.startsWith('<![CDATA[')) return /\]\]>/;
  if (open.startsWith('<!')) return />/;
  return new RegExp(`</${open.slice(1)}>`, 'i');
}

// The text from `at` on, its leading blanks written as the spaces they fill
// when `at` stands at `column` (a tab reaches the next multiple of four).
const LEADING_BLANKS = /[ \t]*/y;

function expandFrom(text, at, column) {
  LEADING_BLANKS.lastIndex = at;
  if (!LEADING_BLANKS.exec(text)[0].includes('\t')) return at === 0 ? text : text.slice(at);
  let spaces = '';
  let col = column;
  while (text[at] === ' ' || text[at] === '\t') {
    const width = text[at] === '\t' ? 4 - (col % 4) : 1;
    spaces += ' '.repeat(width);
    col += width;
    at += 1;
  }
  return spaces + text.slice(at);
}

const leadingSpaces = (text) => /^ */.exec(text)[0].length;

// A line as the blocks read it: `text` starts at `column`, its leading
// blanks already spaces.
function cursor(text, column = 0) {
  return { text: expandFrom(text, 0, column), column };
}

function advanceCursor(at, count) {
  at.column += count;
  at.text = expandFrom(at.text, count, at.column);
}

// Consumes a quote marker and the one space after it that belongs to it.
function takeQuote(at) {
  advanceCursor(at, at.text.indexOf('>') + 1);
  if (at.text[0] === ' ') {
    at.column += 1;
    at.text = at.text.slice(1);
  }
}

// A list item starting at the cursor: the columns from the cursor to its
// content and the text from there, or null. An item that would interrupt a
// paragraph must hold text and, when numbered, start at 1.
function itemStart(at, interrupting) {
  if (THEMATIC_BREAK.test(at.text)) return null;
  const match = ITEM_MARKER.exec(at.text);
  if (!match) return null;
  const marker = match[0].length;
  const after = expandFrom(at.text, marker, at.column + marker);
  const empty = BLANK.test(after);
  if (interrupting && (empty || (match[2] !== undefined && Number(match[2]) !== 1))) return null;
  if (empty) return { indent: marker + 1, text: '' };
  // Five spaces or more after the marker: the content starts after one,
  // and the rest of them indent a code block.
  const spaces = leadingSpaces(after);
  return spaces >= 5 ? { indent: marker + 1, text: after.slice(1) } : { indent: marker + spaces, text: after.slice(spaces) };
}

// Containers nested deeper than this are not followed: the rest of the line
// is read as text. Such an answer is far past what the converter can nest
// (it recurses once a level), and reading every marker of a line made of
// them would take time with the square of its length.
const CONTAINER_LIMIT = 100;

// What the line opens once its containers are read, at the cursor: the
// containers it starts and the kind of its innermost block. `paragraph` is
// whether a paragraph is open that the line could continue, `lazy` whether
// it would continue it without the markers of the containers around it
// (an underline there is text of the paragraph, not a heading's), `depth`
// how many containers are open around the cursor.
function blockStart(at, { paragraph, lazy, depth }) {
  const containers = [];
  for (;;) {
    if (leadingSpaces(at.text) >= 4 || depth + containers.length >= CONTAINER_LIMIT) break;
    if (QUOTE_MARKER.test(at.text)) {
      takeQuote(at);
      containers.push({ kind: 'quote' });
      continue;
    }
    const item = itemStart(at, paragraph && containers.length === 0);
    if (item === null) break;
    containers.push({ kind: 'item', indent: item.indent });
    at.column += item.indent;
    at.text = item.text;
  }
  const continues = paragraph && containers.length === 0;
  const line = at.text;
  if (BLANK.test(line)) return { containers, leaf: null };
  if (leadingSpaces(line) >= 4) return { containers, leaf: continues ? 'paragraph' : 'code' };
  const fence = fenceOf(line);
  if (fence) return { containers, leaf: 'fence', fence };
  const raw = RAW_OPEN.exec(line);
  if (raw) {
    const open = raw[0].trimStart();
    const end = rawEnd(raw[1] === undefined ? open : `<${raw[1]}`);
    // The end marker may stand on the opening line. Every raw kind but a
    // <pre> is read by the sanitiser as text up to its end.
    if (end.test(line.slice(raw[0].length))) return { containers, leaf: null };
    return { containers, leaf: 'raw', end, opensRawText: raw[1]?.toLowerCase() !== 'pre' };
  }
  if (HTML_BLOCK_OPEN.test(line) || (!continues && HTML_TAG_LINE.test(line))) {
    return { containers, leaf: 'html', openTag: !line.includes('>') };
  }
  if (HEADING.test(line) || THEMATIC_BREAK.test(line)) return { containers, leaf: null };
  if (continues && !lazy && SETEXT_UNDERLINE.test(line)) return { containers, leaf: null };
  return { containers, leaf: 'paragraph' };
}

// ---------------------------------------------------------------------------
// Link definitions whose title holds blank lines
//
// The converter reads a definition's title in double quotes or parentheses
// up to its closing mark, blank lines included, so a section does not end
// inside one. A definition is followed from a line that starts with its
// label (at the left margin, as the converter reads it outside containers)
// through its phases: its destination still to come on the next line
// ("destination"), a title that may open on the next line ("maybe-title"),
// or a title open up to `close` ("title").
const DEFINITION_LABEL = /^ {0,3}\[(?:\\[\s\S]|[^[\]\\])+\]:/;

// Where the title that runs from `from` closes with `close`: the index of
// the closing mark, or -1.
function titleEnd(line, from, close) {
  for (let at = from; at < line.length; at += 1) {
    if (line[at] === '\\') at += 1;
    else if (line[at] === close) return at;
    else if (close === ')' && line[at] === '(') return -1;
  }
  return -1;
}

// The phase after a title that opens at `at` of `line` (its opening mark).
function titleFrom(line, at) {
  const open = line[at];
  if (open !== '"' && open !== '(') return null;
  const close = open === '"' ? '"' : ')';
  const end = titleEnd(line, at + 1, close);
  if (end === -1) return { phase: 'title', close };
  return BLANK.test(line.slice(end + 1)) ? null : { failed: true };
}

// The phase after the destination that starts at `at` of `line`.
function afterDestination(line, at) {
  const rest = line.slice(at);
  const destination = /^(?:<[^\n>]*>|\S+)/.exec(rest);
  if (!destination) return { phase: 'destination' };
  const after = at + destination[0].length;
  const blanks = /^[ \t]*/.exec(line.slice(after))[0].length;
  if (after + blanks >= line.length) return { phase: 'maybe-title' };
  return blanks > 0 ? titleFrom(line, after + blanks) : null;
}

function definitionStart(line) {
  const label = DEFINITION_LABEL.exec(line);
  if (!label) return null;
  const at = label[0].length + /^[ \t]*/.exec(line.slice(label[0].length))[0].length;
  return afterDestination(line, at);
}

// The phase of a definition after one more line that is not blank.
function followDefinition(definition, line) {
  const lead = /^[ \t]*/.exec(line)[0].length;
  if (definition.phase === 'destination') return afterDestination(line, lead);
  if (definition.phase === 'maybe-title') return titleFrom(line, lead);
  const end = titleEnd(line, 0, definition.close);
  if (end === -1) return definition;
  return BLANK.test(line.slice(end + 1)) ? null : { failed: true };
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
    state = {
      at: 0, starts: [0], blank: false, list: false, html: [], containers: [], leaf: null, heldToEnd: false, finalRead: false,
      definition: null,
    };
  }
  reset();

  // Reads the open containers the line goes on with; answers how many and
  // the cursor after them.
  function continued(line) {
    const at = cursor(line);
    let matched = 0;
    // The spaces that start the text at the cursor: blank when they are all.
    let lead = leadingSpaces(at.text);
    for (const container of state.containers) {
      if (container.kind === 'quote') {
        if (lead > 3 || at.text[lead] !== '>') break;
        takeQuote(at);
        lead = leadingSpaces(at.text);
      } else if (lead < at.text.length) {
        if (lead < container.indent) break;
        // Blanks the cursor has already written as spaces.
        at.column += container.indent;
        at.text = at.text.slice(container.indent);
        lead -= container.indent;
      }
      matched += 1;
    }
    return { at, matched };
  }

  // A fence or HTML block that ends with its container, not at its own end.
  function closeContainers(count) {
    const leaf = state.leaf;
    state.containers.length = count;
    // A table opened inside a container that ends before the table does:
    // reading the whole answer, the sanitiser drops the converter's ends of
    // the list or quote as misplaced inside the table and nests all that
    // follows in it.
    if (state.html.some((element) => element.name === 'table' && element.depth > count)) state.heldToEnd = true;
    if (!leaf || leaf.depth <= count) return;
    state.leaf = null;
    // So does a tag that its container ends before its ">": the sanitiser
    // reads the converter's end of the container as part of it.
    if ((leaf.kind === 'raw' && leaf.opensRawText) || (leaf.kind === 'html' && leaf.openTag)) state.heldToEnd = true;
  }

  // Follows the blocks through one line. Answers the line's text after its
  // container markers, or null for a line inside a fence or a raw HTML block.
  function followBlocks(line) {
    const { at, matched } = continued(line);
    const all = matched === state.containers.length;
    const leaf = state.leaf;
    if (all && leaf?.kind === 'fence') {
      if (closesFence(at.text, leaf.fence)) state.leaf = null;
      return null;
    }
    if (all && leaf?.kind === 'raw') {
      if (leaf.end.test(at.text)) state.leaf = null;
      return null;
    }
    // The converter ends a table only at a line of spaces: a line of blanks
    // that holds a tab is one more row of it.
    if (all && leaf?.table && BLANK.test(at.text) && line.includes('\t')) return at.text;
    if (BLANK.test(at.text)) {
      closeContainers(matched);
      if (state.leaf?.kind !== 'code') state.leaf = null;
      return at.text;
    }
    if (all && leaf?.kind === 'html') {
      if (line.includes('>')) leaf.openTag = false;
      return at.text;
    }
    if (all && leaf?.kind === 'code' && leadingSpaces(at.text) >= 4) return at.text;
    const paragraph = leaf?.kind === 'paragraph';
    // Text that cannot start a block goes on with an open paragraph.
    if (paragraph && PLAIN_TEXT.test(at.text)) return at.text;
    if (all && paragraph && TABLE_DELIMITER.test(at.text) && /[:|]/.test(at.text)) {
      leaf.table = true;
      return at.text;
    }
    const { containers, leaf: kind, ...block } = blockStart(at, { paragraph, lazy: !all, depth: matched });
    // A line that starts nothing new goes on with an open paragraph, even
    // without the markers of the containers around it.
    if (paragraph && containers.length === 0 && kind === 'paragraph') return at.text;
    closeContainers(matched);
    state.containers.push(...containers);
    state.leaf = kind === null ? null : { ...block, kind, depth: state.containers.length };
    return at.text;
  }

  // Whether the blocks open after a blank line hold the next line that
  // starts at the left margin: a fence or a raw HTML block outside any
  // container. Containers end there (a quote ends at the blank line, a list
  // item needs its content's indentation), and a raw block with them; but a
  // script, a style, a text area or a comment that the converter ends so
  // stays open for the sanitiser reading the whole answer, and takes in all
  // that follows up to an end the converter may never write as such (it
  // escapes a "-->" in a paragraph): nothing after it is cut.
  function blocksHold() {
    const { leaf } = state;
    if (state.definition?.phase === 'title' || state.heldToEnd || (leaf?.kind === 'raw' && leaf.opensRawText)) return true;
    return leaf !== null && leaf.depth === 0 && (leaf.kind === 'fence' || leaf.kind === 'raw');
  }

  function readLine(line, lineStart) {
    const blank = BLANK.test(line) && !(state.leaf?.table && line.includes('\t'));
    if (state.definition?.phase === 'title') {
      // Inside a definition's title: nothing here starts a block or a section.
      state.definition = followDefinition(state.definition, line);
      // A title closed with more text after it is no title, and what the
      // converter makes of those lines then is not followed here: the
      // rest of the answer stays one section.
      if (state.definition?.failed) state.heldToEnd = true;
      if (state.definition?.failed) state.definition = null;
      state.blank = false;
      return;
    }
    if (!blank && state.blank && !blocksHold()) {
      const margin = line[0] !== ' ' && line[0] !== '\t';
      const listGoesOn = (state.list || state.containers.length > 0) && LIST_MARKER.test(line);
      if (state.html.length === 0 && margin && !listGoesOn) {
        state.starts.push(lineStart);
        state.list = false;
      }
    }
    const definitionGoesOn = state.definition !== null && !blank;
    state.definition = definitionGoesOn ? followDefinition(state.definition, line) : null;
    if (state.definition?.failed) state.definition = null;
    if (state.definition === null && !blank && !['fence', 'raw', 'code'].includes(state.leaf?.kind)) state.definition = definitionStart(line);
    const rest = followBlocks(line);
    state.blank = blank;
    if (blank || rest === null) return;
    if (LIST_MARKER.test(line)) state.list = true;
    updateHtml(state, rest, state.containers.length);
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

// The quote and list markers that may stand before a link definition.
const LINE_MARKERS = /^(?:[ \t]*(?:>|[-+*](?=[ \t])|\d{1,9}[.)](?=[ \t])))*[ \t]*/;

// Whether the label that opens with the "[" at `from` closes with "]:"
// before a blank line. A label may hold escaped brackets ("\]") and line
// breaks, never a bracket of its own.
function labelDefines(text, from) {
  for (let at = from + 1; at < text.length; at += 1) {
    const char = text[at];
    if (char === '\\') {
      at += 1;
    } else if (char === '[') {
      return false;
    } else if (char === ']') {
      return text[at + 1] === ':';
    } else if (char === '\n') {
      const end = text.indexOf('\n', at + 1);
      if (BLANK.test(text.slice(at + 1, end === -1 ? text.length : end))) return false;
    }
  }
  return false;
}

/**
 * Whether the section may define a link reference that other sections use:
 * a line that starts with a label, after any quote and list markers, whose
 * label is followed by ":".
 */
export function mayDefineLinks(text) {
  if (!text.includes(']:')) return false;
  for (let start = 0; start < text.length;) {
    const end = text.indexOf('\n', start);
    const lineEnd = end === -1 ? text.length : end;
    const at = start + LINE_MARKERS.exec(text.slice(start, lineEnd))[0].length;
    if (text[at] === '[' && labelDefines(text, at)) return true;
    start = lineEnd + 1;
  }
  return false;
}
