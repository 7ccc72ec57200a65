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
// one (a letter and its accents, an emoji sequence), but for a cluster
// longer than CLUSTER_LIMIT, which the web view cannot lay out in time: it
// is cut like a run of signs. Finding the clusters reads each run once.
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
// Text in preformatted blocks (code keeps its lines) and in table cells
// (which never break inside a word) gets no breaks or pieces: only its
// clusters longer than CLUSTER_LIMIT are parted among text nodes. Text in
// SVG and MathML and in raw-text elements is left as it is, and so is a
// text node passed in itself rather than below one: its caller keeps track
// of the nodes it gave. A caller that holds text outside any element (what
// the sanitiser leaves of raw HTML, at the top of a fragment) passes the
// fragment, and reads its nodes after.

import { safeEnd } from '../core/text_units.js';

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
const JOINING_BEFORE = '\\p{M}\\u200c\\u200d\\u1160-\\u11ff\\ud7b0-\\ud7ff\\u{1f3fb}-\\u{1f3ff}\\u{1f1e6}-\\u{1f1ff}\\u{e0020}-\\u{e007f}';
const JOINING_AFTER = '\\u200d\\u1100-\\u115f\\ua960-\\ua97f\\u0600-\\u0605\\u06dd\\u070f\\u08e2\\u{110bd}\\u{1f1e6}-\\u{1f1ff}';
const JOINS_BEFORE = new RegExp(`[${JOINING_BEFORE}]`, 'u');
const JOINS_AFTER = new RegExp(`[${JOINING_AFTER}]`, 'u');
const MAY_JOIN = new RegExp(`[${JOINING_BEFORE}${JOINING_AFTER}]`, 'u');

// A cluster longer than this (in code units) is cut like a run of signs.
// The web view shapes and measures a cluster as one, at a cost that grows
// faster than its length: one letter with 4,000 combining marks took it
// 50-120 ms to lay out, with 10,000 over two seconds, where the same marks
// in text nodes of 128 took a few milliseconds, and 100,000 of them 40-60.
// No cluster of real text comes near (an emoji sequence or a letter with
// its accents is a few dozen code units at most); past the limit the cluster
// is shown as its parts, each shaped apart, where a mark that opens a part
// is drawn without the letter it follows.
export const CLUSTER_LIMIT = 128;
// How much text the segmenter is given at a time (at least twice the
// limit, so that a cluster within the limit is always read whole): each
// segment it reports may copy its input, so a whole run at once would cost
// the square of the run.
const SEGMENT_WINDOW = 4 * CLUSTER_LIMIT;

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

// Where the clusters of `slice` after its first begin. Text in which no
// character may join another is cut between any two characters; elsewhere
// the grapheme segmenter decides (without one, wherever neither neighbour
// may join the other).
function clusterStarts(slice) {
  const graphemes = graphemeSegmenter();
  if (graphemes && MAY_JOIN.test(slice)) {
    const starts = [];
    for (const { index } of graphemes.segment(slice)) if (index > 0) starts.push(index);
    return starts;
  }
  const starts = [];
  for (let at = 1; at < slice.length; at += 1) {
    if (isLow(slice.charCodeAt(at))) continue;
    if (!JOINS_BEFORE.test(String.fromCodePoint(slice.codePointAt(at))) && !JOINS_AFTER.test(codePointBefore(slice, at))) {
      starts.push(at);
    }
  }
  return starts;
}

// The cluster edges of the run text[start, end), in order, `start` and `end`
// among them; null when every character of the run is a cluster of its own.
// A run follows a place to break or the start of its text, which no
// cluster reaches across, so it is segmented alone: once, in windows that
// each begin where a cluster does. A window that is all one cluster holds a
// cluster longer than the limit, which is cut anyway: the next window
// begins inside it.
function runEdges(text, start, end) {
  const run = text.slice(start, end);
  if (!MAY_JOIN.test(run)) return null;
  const edges = [start];
  for (let from = 0; ;) {
    const to = from + SEGMENT_WINDOW >= run.length ? run.length : safeEnd(run, from + SEGMENT_WINDOW);
    let last = from;
    for (const index of clusterStarts(run.slice(from, to))) {
      last = from + index;
      edges.push(start + last);
    }
    if (to === run.length) break;
    from = last > from ? last : to;
  }
  edges.push(end);
  return edges;
}

