// Draws what is left of the answers' long sections a few parts at a time,
// one step after each frame, the newest answer first. A step draws parts
// until its budget of script time is spent, then has the page lay out what
// it drew, within the same task, so that the step's whole cost is measured
// where it is paid: the next budget is scaled so that a step, layout
// included, takes about STEP_TARGET_MS. On a machine busy with other work
// the steps draw less, down to MIN_BUDGET_MS of drawing. A single part is
// never split, so a step always draws at least one (an answer, at least half
// of 16 KB of its parts: slot_painter.js).
//
// The drawing never gets less than MIN_BUDGET_MS of a step, however long
// the layout takes. Laying out what the page holds can cost a step its
// whole target by itself (a long table lays all its rows out again,
// whatever a step adds to it), and that cost is paid once a step: drawing
// less then does not make the step shorter, only the drawing slower. Left
// to one part a step, an answer of long tables took some thirty steps,
// seconds, to be drawn after the page had nothing newer to draw.

// What a step may cost the page's thread, layout included: inside the
// tenth of a second a user notices, with room for the frame's painting.
// Laying out a long table again after rows are added costs the same
// whatever their number, tens of milliseconds for thousands of rows, so a
// step needs room for more than that to draw anything.
const STEP_TARGET_MS = 40;
const MIN_BUDGET_MS = STEP_TARGET_MS / 2;

// The web view may hold back an animation frame for half a second or more
// while the page is busy; a timer stands in for a frame that is late.
const LATE_FRAME_MS = 50;

// Each step is recorded as a user-timing entry, which tests and benchmarks
// read from the page.
function measureStep(start) {
  try {
    performance.measure('vantor-answer-step', { start, end: performance.now() });
  } catch {
    // A page without user timing draws all the same.
  }
}

/** Runs `callback` in a task after the next frame is drawn, or LATE_FRAME_MS from now. */
function afterNextFrame(callback) {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    callback();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, LATE_FRAME_MS);
}

/**
 * A pacer of drawing steps. A client is { rank, drawSome(deadline) }:
 * `drawSome` draws until `deadline` (a time of `clock()`), at least one
 * part, and answers whether it has more to draw.
 */
export function createDrawPacer({
  frame = afterNextFrame,
  clock = () => performance.now(),
  layout = () => document.documentElement.getBoundingClientRect(),
} = {}) {
  const waiting = new Set();
  let scheduled = false;
  let budget = STEP_TARGET_MS / 2;

  function request() {
    if (scheduled || waiting.size === 0) return;
    scheduled = true;
    frame(step);
  }

  function step() {
    scheduled = false;
    const start = clock();
    for (const client of [...waiting].sort((one, other) => other.rank - one.rank)) {
      if (clock() - start >= budget) break;
      if (!client.drawSome(start + budget)) waiting.delete(client);
    }
    const drawn = clock();
    layout();
    const end = clock();
    const spent = end - start;
    measureStep(start);
    budget = spent > STEP_TARGET_MS
      ? Math.max(MIN_BUDGET_MS, (budget * STEP_TARGET_MS) / spent)
      : Math.min(STEP_TARGET_MS, budget * 1.25);
    // The next layout costs about what this one did (a long table's grows
    // with its rows, whatever a step adds): the drawing gets what it leaves
    // of the target, or a step that grew its budget while the layout grew
    // too ran half as long again as its target; but never less than
    // MIN_BUDGET_MS (see above).
    budget = Math.max(MIN_BUDGET_MS, Math.min(budget, STEP_TARGET_MS - (end - drawn)));
    request();
  }

  return {
    /** `client` has parts to draw: it gets its steps until it answers it has none. */
    add(client) {
      waiting.add(client);
      request();
    },
    /** Drops a client whose drawing is no longer wanted. */
    remove(client) {
      waiting.delete(client);
    },
  };
}
