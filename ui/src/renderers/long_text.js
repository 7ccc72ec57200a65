// Long text in a message, laid out without freezing the window.
//
// The web view lays out a run of characters without a place to break (base64,
// a hash, a row of "=", a pasted word) by searching, line after line, where
// the run must be cut; when the run spans two text nodes (the HTML parser
// cuts text nodes at 65,536 characters) each line measures the whole run
// again, so a 96,000-character answer held the window for seconds, and the
// layout of a conversation repeats that search in every pass it makes. Any
// long text also costs its first layout in one task: 96,000 characters
// take the web view a few hundred milliseconds to measure, more in a user's
// message, whose spaces are kept.
//
// So, below the nodes given to `paceLongText`:
// - every run longer than RUN_LIMIT characters gets a line-break opportunity
//   (a <wbr>) every RUN_STEP characters (PIECE_RUN_STEP in the pieces of a
//   run, below), and the web view breaks there as it does between words;
// - a text longer than PIECE_LENGTH characters, or RUN_PIECE_LENGTH when it
//   holds a long run, is cut into pieces, each an inline block whose text
//   is measured apart from the others', so that drawing one more piece
//   never measures the text of the others again; a piece ends after a line
//   feed where it can, else after a space, else anywhere;
// - of the pieces made or put back in one task, a share counted from the
//   end is drawn at once (half a share) and the others in the tasks after, a
//   share at a time, from the end backwards; a share is what the web view
//   lays out in about TURN_MS (PACE_LENGTH characters until a turn has been
//   measured).
// Neither adds a character: what the user copies is the text as written.
// A cut never falls inside a character or a cluster of characters drawn as
// one (a letter and its accents, an emoji sequence).
//
// A piece waiting for its turn has a shadow root that shows nothing, so its
// text is not laid out; its turn puts a slot in that root, which shows the
// text again. The waiting state is never in the markup: HTML read from the
// page holds the whole text. Only the pieces a call makes wait: a piece
// already shown that is paced again (put back in the page, so laid out
// again) counts in the task's share, and stays shown. A waiting piece is
// drawn in its turn even when it has left the page meanwhile, so no text
// can be left hidden.
//
// Text in preformatted blocks (code keeps its lines), in table cells (which
// never break inside a word), in SVG and MathML and in raw-text elements is
// left as it is, and so is a text node passed in itself rather than below
// one: its caller keeps track of the nodes it gave. A caller that holds
// text outside any element (what the sanitiser leaves of raw HTML, at the
// top of a fragment) passes the fragment, and reads its nodes after.

export const RUN_LIMIT = 64;
export const RUN_STEP = 16;
const PIECE_RUN_STEP = 32;
export const PIECE_LENGTH = 4096;
export const RUN_PIECE_LENGTH = 2048;
export const PACE_LENGTH = 8192;
const TURN_MS = 25;
const SETTLING_MS = 10;
const MIN_SHARE = 1024;
const MAX_SHARE = 65536;
export const PIECE_CLASS = 'text-piece';
const RUN_PIECE_CLASS = 'text-run';

const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml';
const LEFT_ALONE = ['pre', 'td', 'th', 'textarea', 'script', 'style', 'noscript', 'xmp', 'iframe', 'noembed', 'noframes',
  'plaintext', 'svg', 'math'];

// The characters a line may break after, as the web view breaks text
// (no-break spaces are not among them).
const BREAKERS = ' \\t\\n\\r\\f\\u1680\\u2000-\\u2006\\u2008-\\u200b\\u205f\\u3000';
const LONG_RUN = new RegExp(`[^${BREAKERS}]{${RUN_LIMIT + 1},}`, 'g');
const HAS_LONG_RUN = new RegExp(LONG_RUN.source);
const HAS_LONG_PIECE_RUN = new RegExp(`[^${BREAKERS}]{${RUN_PIECE_LENGTH / 2},}`);
const BREAKER = new RegExp(`[${BREAKERS}]`);