// The last index of `sorted` whose value is at most `value` (sorted[0] is).
function lastAtMost(sorted, value) {
  let low = 0;
  let high = sorted.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (sorted[middle] <= value) low = middle;
    else high = middle - 1;
  }
  return low;
}

// Where `text` may be cut. Each run without a place to break is segmented
// once, when first asked about, so the cuts of a whole text cost its
// length, whatever its clusters.
function clustersOf(text) {
  const runs = [];
  for (const match of text.matchAll(LONG_RUN)) runs.push({ start: match.index, end: match.index + match[0].length });
  const starts = runs.map((run) => run.start);
  const edgesOf = (run) => {
    run.edges ??= runEdges(text, run.start, run.end);
    return run.edges;
  };

  // A cut at `at` itself, off the middle of a character, within (lower, upper].
  function cutAt(at, lower, upper) {
    const back = safeEnd(text, at);
    return back > lower ? back : Math.min(at + 1, upper);
  }

  return {
    /**
     * The cut nearest to `at` (inside a run) within (lower, upper],
     * backwards first, that splits no cluster of characters drawn as one
     * (`upper` when there is none); a cluster longer than CLUSTER_LIMIT is
     * cut at `at` itself.
     */
    cut(at, lower, upper) {
      const run = runs.length > 0 ? runs[lastAtMost(starts, at)] : undefined;
      if (!run || at <= run.start || at >= run.end || edgesOf(run) === null) return cutAt(at, lower, upper);
      const index = lastAtMost(run.edges, at);
      const before = run.edges[index];
      if (before === at) return at;
      const after = run.edges[index + 1];
      if (after - before > CLUSTER_LIMIT) return cutAt(at, lower, upper);
      return before > lower ? before : Math.min(after, upper);
    },

    /** The cuts that part each cluster longer than CLUSTER_LIMIT into parts of at most that length, in order. */
    giantCuts() {
      const cuts = [];
      for (const run of runs) {
        const edges = edgesOf(run) ?? [];
        for (let index = 1; index < edges.length; index += 1) {
          for (let from = edges[index - 1]; edges[index] - from > CLUSTER_LIMIT;) {
            from = cutAt(from + CLUSTER_LIMIT, from, edges[index]);
            cuts.push(from);
          }
        }
      }
      return cuts;
    },
  };
}

/**
 * `text` as text nodes that the web view can lay out in time: one node,
 * unless the text holds a cluster longer than CLUSTER_LIMIT, which is then
 * parted among nodes. The text is the same: for text that is laid out
 * without breaks or pieces (a region read to a screen reader, a listing,
 * a table cell).
 */
export function clusterTextNodes(text) {
  const nodes = [];
  let from = 0;
  for (const cut of clustersOf(text).giantCuts()) {
    nodes.push(document.createTextNode(text.slice(from, cut)));
    from = cut;
  }
  nodes.push(document.createTextNode(text.slice(from)));
  return nodes;
}

// How long the pieces of a text are: text without a place to break is
// cut shorter, as a cut in it shows as no more than a shorter line in a
// block of signs; prose, where it would show, only when it is very long.
function pieceLength(text) {
  return HAS_LONG_PIECE_RUN.test(text) ? RUN_PIECE_LENGTH : PIECE_LENGTH;
}

// Where the pieces of `text` end: after a line feed in the second half of
// a piece's room, else after a space there, else where `cut` finds.
function pieceEnds(text, length, clusters) {
  const ends = [];
  for (let start = 0; text.length - start > length;) {
    const limit = start + length;
    const half = start + length / 2;
    const feed = text.slice(half, limit).lastIndexOf('\n');
    let end = feed < 0 ? 0 : half + feed + 1;
    if (end <= half) {
      end = 0;
      for (let at = limit; at > half; at -= 1) {
        if (BREAKER.test(text[at - 1])) {
          end = at;
          break;
        }
      }
    }
    if (end <= half) end = clusters.cut(limit, start, text.length);
    ends.push(end);
    start = end;
  }
  if (ends.length === 0 || ends.at(-1) < text.length) ends.push(text.length);
  return ends;
}

