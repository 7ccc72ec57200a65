// Shows answers: the section queue (section_queue.js) decides what each
// section is to show, the converter (section_converter.js) converts the
// sections off the page's thread, and the slot painter (slot_painter.js)
// draws what comes back, the rest of a long section in steps the draw pacer
// (draw_pacer.js) spaces. Here they are tied together, with the timers that
// pace a streaming answer.
import { renderLibraries } from '../../render_libs.js';
import { plainAnswerHtml } from './answer_html.js';
import { normalizeLineEnds } from './section_scanner.js';
import { createSectionQueue } from './section_queue.js';
import { createInlineConverter, createWorkerConverter, spawnAnswerWorker } from './section_converter.js';
import { createDrawPacer } from './draw_pacer.js';
import { STEP_LEAST_HTML, createSlotPainter, showEscaped } from './slot_painter.js';

// How long text received may wait for its conversion before it is shown as
// escaped text: an ordinary section comes back from the worker within a few
// milliseconds, so the row does not flicker from escaped to formatted at
// every update, and a tenth of a second is not seen as a delay.
const LAG_MS = 100;
const LAG_STEP_MS = 16;

// See mayPostOpen: the same share of the main thread as the painter leaves
// for its renderings.
const OPEN_IDLE_FACTOR = 9;

// The steps in which every answer of the page draws the rest of its long
// sections.
const drawPacer = createDrawPacer();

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

// Each renderer's rank with the converter: a later one (the answer being
// streamed, the answers of a conversation just opened) goes before those
// made before it. The renderers made in one task share a rank: the answers
// of a conversation drawn whole are one turn, and each of them going before
// the one drawn just before it would end the worker busy with that one and
// start another, for every answer of the conversation.
let lastRank = 0;
let rankTaken = false;

