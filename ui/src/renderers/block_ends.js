// The first and the last block of a message's text lose their outer margins
// (style.css, `.text-content > .block-first` and `.block-last`). They are
// marked by class rather than matched with :first-child and :last-child:
// with those rules the web view styles again the whole of a block that stops
// or starts being the last one, and while a long table streams, the escaped
// text after it comes and goes at every step, so all its rows were styled
// again each time (50-190 ms for 1,800 rows). A class that changes restyles
// the block alone.
const FIRST = 'block-first';
const LAST = 'block-last';

// What each container has marked: { first, last }.
const marked = new WeakMap();

// Gives `element` the marks it should have, after its other classes and in
// one order, and drops a class attribute left empty: a block reads the same
// in an answer drawn as it streamed and in the same answer opened again.
function setMarks(element, first, last) {
  const others = [...element.classList].filter((name) => name !== FIRST && name !== LAST);
  const wanted = [...others, ...(first ? [FIRST] : []), ...(last ? [LAST] : [])].join(' ');
  if (wanted === '') element.removeAttribute('class');
  else if (element.getAttribute('class') !== wanted) element.setAttribute('class', wanted);
}

function unmark(container) {
  const was = marked.get(container);
  if (!was) return;
  for (const element of new Set([was.first, was.last])) {
    if (element && element !== container.firstElementChild && element !== container.lastElementChild) {
      setMarks(element, false, false);
    }
  }
}

function mark(container) {
  const first = container.firstElementChild;
  const last = container.lastElementChild;
  if (first) setMarks(first, true, first === last);
  if (last && last !== first) setMarks(last, false, true);
  marked.set(container, { first, last });
}

// Old marks go first, over every container that changed, so that a block
// moved from one container to another keeps the mark its new place gives.
const observer = new MutationObserver((records) => {
  const changed = new Set(records.map((record) => record.target));
  for (const container of changed) unmark(container);
  for (const container of changed) mark(container);
});

/** Keeps the first and the last element child of `container` marked, now and whenever its children change. */
export function markBlockEnds(container) {
  observer.observe(container, { childList: true });
  mark(container);
}