// Characters that may form one cluster with the character before them
// (marks, joiners, emoji modifiers and tags, regional indicators, Hangul
// vowels and finals), and characters that may with the one after them.
const JOINS_BEFORE = /[\p{M}\u200c\u200d\u1160-\u11ff\ud7b0-\ud7ff\u{1f3fb}-\u{1f3ff}\u{1f1e6}-\u{1f1ff}\u{e0020}-\u{e007f}]/u;
const JOINS_AFTER = /[\u200d\u1100-\u115f\ua960-\ua97f\u0600-\u0605\u06dd\u070f\u08e2\u{110bd}\u{1f1e6}-\u{1f1ff}]/u;
// Made at its first use: making it loads the engine's break rules, which
// costs the page's start-up several milliseconds for text it rarely meets.
let segmenter;

function graphemeSegmenter() {
  if (segmenter === undefined) {
    segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  }
  return segmenter;
}

const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

function codePointBefore(text, at) {
  return String.fromCodePoint(text.codePointAt(isLow(text.charCodeAt(at - 1)) && at >= 2 ? at - 2 : at - 1));
}

// Whether a cut at `at` keeps every cluster of characters whole. Where
// neither neighbour may join the other it does; elsewhere the grapheme
// segmenter decides, from a window around the cut.
function isClusterEdge(text, at) {
  if (at <= 0 || at >= text.length) return true;
  if (isLow(text.charCodeAt(at))) return false;
  const after = String.fromCodePoint(text.codePointAt(at));
  if (!JOINS_BEFORE.test(after) && !JOINS_AFTER.test(codePointBefore(text, at))) return true;
  const graphemes = graphemeSegmenter();
  if (!graphemes) return false;
  const from = Math.max(0, at - 32);
  for (const { index } of graphemes.segment(text.slice(from, Math.min(text.length, at + 32)))) {
    if (from + index >= at) return from + index === at;
  }
  return false;
}

// The cluster edge nearest to `at` within (lower, upper]: backwards first.
function clusterEdge(text, at, lower, upper) {
  for (let back = at; back > lower; back -= 1) if (isClusterEdge(text, back)) return back;
  for (let ahead = at + 1; ahead < upper; ahead += 1) if (isClusterEdge(text, ahead)) return ahead;
  return upper;
}

// How long the pieces of a text are: text without a place to break is
// cut shorter, as a cut in it shows as no more than a shorter line in a
// block of signs; prose, where it would show, only when it is very long.
function pieceLength(text) {
  return HAS_LONG_PIECE_RUN.test(text) ? RUN_PIECE_LENGTH : PIECE_LENGTH;
}

// Where the pieces of `text` end: after a line feed in the second half of
// a piece's room, else after a space there, else at a cluster edge.
function pieceEnds(text, length) {
  const ends = [];
  for (let start = 0; text.length - start > length;) {
    const limit = start + length;
    const half = start + length / 2;
    let end = text.lastIndexOf('\n', limit - 1) + 1;
    if (end <= half) {
      end = 0;
      for (let at = limit; at > half; at -= 1) {
        if (BREAKER.test(text[at - 1])) {
          end = at;
          break;
        }
      }
    }
    if (end <= half) end = clusterEdge(text, limit, start, text.length);
    ends.push(end);
    start = end;
  }
  ends.push(text.length);
  return ends;
}

// `text` as text nodes, with a line-break opportunity every `step`
// characters of each run longer than RUN_LIMIT.
function withBreaks(text, step = RUN_STEP) {
  const nodes = [];
  let from = 0;
  for (const run of text.matchAll(LONG_RUN)) {
    const end = run.index + run[0].length;
    for (let last = run.index; end - last > step;) {
      const cut = clusterEdge(text, last + step, last, end);
      if (cut >= end) break;
      nodes.push(document.createTextNode(text.slice(from, cut)), document.createElement('wbr'));
      from = cut;
      last = cut;
    }
  }
  if (from < text.length) nodes.push(document.createTextNode(text.slice(from)));
  return nodes;
}

function needsWork(text) {
  return text.length > PIECE_LENGTH || HAS_LONG_RUN.test(text);
}

const LEFT_ALONE_SELECTOR = LEFT_ALONE.join(', ');

function isLeftAlone(element) {
  return element.namespaceURI !== HTML_NAMESPACE || element.matches(LEFT_ALONE_SELECTOR);
}