function nextRank() {
  if (!rankTaken) {
    lastRank += 1;
    rankTaken = true;
    queueMicrotask(() => {
      rankTaken = false;
    });
  }
  return lastRank;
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
 * text holds; the open last section is converted again as it grows. Text
 * whose conversion has not come back LAG_MS after it arrived is shown as
 * escaped text, so every character received is soon in the element however
 * busy the converter is, and each section is drawn formatted as its
 * conversion comes back, or as escaped text for good when it misses.
 * `streaming` marks the answer being streamed, whose drawings the streaming
 * benchmark reads.
 */
function createAnswerRenderer(element, libraries, converter, { streaming = false } = {}) {
  const painter = createSlotPainter(element, libraries);
  const rank = nextRank();
  let queue = createSectionQueue();
  let generation = 0;
  let scheduling = false;
  let again = false;
  let updating = false;
  let waiters = [];
  let seenConnected = false;
  // Set once the renderer is dropped (another text shown in its element, or
  // the element gone): from then on it draws nothing, posts nothing, and
  // nobody waits for it.
  let discarded = false;
  // Slots whose text is not all shown yet, and the timer that shows it.
  const lagging = new Set();
  let lagTimer = null;
  // The slots a run of showAllLagging has yet to show, the last first.
  let lagOrder = [];
  // When the open section may be posted again, and the timer that posts it.
  let openNotBefore = 0;
  let openTimer = null;

  function reset() {
    painter.reset();
    generation += 1;
    lagging.clear();
    lagOrder = [];
    queue = createSectionQueue();
  }

  // False once the element was shown and is no longer, or the renderer
  // started over: its work is then dropped, and whoever waits for it to be
  // drawn waits no more.
  function isLive(mine) {
    if (mine !== generation) return false;
    if (element.isConnected) seenConnected = true;
    if (element.isConnected || !seenConnected) return true;
    discard();
    return false;
  }

  const restOf = (slot) => queue.sourceOf(slot).slice(slot.convertedTo);
  // The text the slot's conversion was made of.
  const convertedOf = (slot) => queue.sourceOf(slot).slice(0, slot.convertedTo);

  function pendingWork() {
    return queue.busy() || lagging.size > 0 || queue.openWanted() || painter.pending();
  }

  // Draws in steps of the pacer the parts of long sections still to draw
  // (all at once with a converter that answers at once: the tests').
  const drawing = {
    rank,
    drawSome(deadline) {
      if (discarded || !isLive(generation)) return false;
      const started = performance.now();
      const more = painter.drawSome(deadline, STEP_LEAST_HTML);
      if (streaming) measureApplied(started);
      // The open section waits for its drawing to end before it is
      // converted again.
      if (!more) schedule();
      settle();
      return more;
    },
  };

  function drawRest() {
    if (!painter.pending()) return;
    if (converter.immediate) painter.drawSome(Infinity);
    else drawPacer.add(drawing);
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
    if (!discarded && pendingWork()) waiters.push(callback);
    else callback();
  }

  // Draws a slot with `draw`. Should the drawing fail, the slot shows its
  // text as escaped text instead, as a section whose conversion missed: the
  // queue has already taken the conversion as shown, so without this the
  // section's text would be lost, and the lagging rest shown later would
  // start after it.
  function drawSafely(slot, draw) {
    try {
      draw();
    } catch (error) {
      console.error('Visualizzazione della risposta non riuscita:', error?.message ?? error);
      const source = queue.sourceOf(slot);
      painter.showPlain(slot.index, source.slice(0, slot.convertedTo));
      painter.showTail(slot.index, source.slice(slot.convertedTo));
    }
  }

  function arrived(job, result) {
    if (discarded) return;
    const started = performance.now();
    const { slot } = job;
    const outcome = queue.arrived(job, result);
    try {
      drawSafely(slot, () => {
        if (outcome === 'plain') {
          painter.showPlain(slot.index, queue.sourceOf(slot));
        } else if (outcome === 'missed') {
          showLagging(slot);
        } else if (outcome === 'current' || outcome === 'partial') {
          painter.showConverted(slot.index, slot.html, slot.parts, convertedOf(slot), slot.end === null);
          if (outcome === 'partial') painter.showTail(slot.index, restOf(slot));
          drawRest();
        }
      });
      trimTail(slot);
      if (slot.end === null) {
        // The page lays out what was drawn now, so that its cost counts in
        // the drawing's time. (A long section is drawn in the pacer's steps,
        // each laid out as it is drawn.)
        if (!converter.immediate && !slot.parts) element.getBoundingClientRect();
        openNotBefore = performance.now() + OPEN_IDLE_FACTOR * (performance.now() - started);
      }
      schedule();
      if (streaming && !updating) measureApplied(started);
    } finally {
      // All of the slot's text is in the element now (or nothing more can
      // be done for it): whoever waits for the answer is not kept waiting.
      if (outcome === 'plain' || outcome === 'current') lagging.delete(slot);
      settle();
    }
  }

  // The escaped text a slot shows after its converted part, cut back to
  // its section: when the section ends, the text after its end belongs to
  // the next one and would otherwise show twice.
  function trimTail(slot) {
    if (slot && slot.end !== null && painter.hasTail(slot.index)) painter.showTail(slot.index, restOf(slot));
  }

  // A slot whose text is not all shown: what is converted of it, then the
  // rest as escaped text.
  function showLagging(slot) {
    lagging.delete(slot);
    const shown = queue.lag(slot);
    if (shown === 'staged') painter.showConverted(slot.index, slot.html, slot.parts, convertedOf(slot), slot.end === null);
    else if (shown === 'cleared') painter.clearConverted(slot.index);
    painter.showTail(slot.index, restOf(slot));
    drawRest();
  }

  // Shows the text of the slots still waiting for their conversion as
  // escaped text, in the order of the text, LAG_STEP_MS of the page's
  // thread at a time: an answer of thousands of sections opened again has
  // nearly all of them waiting, and drawing them all in one task held the
  // page for seconds.
  function showAllLagging() {
    lagTimer = null;
    if (discarded) return;
    const started = performance.now();
    try {
      if (lagOrder.length === 0) lagOrder = [...lagging].sort((a, b) => b.index - a.index);
      while (lagOrder.length > 0) {
        if (performance.now() - started >= LAG_STEP_MS) {
          lagTimer = setTimeout(showAllLagging, 0);
          break;
        }
        const slot = lagOrder.pop();
        if (lagging.has(slot)) drawSafely(slot, () => showLagging(slot));
      }
      // Text that came while this run went on waits its own LAG_MS.
      if (lagOrder.length === 0 && lagging.size > 0 && lagTimer === null) lagTimer = setTimeout(showAllLagging, LAG_MS);
      if (streaming) measureApplied(started);
    } finally {
      settle();
    }
  }

  function post(job) {
    const mine = generation;
    converter.convert({ source: job.source, links: job.links, define: job.define, defineTo: job.defineTo }, (result) => {
      if (mine === generation) arrived(job, result);
    }, { live: () => isLive(mine), rank });
  }

  // Posts what can be posted: the ended sections in order, then the open
  // one. A converter that answers at once (in-process) calls back into
  // here: the loop then goes round again rather than deeper.
  function schedule() {
    if (discarded) return;
    if (scheduling) {
      again = true;
      return;
    }
    scheduling = true;
    try {
      do {
        again = false;
        for (let job = queue.nextJob(mayPostOpen); job !== null; job = queue.nextJob(mayPostOpen)) post(job);
      } while (again);
    } finally {
      scheduling = false;
    }
  }

  // The open section is converted again and drawn whole at each of its
  // turns, however long it has grown: its next turn waits until the parts
  // of the last one are drawn, then OPEN_IDLE_FACTOR times as long as
  // drawing it took, so that drawing it takes at most about a tenth of the
  // main thread. (A converter that answers at once is the tests' and has no
  // turns.)
  function mayPostOpen() {
    if (converter.immediate) return true;
    if (painter.pending()) return false;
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

  /**
   * Shows `next`, the whole answer so far; `isFinal` once no more text will
   * come (its last section has then ended too).
   */
  function update(next, isFinal = false) {
    if (discarded) return;
    if (queue.final && next === queue.text) return;
    if (queue.final || !next.startsWith(queue.text)) reset();
    updating = true;
    try {
      const firstChanged = queue.update(next, isFinal);
      trimTail(queue.slots[firstChanged]);
      // Conversions first: an in-process converter has answered them when
      // this returns. Text whose conversion is still out is shown as escaped
      // text LAG_MS later, unless its conversion has come back by then.
      schedule();
      for (let index = firstChanged; index < queue.slots.length; index += 1) {
        const slot = queue.slots[index];
        if (!slot.plain && slot.convertedTo < queue.sourceOf(slot).length) lagging.add(slot);
      }
      if (lagging.size > 0 && lagTimer === null) lagTimer = setTimeout(showAllLagging, LAG_MS);
    } finally {
      updating = false;
    }
    settle();
  }

  // Drops the work still to come, for good; the element keeps what it
  // shows, and may be another renderer's from now on.
  function discard() {
    if (discarded) return;
    discarded = true;
    clearTimeout(openTimer);
    openTimer = null;
    clearTimeout(lagTimer);
    lagTimer = null;
    generation += 1;
    drawPacer.remove(drawing);
    lagging.clear();
    queue.drop();
    const ready = waiters;
    waiters = [];
    for (const callback of ready) callback();
  }

  return {
    update,
    whenSettled,
    /** Resolves once every conversion posted so far has come back and is shown. */
    settled() {
      return new Promise((resolve) => whenSettled(resolve));
    },
    discard,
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
 * Starts the page's conversion worker ahead of the first answer, so that a
 * worker that cannot start is known before an answer waits for it.
 */
export function warmAnswerConverter(libraries = renderLibraries()) {
  if (libraries) converterFor(libraries).warm?.();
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
  if (source === '' || !libraries) {
    showEscaped(element, source);
    return;
  }
  element.replaceChildren();
  rendererFor(element, libraries).update(normalizeLineEnds(source), true);
}

/**
 * Renders an answer that grows while it streams (see createAnswerRenderer):
 * only the open last section is converted again at each update, and the
 * conversions run off the page's thread, so an update costs the page
 * little whatever the text. `update` answers true: nothing is left for the
 * caller to do again. `finish` renders the final text: once its
 * conversions are back the element holds exactly what `showAnswer` makes
 * of the same text.
 */
export function createStreamingAnswer(element, libraries = renderLibraries()) {
  let renderer = null;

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
        showEscaped(element, raw);
        return true;
      }
      rendered().update(normalizeLineEnds(raw), final);
      return true;
    },
    /**
     * Shows the final text as `showAnswer` would, whatever the updates have
     * done so far. It does not wait for the conversions still out.
     */
    finish(finalText) {
      const raw = String(finalText ?? '');
      if (!libraries || raw === '') {
        showEscaped(element, raw);
        return;
      }
      rendered().update(normalizeLineEnds(raw), true);
    },
    /** Resolves once every conversion posted so far has come back and is shown. */
    settled() {
      return renderer ? renderer.settled() : Promise.resolve();
    },
  };
}
