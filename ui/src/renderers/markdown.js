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
import { escapeHtml } from '../helpers.js';
import { renderLibraries } from '../render_libs.js';

export const FORBIDDEN_TAGS = Object.freeze(['style', 'form', 'input', 'button', 'select', 'textarea', 'dialog']);
export const FORBIDDEN_ATTRIBUTES = Object.freeze([
  'id', 'name', 'style', 'for', 'class', 'popover', 'popovertarget', 'popovertargetaction',
]);

const SANITIZE_OPTIONS = Object.freeze({
  FORBID_TAGS: [...FORBIDDEN_TAGS],
  FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES],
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

// The sanitised DOM of an answer's Markdown (or of HTML already converted
// from it), tables wrapped.
function answerFragment(source, libraries, converted = false) {
  const html = converted ? source : libraries.marked.parse(source);
  const fragment = libraries.DOMPurify.sanitize(html, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true });
  return wrapTables(fragment);
}

/**
 * The HTML of an answer: Markdown (GitHub flavour, line breaks kept)
 * sanitised, tables wrapped; escaped text when a rendering library is
 * missing. `libraries` defaults to the page's loaded ones.
 */
export function renderMarkdown(text, libraries = renderLibraries()) {
  const source = String(text ?? '');
  if (source === '') return '';
  if (!libraries) return plainAnswerHtml(source);
  const holder = document.createElement('div');
  holder.append(answerFragment(source, libraries));
  return holder.innerHTML;
}

/**
 * Replaces the element's content by the rendered answer. The same result as
 * writing `renderMarkdown` into it, without serialising the sanitised tree
 * and parsing it a second time, which matters while an answer streams.
 */
export function showAnswer(element, text, libraries = renderLibraries()) {
  const source = String(text ?? '');
  const streamed = source === '' ? null : takeStreamed(source);
  if (streamed !== null) {
    element.innerHTML = streamed;
    return;
  }
  if (source === '' || !libraries) {
    element.innerHTML = source === '' ? '' : plainAnswerHtml(source);
    return;
  }
  element.replaceChildren(answerFragment(source, libraries));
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

// A link reference definition, or a line that starts with an HTML tag or
// comment: markup whose meaning depends on blocks other than its own.
const WHOLE_TEXT_MARKUP = /^ {0,3}(?:\[[^\]\n]+\]:|<[A-Za-z!?/])/m;

/**
 * Renders an answer that grows while it streams. Converting the whole text
 * at every piece costs time that grows with the answer (and the Markdown
 * lexer is far slower on long texts than on the same text in blocks), so the
 * top-level blocks that are complete (every block before the last one) are
 * converted and sanitised once, appended, and kept; only the open last block
 * is converted again at each update. `finish` renders the final text the
 * same way and keeps the result for the rebuild at the end of the request.
 */
export function createStreamingAnswer(element, libraries = renderLibraries()) {
  let committed = '';
  let openNodes = [];

  function reset() {
    element.replaceChildren();
    committed = '';
    openNodes = [];
  }

  function blocks(tokens) {
    const holder = document.createElement('div');
    holder.append(answerFragment(libraries.marked.parser(tokens), libraries, true));
    return [...holder.childNodes];
  }

  function update(text) {
    const source = String(text ?? '');
    if (!libraries) {
      element.innerHTML = plainAnswerHtml(source);
      return;
    }
    if (!source.startsWith(committed)) reset();
    for (const node of openNodes) node.remove();
    const rest = source.slice(committed.length);
    const tokens = libraries.marked.lexer(rest);
    let last = tokens.length - 1;
    while (last > 0 && tokens[last].type === 'space') last -= 1;
    // The block before the open one stays open too: the open block may still
    // turn out to continue it (a "2" that becomes "2. " of the same list, an
    // indented line that goes on with a list item or a code block).
    last -= 1;
    while (last > 0 && tokens[last].type === 'space') last -= 1;
    const complete = tokens.slice(0, Math.max(0, last));
    const raw = complete.map((token) => token.raw).join('');
    // A block is kept only when its source is exactly the start of the rest,
    // so the kept prefix always matches the text.
    if (complete.length > 0 && rest.startsWith(raw)) {
      element.append(...blocks(complete));
      committed += raw;
      openNodes = blocks(tokens.slice(last));
    } else {
      openNodes = tokens.length > 0 ? blocks(tokens) : [];
    }
    element.append(...openNodes);
  }

  return {
    update,
    /** Shows the final text and keeps its rendering for the rebuild at the end of the request. */
    finish(text) {
      const source = String(text ?? '');
      // Link definitions and HTML blocks reach beyond their own block (a
      // reference resolves anywhere in the text, an element opened in one
      // block holds the next ones), so such a text is rendered whole once.
      if (libraries && source !== '' && WHOLE_TEXT_MARKUP.test(source)) {
        element.replaceChildren(answerFragment(source, libraries));
        committed = '';
        openNodes = [];
      } else {
        update(source);
      }
      lastStreamed = { text: source, html: element.innerHTML };
    },
  };
}