// The text nodes below `root` (not `root` itself) that need breaks or
// pieces: in an HTML element not left alone, or at the top of `root` when
// it is a fragment. Text already given them is all short, and is passed
// over at the cost of reading its length.
function longTextNodes(root) {
  const found = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.length <= RUN_LIMIT || !needsWork(node.data)) continue;
    const parent = node.parentElement;
    if (parent ? parent.namespaceURI === HTML_NAMESPACE && !parent.closest(LEFT_ALONE_SELECTOR) : node.parentNode === root) {
      found.push(node);
    }
  }
  return found;
}

// Replaces a long text node by its pieces, or by its text with breaks;
// answers the pieces it made.
function cutTextNode(node) {
  const text = node.data;
  const length = pieceLength(text);
  if (text.length <= length) {
    node.replaceWith(...withBreaks(text));
    return [];
  }
  // A piece is laid out again whenever another of its paragraph is drawn:
  // the fewer its parts, the quicker (twice as quick with half as many
  // breaks), and a block of signs may break a little short of the line end.
  const ofRun = length === RUN_PIECE_LENGTH;
  const step = ofRun ? PIECE_RUN_STEP : RUN_STEP;
  let start = 0;
  const pieces = pieceEnds(text, length).map((end) => {
    const piece = document.createElement('span');
    piece.className = ofRun ? `${PIECE_CLASS} ${RUN_PIECE_CLASS}` : PIECE_CLASS;
    piece.append(...withBreaks(text.slice(start, end), step));
    start = end;
    return piece;
  });
  node.replaceWith(...pieces);
  return pieces;
}

// ---------------------------------------------------------------------------
// Pacing
//
// Waiting pieces are drawn from the end of the text backwards, the latest
// call's first: a message is shown scrolled to its end, and the last
// message is the one the user sees. A piece drawn above what a scrolled box
// shows moves none of it.

// A piece waits behind a shadow root that shows nothing; a slot put in it
// shows the piece's text again.
function hide(piece) {
  (piece.shadowRoot ?? piece.attachShadow({ mode: 'open' })).replaceChildren();
}

function show(piece) {
  piece.shadowRoot.append(document.createElement('slot'));
}

function scrollerOf(element) {
  for (let box = element.parentElement; box; box = box.parentElement) {
    const { overflowY } = getComputedStyle(box);
    if (overflowY === 'auto' || overflowY === 'scroll') return box;
  }
  return document.scrollingElement ?? document.documentElement;
}

const topOf = (box) => (box === document.scrollingElement ? 0 : box.getBoundingClientRect().top);

// Where a scrolled box stands before a turn: at its end, or with every
// piece drawn in it above what it shows (then it keeps its distance from
// its end), or neither.
function standing(box) {
  return {
    atEnd: box.scrollHeight - box.scrollTop - box.clientHeight <= 2,
    fromEnd: box.scrollHeight - box.scrollTop,
    allAbove: true,
    top: topOf(box),
  };
}

function setScroll(box, top) {
  if (box.scrollTo) box.scrollTo({ top, behavior: 'instant' });
  else box.scrollTop = top;
}

// The pieces below `root`, or `root` itself when it is one.
function piecesOf(root) {
  if (root.nodeType === Node.ELEMENT_NODE && root.classList.contains(PIECE_CLASS)) return [root];
  return [...root.querySelectorAll(`.${PIECE_CLASS}`)];
}

/**
 * A pacer of long text; `clock` is `performance.now`, replaceable in tests.
 * The page has one (`paceLongText`).
 *
 * A task may draw a share of characters of pieces: PACE_LENGTH at first,
 * then as many as the last turn drew in TURN_MS (a character's cost varies
 * with its sign, a row of "=" costing twice a base64 text, and with the
 * machine's load), changing by at most half or double at a time.
 */
