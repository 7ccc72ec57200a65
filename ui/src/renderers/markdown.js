// The two ways text becomes HTML in the conversation: an answer rendered from
// Markdown and sanitised, and a user's message escaped with its directive
// tokens marked. Nothing else in the page writes HTML from a message.
//
// Answers are model output that a retrieved document can steer, so on top of
// the sanitiser's defaults they lose every tag that could pose as one of the
// page's own controls (forms and their fields, buttons) or restyle the page,
// every attribute that could shadow one of the page's ids or names, and the
// label's "for", with which a click on the answer's text would click the
// page's control of that id (send, clear the history).
//
// They also lose every class: with the page's own classes an answer would
// wear the page's look and layout (a full-window backdrop that takes every
// click, a toast that never goes away), and the Markdown conversion sets
// none that a view or the stylesheet needs. A dialog is shown by the browser
// as a box laid over its surroundings, and a popover is drawn above the whole
// page, outside any box that holds it, so neither is kept; a dialog's content
// stays as plain content of the answer.
import { safeEnd } from '../core/text_units.js';
import { escapeHtml } from '../helpers.js';
import { renderLibraries } from '../render_libs.js';
import { createSectionScanner, mayDefineLinks, normalizeLineEnds } from './answer_sections.js';
import { paceLongText } from './long_text.js';
import { createInlineConverter, createWorkerConverter, spawnAnswerWorker } from './section_converter.js';

export const FORBIDDEN_TAGS = Object.freeze(['style', 'form', 'input', 'button', 'select', 'textarea', 'dialog']);
export const FORBIDDEN_ATTRIBUTES = Object.freeze([
  'id', 'name', 'style', 'for', 'class', 'popover', 'popovertarget', 'popovertargetaction',
]);

// A section is sanitised on its own, and one that starts with an element
// the parser would put in the document's head (a script, a style) loses
// the line breaks after it there: read as part of the body, it keeps them,
// as it does when the whole answer is sanitised at once.
export const SANITIZE_OPTIONS = Object.freeze({
  FORBID_TAGS: [...FORBIDDEN_TAGS],
  FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES],
  FORCE_BODY: true,
});

/** Wraps every table not already inside a ".table-wrapper" in one, so a wide table scrolls sideways. */
export function wrapTables(root) {
  for (const table of root.querySelectorAll('table')) {
    if (table.parentElement?.closest('.table-wrapper')) continue;
    const wrapper = document.createElement('div');
    wrapper.className = 'table-wrapper';
    table.replaceWith(wrapper);
    wrapper.append(table);
  }
  return root;
}

/** The escaped text with every line feed as a line break: answers without the rendering libraries. */
export function plainAnswerHtml(text) {
  return escapeHtml(text).replace(/\n/g, '<br>');
}

// ---------------------------------------------------------------------------
// Sections
//
// An answer is converted section by section (see answer_sections.js), off
// the page's thread (section_converter.js): each section is converted on its
// own and sanitised here, and one whose conversion misses its deadline or
// fails is shown as escaped text in paragraphs of at most PLAIN_PIECE
// characters, so that text added later never lays out the earlier
// paragraphs again. Link references are the one thing that reaches across
// sections: every section is converted knowing the definitions of all the
// others, as the converter does within one text.

const PLAIN_PIECE = 4 * 1024;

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

// Adds the definitions `found` not yet known; the first definition of a
// label wins, and sections report theirs in the order of the text. Answers
// the labels added.
function addDefinitions(links, found) {
  const added = Object.keys(found ?? {}).filter((label) => !(label in links));
  for (const label of added) links[label] = found[label];
  return added;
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

function sanitizedFragment(html, libraries) {
  return wrapTables(libraries.DOMPurify.sanitize(html, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true }));
}

