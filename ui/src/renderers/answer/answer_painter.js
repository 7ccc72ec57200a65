// Writes a growing answer into its row while it streams. Pieces arrive far
// more often than the screen can show them, so the painter keeps only the
// newest text and renders it at most once per animation frame. It also
// leaves the page at least nine times as long as the last rendering took
// before it renders again, so that however long the answer grows, rendering
// takes at most about a tenth of the main thread and input stays responsive.
import { showAnswer } from './answer_renderer.js';

const IDLE_FACTOR = 9;

// Each rendering is recorded as a user-timing entry, which the streaming
// benchmark reads from the page.
function measure(name, start, end) {
  try {
    performance.measure(name, { start, end });
  } catch {
    // A page without user timing renders all the same.
  }
}

// While an answer streams, the web view can hold back the first animation
// frame for half a second or more; the text then piles up and the rendering
// that finally runs is long enough to freeze the page. A timer stands in for
// a frame that is late, so pieces are still coalesced but never for long.
const LATE_FRAME_MS = 50;

function defaultFrame(callback) {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    cancelAnimationFrame(handle.frame);
    clearTimeout(handle.timer);
    callback();
  };
  const handle = { frame: requestAnimationFrame(run), timer: setTimeout(run, LATE_FRAME_MS) };
  return handle;
}

function defaultCancelFrame(handle) {
  cancelAnimationFrame(handle.frame);
  clearTimeout(handle.timer);
}

/**
 * A painter for `element`. `onPainted` runs after each rendering (the
 * caller scrolls there). `frame`, `cancelFrame` and `clock` are the page's
 * animation-frame functions and `performance.now`, replaceable in tests.
 */
export function createAnswerPainter(element, {
  onPainted = () => {},
  render = showAnswer,
  frame = defaultFrame,
  cancelFrame = defaultCancelFrame,
  clock = () => performance.now(),
} = {}) {
  let pending = null;
  let painted = null;
  let handle = null;
  let notBefore = 0;
  let renderMs = 0;
  let renders = 0;

  function paint() {
    handle = null;
    if (pending === null || pending === painted) return;
    const start = clock();
    if (start < notBefore) {
      handle = frame(paint);
      return;
    }
    const text = pending;
    // A renderer may show a long text over several renderings; it answers
    // false while part of the text is still to be shown.
    const complete = render(element, text) !== false;
    painted = complete ? text : null;
    onPainted();
    const end = clock();
    measure('vantor-answer-render', start, end);
    renderMs += end - start;
    renders += 1;
    notBefore = end + IDLE_FACTOR * (end - start);
    if (!complete) handle = frame(paint);
  }

  return {
    /** Asks for `text` (the whole answer so far) to be shown at the next allowed frame. */
    update(text) {
      pending = text;
      if (handle === null) handle = frame(paint);
    },
    /** Drops a rendering still waiting for its frame. */
    cancel() {
      if (handle !== null) cancelFrame(handle);
      handle = null;
      pending = null;
    },
    /** Time spent rendering so far, in ms, and the number of renderings. */
    stats() {
      return { renderMs, renders };
    },
  };
}