export function createPacer({ clock = () => performance.now() } = {}) {
  // Pieces waiting for their turn; the last is drawn first.
  const waiting = [];
  const isWaiting = new Set();
  let share = PACE_LENGTH;
  let drawnThisTask = 0;
  let taskEnd = null;
  let turn = null;
  let deferred = false;

  // Counts `length` characters drawn in the current task.
  function count(length) {
    drawnThisTask += length;
    taskEnd ??= setTimeout(() => {
      taskEnd = null;
      drawnThisTask = 0;
    }, 0);
  }

  // Counts `length` characters drawn in the current task; answers false,
  // counting nothing, when the task has drawn `limit` already (the first
  // piece of a task is always drawn, so that every task makes progress).
  function spend(length, limit) {
    if (drawnThisTask > 0 && drawnThisTask + length > limit) return false;
    count(length);
    return true;
  }

  function learn(drawn, elapsed) {
    if (drawn === 0) return;
    const fitting = (drawn * TURN_MS) / Math.max(elapsed, 1);
    share = Math.round(Math.min(share * 2, MAX_SHARE, Math.max(share / 2, fitting, MIN_SHARE)));
  }

  function hold(piece) {
    hide(piece);
    isWaiting.add(piece);
    waiting.push(piece);
    turn ??= setTimeout(drawWaiting, 0);
  }

  // One turn: draws waiting pieces, the last first, until a share of
  // characters of pieces on the page is drawn; then lays them out at once
  // (so that their cost falls in this turn, not in the next task) and puts
  // each scrolled box back where it stood.
  function drawWaiting() {
    turn = null;
    // Work done since the last frame may have left the page to lay out
    // again; a turn begun then would pay for that too. The page is laid
    // out first, and when that took a while the turn waits for the next
    // task, once.
    const asked = clock();
    void document.documentElement.scrollHeight;
    const started = clock();
    if (!deferred && started - asked > SETTLING_MS) {
      deferred = true;
      turn = setTimeout(drawWaiting, 0);
      return;
    }
    deferred = false;
    const drawing = [];
    let drawn = 0;
    while (waiting.length > 0 && (drawn === 0 || drawn + waiting.at(-1).textContent.length <= share)) {
      const piece = waiting.pop();
      isWaiting.delete(piece);
      drawing.push(piece);
      if (piece.isConnected) drawn += piece.textContent.length;
    }
    // Where each box stands is read before anything is drawn: reading it
    // after a piece is drawn would lay the page out once for every piece.
    const boxes = new Map();
    for (const piece of drawing.filter((one) => one.isConnected)) {
      const box = scrollerOf(piece);
      if (!boxes.has(box)) boxes.set(box, standing(box));
      const stand = boxes.get(box);
      stand.allAbove &&= piece.getBoundingClientRect().top < stand.top;
    }
    for (const piece of drawing) show(piece);
    for (const [box, stand] of boxes) {
      // Read in any case: the layout of what was drawn happens here.
      const height = box.scrollHeight;
      if (stand.atEnd) setScroll(box, height);
      else if (stand.allAbove) setScroll(box, height - stand.fromEnd);
    }
    learn(drawn, clock() - started);
    if (waiting.length > 0) turn = setTimeout(drawWaiting, 0);
  }

  /**
   * Gives long text below `nodes` (a node or a list of nodes, in the order
   * of the page) its line-break opportunities and pieces; the pieces beyond
   * this task's share, counted from the end, are drawn in the tasks after.
   * Safe to call again on the same nodes: only the pieces made now wait,
   * those shown already count in this task's share.
   */
  function pace(nodes) {
    const roots = (nodes instanceof Node ? [nodes] : [...nodes]).filter((root) =>
      root.nodeType === Node.DOCUMENT_FRAGMENT_NODE || (root.nodeType === Node.ELEMENT_NODE && !isLeftAlone(root)));
    for (const piece of roots.flatMap(piecesOf)) if (!isWaiting.has(piece)) count(piece.textContent.length);
    const pieces = roots.flatMap((root) => longTextNodes(root).flatMap(cutTextNode));
    let shown = pieces.length;
    // The task that makes the pieces has its own work too (a conversion,
    // a whole conversation): it draws half a share.
    while (shown > 0 && spend(pieces[shown - 1].textContent.length, share / 2)) shown -= 1;
    for (const piece of pieces.slice(0, shown)) hold(piece);
  }

  return { pace };
}

const pagePacer = createPacer();

/** The page's pacer at work: see `createPacer`. */
export function paceLongText(nodes) {
  pagePacer.pace(nodes);
}
