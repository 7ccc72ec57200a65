// Whether the conversation column keeps to its end as it grows.
//
// States: following (the column is kept at its end while answers are drawn
// into it) and left (nothing the page draws moves it). Sending a question
// and drawing a conversation anew take the column to its end and follow it.
// The reader leaves it by moving away from the end (a wheel turned up, or
// the column scrolled up by keys, its scroll bar or a touch) and follows it
// again by coming back to the end. So a reader who scrolled away stays where
// they are however the answer goes on: streamed, its last sections drawn
// after the request has ended, ended, stopped or failed; one who stayed at
// the end stays there while the drawing adds height after the end.
//
// The page moves the column only down, to its end, and at once: the smooth
// scrolling of the stylesheet, asked again at every frame of a growing
// answer, started over each time and lagged tens of thousands of pixels
// behind the end, and a scroll the reader made meanwhile was taken back by
// the next one. So a column found higher than where it was last seen, and
// not at its end, was moved up by the reader, whether or not their scroll
// has been reported yet; one found at its end follows it again. An end
// reached while what the column holds grew in the same frame still counts:
// the height it is measured against is the one last seen, before that
// growth.
import { controls } from '../controls.js';

// How far from its end, in pixels, the column still stands at its end.
const AT_END_PX = 2;

let following = true;
let watched = null;
// Where the column stood, and how tall it was, when last seen.
let lastTop = 0;
let seenHeight = Infinity;
let frameAsked = false;

function atEnd(scroller, height = scroller.scrollHeight) {
  return scroller.scrollTop + scroller.clientHeight >= height - AT_END_PX;
}

function see(scroller) {
  lastTop = scroller.scrollTop;
  seenHeight = scroller.scrollHeight;
}

// Takes the column to its end, unless the reader has moved it up since it
// was last seen.
function follow(scroller) {
  if (scroller.scrollTop < lastTop - 1 && !atEnd(scroller)) following = false;
  if (following && !atEnd(scroller)) {
    const top = scroller.scrollHeight;
    if (typeof scroller.scrollTo === 'function') scroller.scrollTo({ top, behavior: 'instant' });
    else scroller.scrollTop = top;
  }
  see(scroller);
}

// At the next frame, once what was drawn is laid out.
function followAtNextFrame(scroller) {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(() => {
    frameAsked = false;
    follow(scroller);
  });
}

function onScroll() {
  const top = watched.scrollTop;
  if (atEnd(watched, Math.min(watched.scrollHeight, seenHeight))) following = true;
  else if (top < lastTop - 1) following = false;
  lastTop = top;
}

// A wheel turned towards the end, or only sideways (a wide table), leaves
// the column as it is; any other turn takes the reader away from the end at
// once, before the scroll it makes is seen.
function onWheel(event) {
  if (event.deltaY > 0 || (event.deltaY === 0 && event.deltaX !== 0)) return;
  following = false;
}

function watch(scroller = controls.chatScroll) {
  if (!scroller || watched === scroller) return scroller;
  watched = scroller;
  see(scroller);
  scroller.addEventListener('scroll', onScroll, { passive: true });
  scroller.addEventListener('wheel', onWheel, { passive: true });
  return scroller;
}

/** The column (`element`) goes to its end at the next frame and follows it from now on. */
export function scrollToBottom(element) {
  const scroller = watch(element);
  if (!scroller) return;
  following = true;
  see(scroller);
  followAtNextFrame(scroller);
}

/** The column goes to its end at the next frame if the reader follows it; one who left it stays where they are. */
export function keepColumnEnd() {
  const scroller = watch();
  if (scroller) followAtNextFrame(scroller);
}

// The drawings the column is followed through, and whether its frames run.
let drawings = 0;
let framing = false;

// How long one drawing may keep the column's frames running: every answer
// is drawn well within it, and a drawing that never said it was done must
// not keep frames coming for good.
const LONGEST_DRAWING_MS = 60_000;

function frames(scroller) {
  if (framing) return;
  framing = true;
  const frame = () => {
    if (drawings === 0) {
      framing = false;
      return;
    }
    follow(scroller);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

/**
 * Keeps the column at its end at every frame, while the reader follows it,
 * until `done` (a promise) settles, and once more at the frame after: the
 * column grows as an answer's sections are drawn, after its request has
 * ended too. (Watching the column's size instead has the web view report a
 * resize loop: text kept unlaid out off the screen changes size as a scroll
 * brings it into view.) Answers a function that stops this following at
 * once.
 */
export function followWhileDrawing(done) {
  const scroller = watch();
  if (!scroller) return () => {};
  drawings += 1;
  let stopped = false;
  let limit = null;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    drawings -= 1;
    clearTimeout(limit);
  };
  limit = setTimeout(stop, LONGEST_DRAWING_MS);
  Promise.resolve(done).finally(() => {
    if (stopped) return;
    stop();
    keepColumnEnd();
  });
  frames(scroller);
  return stop;
}
