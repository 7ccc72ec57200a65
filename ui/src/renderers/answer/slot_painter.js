// Draws the slots of one answer into its element: the element's children
// are those of the slots, one slot per section, in order. A slot shows its
// converted nodes, then a tail of escaped text for the rest of its section.
// A section whose conversion missed its deadline or failed is shown as
// escaped text in paragraphs of at most PLAIN_PIECE characters, so that text
// added later never lays out the earlier paragraphs again.
//
// A long section's conversion comes in parts (section_convert.js), drawn by
// `drawSome` as the caller paces it, so that no one task sanitises and lays
// out a whole long section. A part is a run of whole blocks, whose nodes go
// in after the slot's converted nodes, or the rows of a table, the items of
// a list or the lines of a listing, which go into the table, list or
// listing drawn last. A long part that could not be cut (raw HTML in it)
// is sanitised and put in a few subtrees at a time (answer_html.js), in the
// same paced steps. A slot keeps the parts it has drawn that a new
// conversion of it shares from the start, and draws again only the rest.
// Until a part is drawn, its text stands as escaped text where the part
// will go (after what the slot has drawn), as text waiting for its
// conversion does, so that a section drawn in steps never reads as complete
// before it is.
import { safeEnd } from '../../core/text_units.js';
import { paceLongText } from '../long_text.js';
import { createSteppedSanitizer, plainAnswerHtml, sanitizedFragment } from './answer_html.js';

const PLAIN_PIECE = 4 * 1024;

// What a paced call of `drawSome` draws at most, in characters of the parts'
// HTML. Putting a part in costs little script time, but the web view then
// lays out what it holds: lines of a listing cost it far more than they
// cost the script, and a whole listing of 1,700 lines drawn in one go took
// 75-95 ms to lay out, where 16 KB of lines, rows or paragraphs take 10-20.
const STEP_HTML = 16 * 1024;

// What a step of the page's drawing draws at least, when that much is left,
// however late it is: on a machine busy with other work every part comes
// late, and a step of one part laid a long table out again for every 4 KB
// of it, so an answer took several times as many steps to be drawn, each as
// long, as on a machine at rest.
export const STEP_LEAST_HTML = STEP_HTML / 2;

// Text shown as escaped text only until its section is converted. When an
// answer arrives faster than it is converted, that can be most of it, and
// laying all of it out would stall the window: the stylesheet lets the web
// view lay out only the part on the screen.
const PENDING_CLASS = 'answer-pending';
// Only a long one, though: the web view checks every element it lays out
// only on the screen at each frame, and for the thousands of short sections
// of an answer opened again that cost far more than laying them all out
// (a frame of a fifth of a second for every few sections drawn).
const PENDING_LONG_CLASS = 'answer-pending-long';
const PENDING_LONG = 1024;

// Where the escaped paragraphs of a text end: each cut depends only on the
// text before it, so the cuts of a text that grows stay where they were.
function plainCuts(text) {
  const cuts = [];
  for (let from = 0; from < text.length;) {
    const to = Math.max(from + 1, safeEnd(text, Math.min(text.length, from + PLAIN_PIECE)));
    cuts.push(to);
    from = to;
  }
  return cuts;
}

function plainParagraph(text) {
  const paragraph = document.createElement('p');
  paragraph.innerHTML = plainAnswerHtml(text);
  return paragraph;
}

// Escaped text in paragraphs of at most PLAIN_PIECE characters, line feeds
// as line breaks.
function plainParagraphs(text) {
  let from = 0;
  return plainCuts(text).map((to) => {
    const paragraph = plainParagraph(text.slice(from, to));
    from = to;
    return paragraph;
  });
}

/**
 * Shows `text` in `element` as escaped text, line feeds as line breaks, its
 * long text paced: answers without the rendering libraries.
 */
export function showEscaped(element, text) {
  element.innerHTML = plainAnswerHtml(text);
  paceLongText(element);
}

