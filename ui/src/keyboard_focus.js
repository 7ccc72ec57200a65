// Keyboard focus: movement inside a group of like controls that is one Tab
// stop, and whether the focus has been lost to the page.
//
// Only one control of the group, its stop, is in the Tab order (tabindex 0);
// every other one has tabindex -1. The arrow keys, Home and End move the
// focus, and the stop with it, so Tab enters the group once and leaves it at
// the next press, however many controls the group holds.

const KEYS_BACK = new Set(['ArrowUp', 'ArrowLeft']);
const KEYS_ON = new Set(['ArrowDown', 'ArrowRight']);

/**
 * The index a key moves to from `index` among `count` controls, or -1 for a
 * key that moves nothing. `axis` "vertical" listens to Up and Down only,
 * "horizontal" to Left and Right only; `wrap` goes round from the last to
 * the first and back (menus), otherwise the ends stay where they are (lists).
 */
export function movedIndex(key, index, count, { axis = 'vertical', wrap = false } = {}) {
  if (count <= 0) return -1;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  const vertical = key === 'ArrowUp' || key === 'ArrowDown';
  if ((axis === 'vertical') !== vertical) return -1;
  let step = 0;
  if (KEYS_BACK.has(key)) step = -1;
  else if (KEYS_ON.has(key)) step = 1;
  else return -1;
  const next = index + step;
  if (wrap) return (next + count) % count;
  return Math.min(Math.max(next, 0), count - 1);
}

/** Makes `stop` the group's one Tab stop (none of them when `stop` is not among them). */
export function setTabStop(controls, stop) {
  for (const control of controls) control.tabIndex = control === stop ? 0 : -1;
}

/**
 * Handles a key pressed on `current`, one of `controls`: a moving key takes
 * the focus, and the stop unless `tabStop` is false (a menu, whose items are
 * never in the Tab order), to the control it names and answers true (its
 * default, a scroll, prevented); any other key answers false.
 */
export function moveFocusWithKey(event, controls, current, { tabStop = true, ...options } = {}) {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  const list = Array.from(controls);
  const index = movedIndex(event.key, list.indexOf(current), list.length, options);
  if (index < 0) return false;
  event.preventDefault();
  const target = list[index];
  if (tabStop) setTabStop(list, target);
  target.focus();
  return true;
}

/**
 * True when no control holds the focus: it is on the page itself, or on an
 * element that a redraw has taken out of the page (or disabled, which drops
 * the focus to the page).
 */
export function isFocusLost() {
  const current = document.activeElement;
  return !current || current === document.body || !current.isConnected;
}

/**
 * Focuses, among `controls` (what stands in a list once the control that held
 * the focus has gone), the one now at its `place`: the control that followed
 * it, else the last one, the control that preceded it; with none left, the
 * `fallback`. Nothing moves when a control holds the focus: the user has
 * since put it elsewhere.
 */
export function refocusAt(controls, place, fallback) {
  if (!isFocusLost()) return;
  const list = Array.from(controls);
  const target = list[Math.min(Math.max(place, 0), list.length - 1)] ?? fallback;
  target?.focus();
}

// The controls of one row of a redrawn list: the row itself when it is one,
// then those inside it, in document order.
function rowControls(row, controlSelector) {
  const inside = Array.from(row.querySelectorAll(controlSelector));
  return row.matches(controlSelector) ? [row, ...inside] : inside;
}

/**
 * Where the focus stands in a list about to be drawn anew, whose rows
 * (`rowSelector`, each holding its item's key in data-id) hold the controls
 * of `controlSelector`: the row's key and place and the control's column in
 * its row. Null when the focus is elsewhere.
 */
export function noteFocus(list, rowSelector, controlSelector) {
  const current = document.activeElement;
  if (!list || !current || !list.contains(current)) return null;
  const row = current.closest(rowSelector);
  if (!row || !list.contains(row)) return null;
  const rows = Array.from(list.querySelectorAll(rowSelector));
  return { id: row.dataset.id, place: rows.indexOf(row), column: rowControls(row, controlSelector).indexOf(current) };
}

/**
 * After the list noted by `noteFocus` is drawn anew, the focus, lost with the
 * control that held it, goes to that control drawn anew (the same item and
 * column); when its item is gone, to the same column of the row now at its
 * place (the next item), else of the last row (the previous item); with no
 * row left, to the `fallback`.
 */
export function restoreFocus(noted, list, rowSelector, controlSelector, fallback) {
  if (!noted) return;
  const rows = Array.from(list.querySelectorAll(rowSelector));
  const same = rows.findIndex((row) => row.dataset.id === noted.id);
  const column = Math.max(noted.column, 0);
  const cells = rows.map((row) => {
    const inRow = rowControls(row, controlSelector);
    return inRow[Math.min(column, inRow.length - 1)];
  });
  refocusAt(cells, same >= 0 ? same : noted.place, fallback);
}
