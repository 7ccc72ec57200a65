// Converting one section of an answer from Markdown to HTML, as the
// conversion worker does it and as the page's tests do it in-process. A job
// is { source, links, define, defineTo }: the section's text, the link
// definitions known from the other sections, and whether to report the
// definitions the section makes itself, in its whole text (`define`) or in
// its first `defineTo` characters (its complete lines while it grows). Its result is { html, found, parts }: the HTML the
// converter makes of the section (null when the converter fails on it), the
// definitions found (null unless asked for), and for a long section the same
// HTML cut into parts (null otherwise). Nothing here touches the DOM; the
// HTML is sanitised by the page.
//
// Parts let the page draw a long section a few at a time, so that no single
// task of its window sanitises and lays out all of it. A part is a run of
// whole blocks, or a run of the rows of a long table, of the items of a
// long list or of the lines of a long listing: such a part is itself a
// whole table, list or listing, whose rows, items or lines the page moves
// into the one of the part before it (`join`). Drawn one after the other,
// the parts make the text and the tree the whole HTML makes, but for the
// lines of a listing's later parts, which the page puts each in a block of
// their own (slot_painter.js). A section is cut only when that is sure: its
// HTML holds nothing but what the converter writes (raw HTML could open an
// element in one part and close it in another), and the parts joined as the
// page joins them give back the whole HTML to the character. Each part
// also says where its text starts in the section (`from`), so that the page
// can show the text of a part not drawn yet as escaped text in its place;
// when that cannot be told for sure, no part says it.

// The link definitions a section makes, as the converter records them in
// its pass over the blocks (the inline pass adds none).
function definitionsOf(source, marked) {
  const lexer = new marked.Lexer(marked.defaults);
  lexer.blockTokens(source);
  return lexer.tokens.links;
}

function sectionTokens(source, links, marked) {
  const lexer = new marked.Lexer(marked.defaults);
  Object.assign(lexer.tokens.links, links);
  return lexer.lex(source);
}

/** Sections whose HTML is longer than this many characters come in parts. */
const SPLIT_FROM = 16 * 1024;
/** About how many characters of HTML a part holds. */
const PART_SIZE = 4 * 1024;

// Whether raw HTML stands anywhere among the tokens: in a block, in its
// inline tokens, in a list's items or in a table's cells.
function holdsRawHtml(tokens) {
  for (const token of tokens) {
    if (token.type === 'html') return true;
    if (token.tokens && holdsRawHtml(token.tokens)) return true;
    if (token.type === 'list' && holdsRawHtml(token.items)) return true;
    if (token.type === 'table' && [token.header, ...token.rows].some(holdsRawHtml)) return true;
  }
  return false;
}

const TABLE_END = '</tbody></table>\n';
const CODE_END = '</code></pre>\n';

// How each kind of joined part goes into the HTML before it: its inner
// part (the rows, the items) goes before the end of the element it joins.
const JOINS = {
  table: {
    inner: (html) => html.slice(html.indexOf('<tbody>') + '<tbody>'.length, -TABLE_END.length),
    end: () => TABLE_END,
  },
  list: {
    inner: (html) => html.slice(html.indexOf('\n') + 1, html.lastIndexOf('</')),
    end: (html) => html.slice(html.lastIndexOf('</')),
  },
  code: {
    inner: (html) => html.slice(html.indexOf('>', html.indexOf('<code')) + 1, -CODE_END.length),
    end: () => CODE_END,
  },
};

// The HTML of `parts` joined as the page joins them, or null when a part
// does not fit the one before it. A part that the next one joins gives up
// its element's end, which the last part of the run puts back.
function joinedHtml(parts) {
  const pieces = [];
  for (let at = 0; at < parts.length; at += 1) {
    const { html, join } = parts[at];
    const next = parts[at + 1];
    const continued = next !== undefined && next.join !== null;
    const end = continued ? JOINS[next.join].end(next.html) : '';
    if (!html.endsWith(end)) return null;
    if (join === null) pieces.push(html.slice(0, html.length - end.length));
    else pieces.push(JOINS[join].inner(html) + (continued ? '' : JOINS[join].end(html)));
  }
  return pieces.join('');
}

// How many entries make a part: as many as the first ones take to fill
// about `partSize` characters, so that the parts of a table or list that
// grows as it streams keep their bounds.
function entriesPerPart(token, key, marked, partSize) {
  const sample = token[key].slice(0, 32);
  const size = marked.parser([{ ...token, [key]: sample }]).length;
  return Math.max(1, Math.floor((sample.length * partSize) / size));
}