function pending(nodes) {
  for (const node of nodes) {
    node.classList.add(PENDING_CLASS);
    if (node.textContent.length >= PENDING_LONG) node.classList.add(PENDING_LONG_CLASS);
  }
  return nodes;
}

// The nodes a fragment holds. Read through its siblings: the document keeps
// a list of children once asked for it, and brings it up to date at every
// node the fragment then gives away, which for an answer of thousands of
// blocks cost seconds.
function nodesOf(fragment) {
  const nodes = [];
  for (let node = fragment.firstChild; node; node = node.nextSibling) nodes.push(node);
  return nodes;
}

// The lines of a listing's later part go into a block of their own (the
// stylesheet's `.code-lines`): lines added to the text of one listing have
// the web view lay out all of its lines again, 160-300 ms for 2,000, where
// a block added after the others is laid out alone. The text is the same.
function linesBlock(nodes) {
  const block = document.createElement('span');
  block.className = 'code-lines';
  block.append(...nodes);
  return [block];
}

// Where the rows, items or lines of a joined part go: `into` finds the
// table body, list or listing in the element drawn last, `from` the one the
// part's fragment holds, `wrap` (where given) puts what moves into what
// goes in. A list's HTML starts with a line break after its opening tag,
// which the whole list has only once.
const JOINS = {
  table: {
    into: (last) => (last.matches('table') ? last : last.querySelector('table'))?.querySelector(':scope > tbody') ?? null,
    from: (fragment) => fragment.querySelector('table > tbody'),
    lead: '',
  },
  list: {
    into: (last) => (last.matches('ul, ol') ? last : null),
    from: (fragment) => (fragment.firstElementChild?.matches('ul, ol') ? fragment.firstElementChild : null),
    lead: '\n',
  },
  code: {
    into: (last) => (last.matches('pre') ? last.querySelector(':scope > code') : null),
    from: (fragment) => (fragment.firstElementChild?.matches('pre') ? fragment.firstElementChild.querySelector(':scope > code') : null),
    lead: '',
    wrap: linesBlock,
  },
};

// The order in which to draw `parts`: each block's first part before the
// ones joined to it, and among a table's joined parts, those holding a
// column's longest cell first.
function drawingOrder(parts) {
  const order = [];
  for (let first = 0; first < parts.length;) {
    let end = first + 1;
    while (end < parts.length && parts[end].join !== null) end += 1;
    const joined = [];
    for (let at = first + 1; at < end; at += 1) joined.push(at);
    const widest = new Set();
    (parts[first].columns ?? []).forEach((_length, column) => {
      let best = first;
      for (const at of joined) if ((parts[at].columns[column] ?? 0) > (parts[best].columns[column] ?? 0)) best = at;
      if (best !== first) widest.add(best);
    });
    order.push(first, ...joined.filter((at) => widest.has(at)), ...joined.filter((at) => !widest.has(at)));
    first = end;
  }
  return order;
}

const sameParts = (one, other) => one.html === other.html && one.join === other.join;

// How many nodes of a long part one step sanitises and moves into the page.
const NODE_STEP = 200;

