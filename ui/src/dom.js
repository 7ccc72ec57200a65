// DOM helpers shared by every view: lookups, element creation, the toast, the
// dialogs, downloads and the two layout widths.
import { DRAWER_WIDTH, OVERLAY_WIDTH } from './state/constants.js';

export const TOAST_MS = 2200;
export const COMPOSER_MAX_HEIGHT = 160;

/** The first element matching the selector under root (the document by default), or null. */
export function findElement(selector, root = document) {
  return root.querySelector(selector);
}

/** Every element matching the selector under root, as a list. */
export function findAll(selector, root = document) {
  return Array.from(root.querySelectorAll(selector));
}

/**
 * A new element. The text, when given, becomes text content and is never
 * parsed as HTML; this is the only way user and document text enters the page.
 */
export function makeElement(tag, className, text, type) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  if (type) element.type = type;
  return element;
}

/** Fits a text area to its content, up to 160 px; beyond that it scrolls. */
export function autoResize(textarea) {
  if (!textarea) return;
  textarea.style.height = 'auto';
  textarea.style.height = `${Math.min(textarea.scrollHeight, COMPOSER_MAX_HEIGHT)}px`;
}

export function isDrawerWidth() {
  return window.innerWidth <= DRAWER_WIDTH;
}

export function isOverlayWidth() {
  return window.innerWidth <= OVERLAY_WIDTH;
}

let toastElement = null;
let toastTimer = null;

/** Points the toast at its element; start-up does this once with its own reference. */
export function setToastElement(element) {
  toastElement = element;
  if (element && typeof element.showPopover === 'function') element.setAttribute('popover', 'manual');
}

// A modal dialog lives in the browser's top layer, above every z-index of the
// page, so a toast shown while one is open would sit under its backdrop. The
// toast is therefore a manual popover in the same layer; entries there stack
// in the order they were shown, so while a dialog is open the toast is shown
// again to come out above it.
function raiseToast(element) {
  if (typeof element.showPopover !== 'function' || !element.hasAttribute('popover')) return;
  if (element.matches(':popover-open')) {
    if (!document.querySelector('dialog[open]')) return;
    element.hidePopover();
  }
  element.showPopover();
  // Style the hidden state once, so that the slide-in still runs.
  getComputedStyle(element).opacity;
}

/**
 * Shows a short message for 2,200 ms; a new toast replaces a visible one and
 * restarts the time. The toast is the page's polite status, so its message
 * is heard; a note of work under way (`heard` false) is only shown, hidden
 * from readers, so that the action is heard once, by its outcome.
 */
export function showToast(text, { heard = true } = {}) {
  const element = toastElement;
  if (!element) return;
  if (heard) {
    element.textContent = String(text ?? '');
  } else {
    const shown = makeElement('span', '', text);
    shown.setAttribute('aria-hidden', 'true');
    element.replaceChildren(shown);
  }
  raiseToast(element);
  element.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    element.classList.remove('show');
    toastTimer = null;
  }, TOAST_MS);
}

/** Offers a value as a JSON file download, indented by two blanks. */
export function downloadJson(value, fileName) {
  downloadText(JSON.stringify(value, null, 2), fileName, 'application/json');
}

/** Offers a text as a file download of the given media type. */
export function downloadText(text, fileName, type) {
  const blob = new Blob([text], { type });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
    URL.revokeObjectURL(url);
  }
}

function supportsModal(dialog) {
  return typeof dialog.showModal === 'function';
}

function isDialogOpen(dialog) {
  return supportsModal(dialog) ? dialog.open : !dialog.hidden && dialog.hasAttribute('open');
}

const FOCUSABLE = 'button, input, select, textarea';

// The web view keeps the scroll position of a closed dialog's content and
// brings it back on the next open; a dialog always opens at its top instead,
// its title in view.
function scrollToTop(dialog) {
  dialog.scrollTop = 0;
  for (const box of dialog.querySelectorAll('.modal-box')) box.scrollTop = 0;
}

/**
 * Shows a dialog modally (or unhides it where modal dialogs are missing), at
 * its top, and focuses its first control (or the given one) without
 * scrolling: the content moves only when the user moves down.
 */
export function openDialog(dialog, focusTarget) {
  if (!dialog) return;
  if (!isDialogOpen(dialog)) {
    if (supportsModal(dialog)) {
      dialog.showModal();
      if (toastElement?.classList.contains('show')) raiseToast(toastElement);
    } else {
      dialog.setAttribute('open', '');
      dialog.hidden = false;
    }
    scrollToTop(dialog);
  }
  // The focus moves once the dialog is drawn. Should it have moved by then
  // (the user reached a control of the dialog first: a frame can come late
  // while the page is busy), it stays where it went.
  const placed = document.activeElement;
  requestAnimationFrame(() => {
    if (document.activeElement !== placed) return;
    const target = focusTarget ?? dialog.querySelector(FOCUSABLE);
    if (target) target.focus({ preventScroll: true });
  });
}

/** Closes a dialog if it is open (hides it where modal dialogs are missing). */
export function closeDialog(dialog) {
  if (!dialog || !isDialogOpen(dialog)) return;
  if (supportsModal(dialog)) {
    dialog.close();
    return;
  }
  dialog.removeAttribute('open');
  dialog.hidden = true;
  dialog.dispatchEvent(new Event('close'));
}

/** True when the dialog is shown through the fallback for missing modal support. */
export function isFallbackDialogOpen(dialog) {
  return Boolean(dialog) && !supportsModal(dialog) && isDialogOpen(dialog);
}