// text[from, to) as text nodes, with a line-break opportunity every `step`
// characters of each run longer than RUN_LIMIT, where `clusters` cuts.
function withBreaks(text, clusters, step = RUN_STEP, from = 0, to = text.length) {
  const nodes = [];
  const slice = text.slice(from, to);
  let done = from;
  for (const run of slice.matchAll(LONG_RUN)) {
    const end = from + run.index + run[0].length;
    for (let last = from + run.index; end - last > step;) {
      const at = clusters.cut(last + step, last, end);
      if (at >= end) break;
      nodes.push(document.createTextNode(text.slice(done, at)), document.createElement('wbr'));
      done = at;
      last = at;
    }
  }
  if (done < to) nodes.push(document.createTextNode(text.slice(done, to)));
  return nodes;
}

function needsWork(text) {
  return text.length > PIECE_LENGTH || HAS_LONG_RUN.test(text);
}

const LEFT_ALONE_SELECTOR = LEFT_ALONE.join(', ');
// Of the text left as it is, that of listings and table cells is still
// laid out as text: a cluster there too long to lay out in time is parted
// among text nodes all the same.
const KEPT_WHOLE = ['pre', 'td', 'th'];
const UNTOUCHED_SELECTOR = LEFT_ALONE.filter((name) => !KEPT_WHOLE.includes(name)).join(', ');

function isUntouched(element) {
  return element.namespaceURI !== HTML_NAMESPACE || element.matches(UNTOUCHED_SELECTOR);
}

// The text nodes below `root` (not `root` itself) that need work: `cut`,
// those that need breaks or pieces (in an HTML element not left alone, or
// at the top of `root` when it is a fragment), and `kept`, those of
// listings and table cells that may hold a cluster too long to lay out.
// Text already given them is all short, and is passed over at the cost of
// reading its length.
function longTextNodes(root) {
  const cut = [];
  const kept = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.length <= RUN_LIMIT || !needsWork(node.data)) continue;
    const parent = node.parentElement;
    if (!parent) {
      if (node.parentNode === root) cut.push(node);
    } else if (parent.namespaceURI === HTML_NAMESPACE && !parent.closest(UNTOUCHED_SELECTOR)) {
      if (!parent.closest(LEFT_ALONE_SELECTOR)) cut.push(node);
      else if (node.length > CLUSTER_LIMIT) kept.push(node);
    }
  }
  return { cut, kept };
}

// Parts the clusters of a text node kept whole that are too long to lay out.
function partClusters(node) {
  const nodes = clusterTextNodes(node.data);
  if (nodes.length > 1) node.replaceWith(...nodes);
}

// Replaces a long text node by its pieces, or by its text with breaks;
// answers the pieces it made.
function cutTextNode(node) {
  const text = node.data;
  const length = pieceLength(text);
  const clusters = clustersOf(text);
  if (text.length <= length) {
    node.replaceWith(...withBreaks(text, clusters));
    return [];
  }
  // A piece is laid out again whenever another of its paragraph is drawn:
  // the fewer its parts, the quicker (twice as quick with half as many
  // breaks), and a block of signs may break a little short of the line end.
  const ofRun = length === RUN_PIECE_LENGTH;
  const step = ofRun ? PIECE_RUN_STEP : RUN_STEP;
  let start = 0;
  const pieces = pieceEnds(text, length, clusters).map((end) => {
    const piece = document.createElement('span');
    piece.className = ofRun ? `${PIECE_CLASS} ${RUN_PIECE_CLASS}` : PIECE_CLASS;
    piece.append(...withBreaks(text, clusters, step, start, end));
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
      root.nodeType === Node.DOCUMENT_FRAGMENT_NODE || (root.nodeType === Node.ELEMENT_NODE && !isUntouched(root)));
    for (const piece of roots.flatMap(piecesOf)) if (!isWaiting.has(piece)) count(piece.textContent.length);
    const pieces = roots.flatMap((root) => {
      const { cut, kept } = longTextNodes(root);
      for (const node of kept) partClusters(node);
      return cut.flatMap(cutTextNode);
    });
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
