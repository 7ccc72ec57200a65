// What an answer's HTML may hold, and the escaped form it takes without the
// rendering libraries.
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
import { escapeHtml } from '../../helpers.js';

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

/** The converted HTML of a section as a fragment fit for the page: sanitised, tables wrapped. */
export function sanitizedFragment(html, libraries) {
  return wrapTables(libraries.DOMPurify.sanitize(html, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true }));
}