// Labels as the converter compares them, and a section's text the same way:
// a section can use a label only when its text holds it.
const foldLabel = (text) => text.replace(/[ \t\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();

// Text shown as escaped text only until its section is converted. When an
// answer arrives faster than it is converted, that can be most of it, and
// laying all of it out would stall the window: the stylesheet lets the web
// view lay out only the part on the screen.
const PENDING_CLASS = 'answer-pending';

// How long text received may wait for its conversion before it is shown as
// escaped text: an ordinary section comes back from the worker within a few
// milliseconds, so the row does not flicker from escaped to formatted at
// every update, and a tenth of a second is not seen as a delay.
const LAG_MS = 100;

// See mayPostOpen: the same share of the main thread as the painter leaves
// for its renderings.
const OPEN_IDLE_FACTOR = 9;

function pending(nodes) {
  for (const node of nodes) node.classList.add(PENDING_CLASS);
  return nodes;
}

// Whether `at` is the start of the text or of one of its lines.
const atLineStart = (text, at) => at === 0 || text[at - 1] === '\n';

// While an answer streams, conversions drawn apart from an update are
// measured as user-timing entries, which the streaming benchmark reads from
// the page.
function measureApplied(start) {
  try {
    performance.measure('vantor-answer-render', { start, end: performance.now() });
  } catch {
    // A page without user timing renders all the same.
  }
}

// The page's converter: a worker, or in a page without workers (the tests'
// document) the converter run in-process. Tests may set their own.
let pageConverter = null;
const inlineConverters = new WeakMap();

/** Replaces the converter the page's answers use (null: the default again). */
export function setAnswerConverter(converter) {
  pageConverter = converter;
}

function converterFor(libraries) {
  if (libraries === renderLibraries()) {
    if (pageConverter) return pageConverter;
    if (typeof Worker === 'function') {
      pageConverter = createWorkerConverter({ spawn: spawnAnswerWorker });
      return pageConverter;
    }
  }
  if (!inlineConverters.has(libraries.marked)) inlineConverters.set(libraries.marked, createInlineConverter(libraries.marked));
  return inlineConverters.get(libraries.marked);
}

/**
 * Renders an answer into `element` section by section, as its text grows
 * and once it is whole. A section is converted when the line after it shows
 * where it ends, and again only when a later section defines a label its
 * text holds; the open last section is converted again as it grows. With
 * `streaming`, text whose conversion has not come back LAG_MS after it
 * arrived is shown as escaped text, so every character received is soon in
 * the element; otherwise (an answer shown again) each section appears as
 * its conversion comes back, or as escaped text when it misses.
 *
 * The element's children are those of the slots, one per section, in order.
 * A slot shows its converted nodes (standing for the first `convertedTo`
 * characters of its section), then a tail of escaped text for the rest. A
 * slot has at most one conversion posted at a time. States of a slot:
 * waiting (not yet converted as ended, or its conversion is stale) → done
 * (converted whole) or plain (its conversion missed its deadline or failed:
 * escaped text for good). An open section whose conversion misses is not
 * tried again until it ends.
 */
function createAnswerRenderer(element, libraries, converter, { streaming = false } = {}) {
  let text;
  let final;
  let scanner;
  let slots;
  let links;
  let labels;
  // Ended sections still to be posted, in the order of the text (stale ones
  // after them); posting stops at one that cannot be posted yet, so that
  // definitions are always read in the order of the text.
  let queue;
  let generation = 0;
  let scheduling = false;
  let again = false;
  let updating = false;
  let waiters = [];
  let posted = 0;
  let seenConnected = false;
  // Slots whose text is not all shown yet, and the timer that shows it.
  const lagging = new Set();
  let lagTimer = null;
  // When the open section may be posted again, and the timer that posts it.
  let openNotBefore = 0;
  let openTimer = null;

  function start() {
    generation += 1;
    posted = 0;
    lagging.clear();
    text = '';
    final = false;
    scanner = createSectionScanner();
    slots = [];
    links = Object.create(null);
    labels = [];
    queue = [];
  }
  start();

  function reset() {
    element.replaceChildren();
    start();
  }

  // False once the element was shown and is no longer, or the renderer
  // started over: its work is then dropped.
  function isLive(mine) {
    if (mine !== generation) return false;
    if (element.isConnected) seenConnected = true;
    return element.isConnected || !seenConnected;
  }

  const sourceOf = (slot) => text.slice(slot.start, slot.end ?? text.length);

  // The first node after `slot` in the element, to insert its nodes before.
  function nodeAfter(slot) {
    for (let index = slot.index + 1; index < slots.length; index += 1) {
      if (slots[index].nodes.length > 0) return slots[index].nodes[0];
    }
    return null;
  }

  // Puts the slot's nodes in place. The nodes it shows already and keeps
  // are always the first of both lists (its converted nodes, its complete
  // escaped paragraphs): they stay where they are, the others go, and the
  // new ones go in after them at once.
  function show(slot, converted, tail) {
    const nodes = [...converted, ...tail];
    let same = 0;
    while (same < nodes.length && same < slot.nodes.length && nodes[same] === slot.nodes[same]) same += 1;
    paceLongText(nodes.slice(same));
    for (const node of slot.nodes.slice(same)) node.remove();
    const holder = converted[0]?.parentNode;
    const whole = holder?.nodeType === Node.DOCUMENT_FRAGMENT_NODE && holder.firstChild === nodes[0] && holder.lastChild === nodes.at(-1);
    if (same === 0 && tail.length === 0 && whole) {
      // A fresh conversion goes in as the fragment that holds it, at once:
      // moving its nodes one by one costs the document more.
      element.insertBefore(holder, nodeAfter(slot));
    } else if (same < nodes.length) {
      const added = document.createDocumentFragment();
      for (const node of nodes.slice(same)) added.append(node);
      element.insertBefore(added, nodeAfter(slot));
    }
    slot.converted = converted;
    slot.tail = tail;
    slot.nodes = nodes;
  }

  // The escaped tail of a slot brought up to its text: its complete
  // paragraphs are kept from one update to the next, the last made again.
  function showTail(slot) {
    const rest = sourceOf(slot).slice(slot.convertedTo);
    if (rest === slot.tailText) return;
    const kept = rest.startsWith(slot.tailText ?? '\u0000') ? slot.kept : [];
    let from = kept === slot.kept ? slot.keptTo : 0;
    const paragraphs = [...kept];
    for (const to of plainCuts(rest)) {
      if (to <= from) continue;
      if (to >= rest.length) break;
      paragraphs.push(...pending([plainParagraph(rest.slice(from, to))]));
      from = to;
    }
    const last = from < rest.length ? pending([plainParagraph(rest.slice(from))]) : [];
    slot.kept = paragraphs;
    slot.keptTo = from;
    slot.tailText = rest;
    show(slot, slot.converted, [...paragraphs, ...last]);
  }

  function clearTail(slot) {
    slot.kept = [];
    slot.keptTo = 0;
    slot.tailText = '';
  }

  function pendingWork() {
    if (queue.length > 0 || posted > 0 || lagging.size > 0) return true;
    const open = slots[slots.length - 1];
    return Boolean(open && open.end === null && !open.missed && open.convertedTo < sourceOf(open).length);
  }

  function settle() {
    if (pendingWork() || waiters.length === 0) return;
    const ready = waiters;
    waiters = [];
    for (const callback of ready) callback();
  }

  // Calls `callback` once every conversion posted so far is back and shown:
  // at once when nothing is left to do.
  function whenSettled(callback) {
    if (pendingWork()) waiters.push(callback);
    else callback();
  }

  // Whether a converted section must be converted again: a definition found
  // since names a label its text holds. One that names none is marked seen.
  function isStale(slot) {
    if (slot.state !== 'done' || slot.labels === labels.length) return false;
    const folded = foldLabel(sourceOf(slot));
    if (labels.slice(slot.labels).some((label) => folded.includes(label))) return true;
    slot.labels = labels.length;
    return false;
  }

  function arrived(slot, job, result) {
    const started = performance.now();
    slot.job = null;
    posted -= 1;
    const known = labels.length;
    if (job.define) labels = labels.concat(addDefinitions(links, result?.found));
    const source = sourceOf(slot);
    const current = job.length === source.length;
    if (result?.html == null) {
      if (current && slot.end !== null) {
        slot.state = 'plain';
        slot.convertedTo = job.length;
        slot.staged = null;
        clearTail(slot);
        show(slot, plainParagraphs(source), []);
        lagging.delete(slot);
      } else {
        slot.missed = true;
        showLagging(slot);
      }
    } else if (current || atLineStart(source, job.length)) {
      // A conversion of the text up to a line end is shown at once, the
      // rest of the text after it as escaped text.
      slot.convertedTo = job.length;
      slot.staged = null;
      slot.labels = known === job.labels ? labels.length : job.labels;
      slot.state = current && slot.end !== null ? 'done' : 'waiting';
      clearTail(slot);
      show(slot, nodesOf(sanitizedFragment(result.html, libraries)), []);
      if (current) lagging.delete(slot);
      else showTail(slot);
    } else {
      // The text grew since: this conversion is shown only if the next one
      // is late.
      slot.staged = { html: result.html, length: job.length, labels: known === job.labels ? labels.length : job.labels };
      slot.lagged = true;
    }
    if (slot.end === null) openNotBefore = performance.now() + OPEN_IDLE_FACTOR * (performance.now() - started);
    if (labels.length > known) {
      for (const other of slots) if (other !== slot && isStale(other) && !queue.includes(other)) queue.push(other);
    }
    // Posted before a definition that came back since: converted again
    // if its text names the label.
    if (isStale(slot) && !queue.includes(slot)) queue.push(slot);
    schedule();
    if (streaming && !updating) measureApplied(started);
    settle();
  }

  // A slot whose text is not all shown: what is converted of it, then the
  // rest as escaped text. A conversion that ends inside a line is not shown
  // with the rest after it, which would cut a word in two: the slot is then
  // all escaped text until its next conversion comes back, and its next
  // conversions stop at a line end.
  function showLagging(slot) {
    const source = sourceOf(slot);
    const { staged } = slot;
    slot.staged = null;
    slot.lagged = true;
    lagging.delete(slot);
    if (staged && staged.length > slot.convertedTo && atLineStart(source, staged.length)) {
      slot.convertedTo = staged.length;
      slot.labels = staged.labels;
      clearTail(slot);
      show(slot, nodesOf(sanitizedFragment(staged.html, libraries)), []);
    } else if (!atLineStart(source, slot.convertedTo)) {
      slot.convertedTo = 0;
      clearTail(slot);
      show(slot, [], slot.tail);
    }
    showTail(slot);
  }

  function showAllLagging() {
    lagTimer = null;
    const started = performance.now();
    for (const slot of [...lagging].sort((a, b) => a.index - b.index)) showLagging(slot);
    if (streaming) measureApplied(started);
    settle();
  }

  function post(slot) {
    const ended = slot.end !== null;
    let source = sourceOf(slot);
    if (!ended && slot.lagged) {
      const cut = source.lastIndexOf('\n') + 1;
      if (cut > slot.convertedTo) source = source.slice(0, cut);
    }
    const job = { length: source.length, labels: labels.length, define: ended && !slot.defined && mayDefineLinks(source) };
    if (ended) slot.defined = true;
    slot.job = job;
    posted += 1;
    const mine = generation;
    converter.convert({ source, links: { ...links }, define: job.define }, (result) => {
      if (mine === generation) arrived(slot, job, result);
    }, { live: () => isLive(mine) });
  }

  // Posts what can be posted: the ended sections in order, then the open
  // one. A converter that answers at once (in-process) calls back into
  // here: the loop then goes round again rather than deeper.
  function schedule() {
    if (scheduling) {
      again = true;
      return;
    }
    scheduling = true;
    try {
      do {
        again = false;
        while (queue.length > 0 && queue[0].job === null) {
          const slot = queue.shift();
          if (slot.state === 'waiting' || isStale(slot)) post(slot);
        }
        const open = slots[slots.length - 1];
        if (open && open.end === null && open.job === null && !open.missed && open.convertedTo < sourceOf(open).length) {
          if (mayPostOpen()) post(open);
        }
      } while (again);
    } finally {
      scheduling = false;
    }
  }

  // The open section is converted again and drawn whole at each of its
  // turns, however long it has grown: its next turn waits OPEN_IDLE_FACTOR
  // times as long as drawing the last one took, so that drawing it takes at
  // most about a tenth of the main thread. (A converter that answers at
  // once is the tests' and has no turns.)
  function mayPostOpen() {
    if (converter.immediate) return true;
    const wait = openNotBefore - performance.now();
    if (wait <= 0) return true;
    if (openTimer === null) {
      openTimer = setTimeout(() => {
        openTimer = null;
        schedule();
        settle();
      }, wait);
    }
    return false;
  }

  function addSlot(start, end) {
    const slot = {
      index: slots.length, start, end, state: 'waiting', nodes: [], converted: [], tail: [], convertedTo: 0,
      kept: [], keptTo: 0, tailText: null, job: null, staged: null, lagged: false, defined: false, labels: 0, missed: false,
    };
    slots.push(slot);
    if (end !== null) queue.push(slot);
    return slot;
  }

  /**
   * Shows `next`, the whole answer so far; `isFinal` once no more text will
   * come (its last section has then ended too).
   */
  function update(next, isFinal = false) {
    if (final && next === text) return;
    if (final || !next.startsWith(text)) reset();
    text = next;
    final = isFinal;
    updating = true;
    try {
      const starts = scanner.scan(text, isFinal);
      const endOf = (index) => (index + 1 < starts.length ? starts[index + 1] : isFinal ? text.length : null);
      const firstChanged = Math.max(0, slots.length - 1);
      const open = slots[slots.length - 1];
      if (open && open.end === null) {
        open.end = endOf(open.index);
        if (open.end !== null) queue.push(open);
      }
      for (let index = slots.length; index < starts.length; index += 1) addSlot(starts[index], endOf(index));
      // Conversions first: an in-process converter has answered them when
      // this returns. Text whose conversion is still out is shown as escaped
      // text LAG_MS later, unless its conversion has come back by then.
      schedule();
      for (let index = firstChanged; streaming && index < slots.length; index += 1) {
        const slot = slots[index];
        if (slot.state !== 'plain' && slot.convertedTo < sourceOf(slot).length) lagging.add(slot);
      }
      if (lagging.size > 0 && lagTimer === null) lagTimer = setTimeout(showAllLagging, LAG_MS);
    } finally {
      updating = false;
    }
    settle();
  }

  return {
    update,
    whenSettled,
    /** Resolves once every conversion posted so far has come back and is shown. */
    settled() {
      return new Promise((resolve) => whenSettled(resolve));
    },
    /** Drops the work still to come; the element keeps what it shows. */
    discard() {
      generation += 1;
      posted = 0;
      lagging.clear();
      queue = [];
      const ready = waiters;
      waiters = [];
      for (const callback of ready) callback();
    },
  };
}

// The renderer of each element that shows an answer, so that showing
// another text in it drops the work for the one before.
const renderers = new WeakMap();

function rendererFor(element, libraries, options) {
  renderers.get(element)?.discard();
  const renderer = createAnswerRenderer(element, libraries, converterFor(libraries), options);
  renderers.set(element, renderer);
  return renderer;
}

/**
 * Resolves once the answer shown in `element` is drawn in full: every
 * section converted, or escaped where its conversion missed.
 */
export function answerSettled(element) {
  return renderers.get(element)?.settled() ?? Promise.resolve();
}

/**
 * The HTML of an answer: Markdown (GitHub flavour, line breaks kept)
 * sanitised, tables wrapped; escaped text when a rendering library is
 * missing. It converts on the caller's thread, at once, for tests and
 * benchmarks that compare with the whole text; the page shows answers with
 * `showAnswer`, which converts off its thread.
 */
export function renderMarkdown(text, libraries = renderLibraries()) {
  const source = String(text ?? '');
  if (source === '') return '';
  if (!libraries) return plainAnswerHtml(source);
  const holder = document.createElement('div');
  createAnswerRenderer(holder, libraries, createInlineConverter(libraries.marked)).update(normalizeLineEnds(source), true);
  return holder.innerHTML;
}

/**
 * Replaces the element's content by the rendered answer, each section
 * drawn as its conversion comes back (with the page's in-process converter,
 * all before this returns). It ends as the same tree `renderMarkdown` makes
 * of the text.
 */
export function showAnswer(element, text, libraries = renderLibraries()) {
  const source = String(text ?? '');
  renderers.get(element)?.discard();
  renderers.delete(element);
  const streamed = source === '' ? null : takeStreamed(source);
  if (streamed !== null) {
    element.innerHTML = streamed;
    paceLongText(element);
    return;
  }
  if (source === '' || !libraries) {
    element.innerHTML = source === '' ? '' : plainAnswerHtml(source);
    return;
  }
  element.replaceChildren();
  rendererFor(element, libraries).update(normalizeLineEnds(source), true);
}

// A directive token at the start or after a white-space character, which is kept.
const MENTIONS = [
  [/(^|\s)(\/[A-Za-z0-9_]+)/g, 'mention cmd'],
  [/(^|\s)(@[A-Za-z0-9_]+)/g, 'mention src'],
  [/(^|\s)(#[A-Za-z0-9_]+)/g, 'mention tag'],
];

/** The HTML of a user's message: escaped, with "/", "@" and "#" tokens in marked spans. */
export function markMentions(text) {
  let html = escapeHtml(text);
  for (const [pattern, className] of MENTIONS) {
    html = html.replace(pattern, (_match, before, token) => `${before}<span class="${className}">${token}</span>`);
  }
  return html;
}

// ---------------------------------------------------------------------------
// Streaming

// The last streamed answer as the live row rendered it, so the rebuild at
// the end of the request shows the same nodes without converting the whole
// text a second time.
let lastStreamed = { text: null, html: '' };

function takeStreamed(text) {
  if (lastStreamed.text !== text) return null;
  const { html } = lastStreamed;
  lastStreamed = { text: null, html: '' };
  return html;
}

/**
 * Renders an answer that grows while it streams (see createAnswerRenderer):
 * only the open last section is converted again at each update, and the
 * conversions run off the page's thread, so an update costs the page
 * little whatever the text. `update` answers true: nothing is left for the
 * caller to do again. `finish` renders the final text: once its
 * conversions are back the element holds exactly what `showAnswer` makes
 * of the same text, and the rendering is kept for the rebuild at the end
 * of the request.
 */
export function createStreamingAnswer(element, libraries = renderLibraries()) {
  let renderer = null;
  let finished = 0;

  function rendered() {
    renderer ??= rendererFor(element, libraries, { streaming: true });
    return renderer;
  }

  return {
    /**
     * Shows `next`, the whole answer so far; `final` once no more text will
     * come.
     */
    update(next, final = false) {
      const raw = String(next ?? '');
      if (!libraries) {
        element.innerHTML = plainAnswerHtml(raw);
        return true;
      }
      rendered().update(normalizeLineEnds(raw), final);
      return true;
    },
    /**
     * Shows the final text as `showAnswer` would, whatever the updates have
     * done so far, and keeps its rendering for the rebuild at the end of the
     * request once its conversions are back. It does not wait for them.
     */
    finish(finalText) {
      const raw = String(finalText ?? '');
      if (!libraries || raw === '') {
        element.innerHTML = raw === '' ? '' : plainAnswerHtml(raw);
        lastStreamed = { text: raw, html: element.innerHTML };
        return;
      }
      const mine = rendered();
      mine.update(normalizeLineEnds(raw), true);
      finished += 1;
      const round = finished;
      mine.whenSettled(() => {
        if (round === finished && renderers.get(element) === mine) lastStreamed = { text: raw, html: element.innerHTML };
      });
    },
    /** Resolves once every conversion posted so far has come back and is shown. */
    settled() {
      return renderer ? renderer.settled() : Promise.resolve();
    },
  };
}