// The length of each column's longest cell text among `rows`: a cell's
// width follows the length of its text closely enough to tell which rows
// make a table's columns as wide as they will be.
function columnLengths(rows) {
  const lengths = [];
  for (const row of rows) {
    row.forEach((cell, column) => {
      lengths[column] = Math.max(lengths[column] ?? 0, cell.text.replace(/[*_`~]/g, '').length);
    });
  }
  return lengths;
}

// A long listing as parts of about `partSize` characters each, cut between
// lines: the first a whole listing, the others joined to it. A part never
// ends on an empty line, which the converter would drop from its end. Null
// when the parts joined would not give back the listing's HTML (then the
// listing is a whole block among the others, not the whole section
// uncut).
function codeParts(token, marked, partSize, html) {
  const lines = token.text.split('\n');
  if (lines.length < 2) return null;
  const sample = lines.slice(0, 32);
  const size = marked.parser([{ ...token, text: sample.join('\n') }]).length;
  const count = Math.max(1, Math.floor((sample.length * partSize) / size));
  const parts = [];
  for (let from = 0; from < lines.length;) {
    let to = Math.min(lines.length, from + count);
    while (to < lines.length && lines[to - 1] === '') to += 1;
    const part = marked.parser([{ ...token, text: lines.slice(from, to).join('\n') }]);
    parts.push({ html: part, join: from === 0 ? null : 'code', entry: from });
    from = to;
  }
  return joinedHtml(parts) === html ? parts : null;
}

// A long table or list as parts of about `partSize` characters each: the
// first a whole block, the others joined to it. A table's parts also say
// how long each column's longest cell in them is (`columns`). Null for any
// other block.
function blockParts(token, marked, partSize, html) {
  if (token.type === 'code') return codeParts(token, marked, partSize, html);
  const key = { table: 'rows', list: 'items' }[token.type];
  if (!key || token[key].length < 2) return null;
  const entries = token[key];
  const count = entriesPerPart(token, key, marked, partSize);
  const parts = [];
  for (let from = 0; from < entries.length; from += count) {
    const slice = { ...token, [key]: entries.slice(from, from + count) };
    if (token.type === 'list' && token.ordered) slice.start = token.start + from;
    const part = { html: marked.parser([slice]), join: from === 0 ? null : token.type, entry: from };
    if (token.type === 'table') part.columns = columnLengths(from === 0 ? [token.header, ...slice.rows] : slice.rows);
    parts.push(part);
  }
  return parts;
}

// Where each row, item or line of a long block starts in the section's
// text, given where the block starts (`at`), or null when its text does not
// match them one for one. A table's rows are its lines after the header and
// the delimiter row, a listing's lines those of its text (after the opening
// fence of a fenced one), and a list's items follow one another.
function entryStarts(token, at) {
  const starts = [];
  if (token.type === 'list') {
    let from = at;
    for (const item of token.items) {
      starts.push(from);
      from += item.raw.length;
    }
    return starts;
  }
  const lines = token.raw.split('\n');
  const lineStarts = [];
  let from = at;
  for (const line of lines) {
    lineStarts.push(from);
    from += line.length + 1;
  }
  if (token.type === 'table') return lines.length >= token.rows.length + 2 ? lineStarts.slice(2) : null;
  const textLines = token.text.split('\n');
  const first = token.codeBlockStyle === 'indented' ? 0 : 1;
  const matches = lines.length >= first + textLines.length && textLines.every((line, n) => lines[first + n].endsWith(line));
  return matches ? lineStarts.slice(first) : null;
}

// Where the token's text starts in `source`, at `cursor` or after it: -1
// when it is not found there.
function tokenStart(source, token, cursor) {
  return source.startsWith(token.raw, cursor) ? cursor : source.indexOf(token.raw, cursor);
}

// The section's HTML as parts, or null when it is short or cannot be cut
// for sure. Each part says where its text starts in `source` when every
// part can.
function sectionParts(tokens, html, marked, { splitFrom, partSize }, source) {
  if (html.length <= splitFrom || holdsRawHtml(tokens)) return null;
  const parts = [];
  let run = '';
  let runFrom = 0;
  let cursor = 0;
  let placed = true;
  const endRun = () => {
    if (run !== '') parts.push({ html: run, join: null, from: runFrom });
    run = '';
  };
  for (const token of tokens) {
    const at = placed ? tokenStart(source, token, cursor) : -1;
    placed = at >= 0;
    if (placed) cursor = at + token.raw.length;
    const block = marked.parser([token]);
    const cut = block.length > partSize ? blockParts(token, marked, partSize, block) : null;
    if (cut) {
      endRun();
      const starts = placed ? entryStarts(token, at) : null;
      placed &&= starts !== null;
      for (const part of cut) {
        const { entry, ...rest } = part;
        parts.push({ ...rest, from: entry === 0 ? at : starts?.[entry] ?? -1 });
      }
      continue;
    }
    if (run !== '' && run.length + block.length > partSize) endRun();
    if (run === '') runFrom = at;
    run += block;
  }
  endRun();
  if (parts.length < 2 || joinedHtml(parts) !== html) return null;
  // The first part's text starts with the section's (blank lines before
  // its first block included).
  parts[0].from = 0;
  const ordered = parts.every((part, n) => part.from >= (n === 0 ? 0 : parts[n - 1].from) && part.from <= source.length);
  if (!placed || !ordered) for (const part of parts) delete part.from;
  return parts;
}

// A copy with only the object's own entries: what a message can carry.
const plain = (links) => Object.assign({}, links);

/**
 * Runs one job with the configured converter `marked`; `sizes` sets when a
 * section comes in parts, and how long they are (for tests).
 */
export function convertSection(job, marked, sizes = { splitFrom: SPLIT_FROM, partSize: PART_SIZE }) {
  let found = null;
  if (job.define || job.defineTo > 0) {
    try {
      found = plain(definitionsOf(job.define ? job.source : job.source.slice(0, job.defineTo), marked));
    } catch {
      found = {};
    }
  }
  let tokens;
  let html;
  try {
    tokens = sectionTokens(job.source, job.links ?? {}, marked);
    html = marked.parser(tokens);
  } catch {
    // The converter failed on this text (its stack ran out on deep nesting).
    return { html: null, found, parts: null };
  }
  let parts = null;
  try {
    parts = sectionParts(tokens, html, marked, sizes, job.source);
  } catch {
    // Walking the tokens can run out of stack where converting did not:
    // the section is then drawn whole.
  }
  return { html, found, parts };
}