/** A painter of the slots of one answer into `element`. */
export function createSlotPainter(element, libraries) {
  let drawn = [];
  // The slots with parts still to draw, so that asking for them does not
  // walk every slot of a long answer.
  const undrawnSlots = new Set();

  function track(index) {
    if (undrawn(drawn[index])) undrawnSlots.add(index);
    else undrawnSlots.delete(index);
  }

  // A slot's drawing: its top-level `nodes` (`converted`, the escaped text
  // of the parts not drawn yet, then `tail`), the parts it is to show
  // (`want`), in what `order`, those drawn so far (`parts`, by their place
  // in `want`, each with the nodes it put in) and how many, the escaped text
  // standing for each part not drawn (`standIns`, by place), and its escaped
  // tail kept from one call to the next.
  function recordOf(index) {
    drawn[index] ??= {
      nodes: [], converted: [], tail: [], kept: [], keptTo: 0, tailText: null, parts: [], want: [], order: [], count: 0, cursor: 0, stepper: null,
      standIns: [],
    };
    return drawn[index];
  }

  // The escaped text standing for the parts not drawn yet, in their order.
  const standInNodes = (record) => record.standIns.flatMap((standIn, at) => (standIn && record.parts[at] === undefined ? standIn.nodes : []));

  function dropStandIn(record, at) {
    for (const node of record.standIns[at]?.nodes ?? []) node.remove();
    record.standIns[at] = undefined;
  }

  // Each part of `want` not drawn yet gets the escaped text of its text as
  // its stand-in, unless it has that one already: the text of part `at`
  // runs from where it starts in `source` to where the next one does.
  // Parts that do not say where their text starts get none.
  function addStandIns(record, source) {
    record.want.forEach((part, at) => {
      if (record.parts[at] !== undefined || typeof part.from !== 'number') return;
      const next = record.want[at + 1]?.from;
      const text = source.slice(part.from, typeof next === 'number' ? next : source.length);
      if (record.standIns[at]?.text === text) return;
      dropStandIn(record, at);
      if (text !== '') record.standIns[at] = { text, nodes: pending(plainParagraphs(text)) };
    });
  }

  // Takes out the stand-ins of the parts from `from` on.
  function dropStandIns(record, from) {
    for (let at = from; at < record.standIns.length; at += 1) dropStandIn(record, at);
    record.standIns.length = Math.min(record.standIns.length, from);
  }

  // Every converted part passes here on its way into the page: sanitised,
  // its tables wrapped.
  function fragmentOf(html) {
    return sanitizedFragment(html, libraries);
  }

  // The first node after slot `index` in the element, to insert its nodes before.
  function nodeAfter(index) {
    for (let next = index + 1; next < drawn.length; next += 1) {
      if (drawn[next]?.nodes.length > 0) return drawn[next].nodes[0];
    }
    return null;
  }

  // Puts the slot's nodes in place. The nodes it shows already and keeps
  // are always the first of both lists (its converted nodes, its complete
  // escaped paragraphs): they stay where they are, the others go, and the
  // new ones go in after them at once.
  function show(index, converted, tail) {
    const record = recordOf(index);
    const nodes = [...converted, ...standInNodes(record), ...tail];
    let same = 0;
    while (same < nodes.length && same < record.nodes.length && nodes[same] === record.nodes[same]) same += 1;
    paceLongText(nodes.slice(same));
    for (const node of record.nodes.slice(same)) node.remove();
    const holder = converted[0]?.parentNode;
    const whole = holder?.nodeType === Node.DOCUMENT_FRAGMENT_NODE && holder.firstChild === nodes[0] && holder.lastChild === nodes.at(-1);
    if (same === 0 && tail.length === 0 && whole) {
      // A fresh conversion goes in as the fragment that holds it, at once:
      // moving its nodes one by one costs the document more.
      element.insertBefore(holder, nodeAfter(index));
    } else if (same < nodes.length) {
      const added = document.createDocumentFragment();
      for (const node of nodes.slice(same)) added.append(node);
      element.insertBefore(added, nodeAfter(index));
    }
    record.converted = converted;
    record.tail = tail;
    record.nodes = nodes;
  }

  function clearTail(record) {
    record.kept = [];
    record.keptTo = 0;
    record.tailText = '';
  }

  // Takes out the parts drawn from `from` on, and the stand-ins of those
  // not drawn.
  function dropParts(record, from) {
    record.cursor = 0;
    record.stepper = null;
    for (const part of record.parts.splice(from)) {
      if (part === undefined) continue;
      for (const node of part.nodes) node.remove();
      record.count -= 1;
    }
    dropStandIns(record, from);
  }

  const partNodes = (record) => record.parts.flatMap((part) => (part?.join === null ? part.nodes : []));

  // Moves the rows or items of joined part `at` into the table or list of
  // its block, among those of the parts already drawn; false when the part
  // finds no place there.
  function joinPart(record, at, fragment) {
    const part = record.want[at];
    const join = JOINS[part.join];
    let first = at;
    while (first > 0 && record.want[first].join !== null) first -= 1;
    const last = record.parts[first]?.nodes.findLast((node) => node.nodeType === Node.ELEMENT_NODE);
    const into = last && join.into(last);
    const from = into && join.from(fragment);
    if (!from) return false;
    // Paced where they stand: a listing's lines are left as written (but
    // for a cluster too long to lay out), which the pacer could not tell
    // once they are in a block outside the listing.
    paceLongText(from);
    let moved = nodesOf(from);
    if (join.lead !== '' && moved[0]?.nodeType === Node.TEXT_NODE && moved[0].data.startsWith(join.lead)) {
      moved[0].data = moved[0].data.slice(join.lead.length);
      if (moved[0].data === '') moved.shift().remove();
    }
    let before = null;
    for (let next = at + 1; next < record.want.length && record.want[next].join !== null && before === null; next += 1) {
      before = record.parts[next]?.nodes[0] ?? null;
    }
    if (join.wrap) moved = join.wrap(moved);
    const rows = document.createDocumentFragment();
    rows.append(...moved);
    into.insertBefore(rows, before);
    record.parts[at] = { ...part, nodes: moved };
    return true;
  }

  // Draws the next part of slot `index`, in its drawing order; answers the
  // length of its HTML (at least 1).
  function drawNext(index) {
    const record = recordOf(index);
    if (record.stepper) return stepOn(index, record);
    while (record.parts[record.order[record.cursor]] !== undefined) record.cursor += 1;
    const at = record.order[record.cursor];
    const part = record.want[at];
    const size = Math.max(1, part.html.length);
    record.count += 1;
    dropStandIn(record, at);
    if (part.join === null && size > STEP_HTML && !record.atOnce) {
      // A long part that could not be cut (raw HTML in it): sanitised and
      // put in a few subtrees at a time, in the steps of `drawSome`.
      record.parts[at] = { ...part, nodes: [] };
      const stepper = createSteppedSanitizer(part.html, libraries);
      record.stepper = { stepper, nodes: record.parts[at].nodes, perNode: size / Math.max(1, part.html.split('<').length) };
      return stepOn(index, record);
    }
    const fragment = fragmentOf(part.html);
    if (part.join !== null && joinPart(record, at, fragment)) {
      record.nodes = [...record.converted, ...standInNodes(record), ...record.tail];
      return size;
    }
    // A run of whole blocks (or, should the part not find its table or list,
    // the part on its own): its nodes go in after the converted ones. The
    // fragment is paced whole, and its nodes read after: what the sanitiser
    // leaves of raw HTML can be long text at its top, which pacing replaces.
    paceLongText(fragment);
    const nodes = nodesOf(fragment);
    // Every part not drawn yet comes after this one: its nodes go before
    // their stand-ins.
    const standIns = standInNodes(record);
    element.insertBefore(fragment, standIns[0] ?? record.tail[0] ?? nodeAfter(index));
    record.parts[at] = { ...part, join: null, nodes };
    record.converted = [...record.converted, ...nodes];
    record.nodes = [...record.converted, ...standIns, ...record.tail];
    return size;
  }

  // Sanitises the next step of a long part and puts it in; answers about
  // how many characters of its HTML that was.
  function stepOn(index, record) {
    const { stepper, nodes, perNode } = record.stepper;
    const used = stepper.step(NODE_STEP, (put, into) => {
      const fragment = document.createDocumentFragment();
      fragment.append(...put);
      paceLongText(fragment);
      const placed = nodesOf(fragment);
      if (into) {
        into.append(fragment);
        return;
      }
      element.insertBefore(fragment, standInNodes(record)[0] ?? record.tail[0] ?? nodeAfter(index));
      nodes.push(...placed);
      record.converted.push(...placed);
    });
    record.nodes = [...record.converted, ...standInNodes(record), ...record.tail];
    if (stepper.done()) record.stepper = null;
    return Math.max(1, Math.round(used * perNode));
  }

  const undrawn = (record) => record !== undefined && (record.count < record.want.length || record.stepper !== null);

  return {
    /** Empties the element: a new text starts. */
    reset() {
      element.replaceChildren();
      drawn = [];
      undrawnSlots.clear();
    },

    /**
     * Slot `index` shows the conversion `html`, or its `parts`, and no
     * escaped tail; `growing` for the open last section. The parts it has
     * drawn that the new ones start with stay; a conversion in one part is
     * drawn now, the parts of a long one by `drawSome`, their text shown
     * meanwhile as escaped text (`source`: the text the conversion was made
     * of).
     */
    showConverted(index, html, parts = null, source = '', growing = false) {
      const record = recordOf(index);
      const want = parts ?? [{ html, join: null }];
      // A section still growing that shows its last conversion draws a long
      // part that could not be cut at once, as before: drawn in steps, it
      // would vanish and grow back at every turn of the stream.
      record.atOnce = growing && record.converted.length > 0;
      let same = 0;
      while (same < record.want.length && same < want.length && sameParts(record.want[same], want[same])) same += 1;
      dropParts(record, same);
      record.want = want;
      record.order = drawingOrder(want);
      clearTail(record);
      if (want.length > 1) addStandIns(record, source);
      show(index, partNodes(record), []);
      if (want.length === 1 && undrawn(record)) drawNext(index);
      track(index);
    },

    /** Whether a slot has parts still to draw. */
    pending() {
      return undrawnSlots.size > 0;
    },

    /**
     * Draws the parts still to draw, in the order of the slots, until
     * `deadline` (a time of `performance.now()`) or, when it has one, until
     * STEP_HTML characters of parts are drawn; at least one, and at least
     * `least` characters of them. Answers whether any is left.
     */
    drawSome(deadline = Infinity, least = 0) {
      const most = deadline === Infinity ? Infinity : STEP_HTML;
      let size = 0;
      for (const index of [...undrawnSlots].sort((one, other) => one - other)) {
        while (undrawn(drawn[index]) && (size === 0 || size < least || (performance.now() < deadline && size < most))) {
          size += drawNext(index);
        }
        track(index);
      }
      return undrawnSlots.size > 0;
    },

    /** Slot `index` shows `source` as escaped text for good. */
    showPlain(index, source) {
      const record = recordOf(index);
      dropParts(record, 0);
      record.want = [];
      record.order = [];
      clearTail(record);
      show(index, plainParagraphs(source), []);
      track(index);
    },

    /** Slot `index` drops its converted nodes; its escaped tail stays until it is drawn again. */
    clearConverted(index) {
      const record = recordOf(index);
      dropParts(record, 0);
      record.want = [];
      record.order = [];
      clearTail(record);
      show(index, [], record.tail);
      track(index);
    },

    /** Whether slot `index` shows escaped text after its converted part. */
    hasTail(index) {
      return Boolean(drawn[index]?.tailText);
    },

    /**
     * Slot `index` shows `rest`, the text after its converted part, as
     * escaped text: its complete paragraphs are kept from one call to the
     * next, the last made again.
     */
    showTail(index, rest) {
      const record = recordOf(index);
      if (rest === record.tailText) return;
      const kept = rest.startsWith(record.tailText ?? '\u0000') ? record.kept : [];
      let from = kept === record.kept ? record.keptTo : 0;
      const paragraphs = [...kept];
      for (const to of plainCuts(rest)) {
        if (to <= from) continue;
        if (to >= rest.length) break;
        paragraphs.push(...pending([plainParagraph(rest.slice(from, to))]));
        from = to;
      }
      const last = from < rest.length ? pending([plainParagraph(rest.slice(from))]) : [];
      record.kept = paragraphs;
      record.keptTo = from;
      record.tailText = rest;
      show(index, record.converted, [...paragraphs, ...last]);
    },
  };
}
