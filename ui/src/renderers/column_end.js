// Whether the conversation column keeps to its end as it grows.
//
// States: following (the column is taken to its end whenever what it holds
// or its own height changes) and left (nothing the page draws moves it).
// Sending a question and drawing a conversation anew take the column to its
// end and follow it. The reader leaves it by moving away from the end (a
// wheel turned up, or the column scrolled up by keys, its scroll bar or a
// touch) and follows it again by coming back to the end. So a reader who
// scrolled away stays where they are however the answer goes on: streamed,
// its last sections drawn after the request has ended, ended, stopped or
// failed; one who stayed at the end stays there while the drawing adds
// height after the end.
//
// Only the reader moves the column up: the page scrolls it only towards its
// end, and its smooth scrolling passes through places short of the end on
// the way. So a scroll that goes up and does not end at the end is the
// reader's, and one that ends at the end is followed again. An end reached
// while what the column holds grew in the same frame still counts: the
// height it is measured against is the one last seen, before that growth.
import { controls } from '../controls.js';

// How far from its end, in pixels, the column still stands at its end.
const AT_END_PX = 2;

let following = true;
let watched = null;
let lastTop = 0;
// The column's height when it was last seen laid out (Infinity before then).
let knownHeight = Infinity;

function atEnd(scroller) {
  const end = Math.min(scroller.scrollHeight, knownHeight);
  return scroller.scrollTop + scroller.clientHeight >= end - AT_END_PX;
}

function toEnd(scroller) {
  knownHeight = scroller.scrollHeight;
  if (!atEnd(scroller)) scroller.scrollTop = scroller.scrollHeight;
  lastTop = scroller.scrollTop;
}

// At the next frame, once what was drawn is laid out, if the reader follows
// the end then.
function toEndAtNextFrame(scroller) {
  requestAnimationFrame(() => {
    if (following) toEnd(scroller);
  });
}

function onScroll() {
  const top = watched.scrollTop;
  if (atEnd(watched)) following = true;
  else if (top < lastTop) following = false;
  lastTop = top;
}

// A wheel turned towards the end, or only sideways (a wide table), leaves
// the column as it is; any other turn takes the reader away from the end at
// once, before the scroll it makes is seen.
function onWheel(event) {
  if (event.deltaY > 0 || (event.deltaY === 0 && event.deltaX !== 0)) return;
  following = false;
}

function watch() {
  const scroller = controls.chatScroll;
  if (!scroller || watched === scroller) return scroller;
  watched = scroller;
  lastTop = scroller.scrollTop;
  scroller.addEventListener('scroll', onScroll, { passive: true });
  scroller.addEventListener('wheel', onWheel, { passive: true });
  // Seen after layout, before the frame is painted: the column is at its
  // new end in the same frame as what made it grow.
  if (typeof ResizeObserver === 'function') {
    const observer = new ResizeObserver(() => {
      knownHeight = scroller.scrollHeight;
      if (following) toEnd(scroller);
    });
    observer.observe(scroller);
    if (controls.conversation) observer.observe(controls.conversation);
  }
  return scroller;
}

/** The column goes to its end at the next frame and follows it from now on. */
export function showColumnEnd() {
  const scroller = watch();
  if (!scroller) return;
  following = true;
  toEndAtNextFrame(scroller);
}

/** The column goes to its end at the next frame if the reader follows it; one who left it stays where they are. */
export function keepColumnEnd() {
  const scroller = watch();
  if (scroller && following) toEndAtNextFrame(scroller);
}
