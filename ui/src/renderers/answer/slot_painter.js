// Draws the slots of one answer into its element: the element's children
// are those of the slots, one slot per section, in order. A slot shows its
// converted nodes, then a tail of escaped text for the rest of its section.
// A section whose conversion missed its deadline or failed is shown as
// escaped text in paragraphs of at most PLAIN_PIECE characters, so that text
// added later never lays out the earlier paragraphs again.
import { safeEnd } from '../../core/text_units.js';
import { plainAnswerHtml, sanitizedFragment } from './answer_html.js';

const PLAIN_PIECE = 4 * 1024;

// Text shown as escaped text only until its section is converted. When an
// answer arrives faster than it is converted, that can be most of it, and
// laying all of it out would stall the window: the stylesheet lets the web
// view lay out only the part on the screen.
const PENDING_CLASS = 'answer-pending';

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

function pending(nodes) {
  for (const node of nodes) node.classList.add(PENDING_CLASS);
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

/** A painter of the slots of one answer into `element`. */
export function createSlotPainter(element, libraries) {
  let drawn = [];

  function recordOf(index) {
    drawn[index] ??= { nodes: [], converted: [], tail: [], kept: [], keptTo: 0, tailText: null };
    return drawn[index];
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
    const nodes = [...converted, ...tail];
    let same = 0;
    while (same < nodes.length && same < record.nodes.length && nodes[same] === record.nodes[same]) same += 1;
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

  return {
    /** Empties the element: a new text starts. */
    reset() {
      element.replaceChildren();
      drawn = [];
    },

    /** Slot `index` shows the conversion `html` and no escaped tail. */
    showConverted(index, html) {
      clearTail(recordOf(index));
      show(index, nodesOf(sanitizedFragment(html, libraries)), []);
    },

    /** Slot `index` shows `source` as escaped text for good. */
    showPlain(index, source) {
      clearTail(recordOf(index));
      show(index, plainParagraphs(source), []);
    },

    /** Slot `index` drops its converted nodes; its escaped tail stays until it is drawn again. */
    clearConverted(index) {
      const record = recordOf(index);
      clearTail(record);
      show(index, [], record.tail);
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
