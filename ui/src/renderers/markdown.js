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
  if (isHostileMarkdown(source)) return plainParagraphsHtml(source);
  const holder = document.createElement('div');
  try {
    holder.append(answerFragment(source, libraries));
  } catch {
    // The converter failed on this text (a nesting too deep for the stack).
    return plainParagraphsHtml(source);
  }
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
  if (isHostileMarkdown(source)) {
    element.replaceChildren(...plainParagraphs(source));
    return;
  }
  try {
    element.replaceChildren(answerFragment(source, libraries));
  } catch {
    // The converter failed on this text (a nesting too deep for the stack).
    element.replaceChildren(...plainParagraphs(source));
  }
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

// The Markdown converter's cost grows faster than the text on some shapes
// (a run of emphasis or bracket characters, deeply nested quotes, one very
// long block) and can run for seconds or exhaust the stack. A block, that is
// the text up to the next blank line, that is longer than BLOCK_LIMIT or
// holds more than MARKUP_LIMIT of those characters is therefore never
// converted: it is shown as escaped text. No more than about LEX_WINDOW
// characters are converted at one rendering and no more than PLAIN_BUDGET
// shown as plain text, so one rendering costs about the same whatever the
// answer's length or shape; a text that arrives faster is shown over the
// following renderings. Plain text is laid out in paragraphs of at most
// PLAIN_PIECE characters, so text added later never lays out the earlier
// paragraphs again.
export const BLOCK_LIMIT = 4 * 1024;
export const MARKUP_LIMIT = 256;
const LEX_WINDOW = 4 * 1024;
const PLAIN_BUDGET = 16 * 1024;
export const PLAIN_PIECE = 4 * 1024;
const MARKUP_CHARACTERS = /[*_`<>[\]~]/g;

// The end of the block that starts at `from`: the index after the blank line
// that closes it, or -1 while it is still open.
function blockEnd(text, from) {
  const blank = text.indexOf('\n\n', from);
  return blank === -1 ? -1 : blank + 2;
}

function isHostileBlock(text, from, end) {
  const stop = end === -1 ? text.length : end;
  if (stop - from > BLOCK_LIMIT) return true;
  return (text.slice(from, stop).match(MARKUP_CHARACTERS)?.length ?? 0) > MARKUP_LIMIT;
}

/** True when some block of the text is too long or too full of markup to be converted from Markdown. */
export function isHostileMarkdown(text) {
  const source = String(text ?? '');
  for (let from = 0; from < source.length;) {
    const end = blockEnd(source, from);
    if (isHostileBlock(source, from, end)) return true;
    if (end === -1) return false;
    from = end;
  }
  return false;
}

// A cut at or before `at` that does not split a surrogate pair.
function safeCut(text, at) {
  if (at <= 0 || at >= text.length) return at;
  const unit = text.charCodeAt(at - 1);
  return unit >= 0xd800 && unit <= 0xdbff ? at - 1 : at;
}

// Escaped text in paragraphs of at most PLAIN_PIECE characters, line feeds
// as line breaks.
function plainParagraphs(text) {
  const paragraphs = [];
  for (let from = 0; from < text.length;) {
    const to = Math.max(from + 1, safeCut(text, Math.min(text.length, from + PLAIN_PIECE)));
    const paragraph = document.createElement('p');
    paragraph.innerHTML = plainAnswerHtml(text.slice(from, to));
    paragraphs.push(paragraph);
    from = to;
  }
  return paragraphs;
}

/** The HTML of an answer shown as escaped text in paragraphs: answers whose Markdown is not converted. */
export function plainParagraphsHtml(text) {
  return plainParagraphs(String(text ?? '')).map((paragraph) => paragraph.outerHTML).join('');
}

/**
 * Renders an answer that grows while it streams. Converting the whole text
 * at every piece costs time that grows with the answer (and the Markdown
 * lexer is far slower on long texts than on the same text in blocks), so the
 * top-level blocks that are complete (every block before the last one) are
 * converted and sanitised once, appended, and kept; only the open last block
 * is converted again at each update. Each update does a bounded amount of
 * work (see LEX_WINDOW) and answers whether the whole text is shown; when it
 * is not, the caller updates again later. `finish` renders the final text
 * and keeps the result for the rebuild at the end of the request.
 *
 * States: converting Markdown, or inside a hostile block (`plain`), which is
 * shown as escaped text until the blank line that closes it. `committed` is
 * always a prefix of the text, shown by the kept nodes; `openNodes` show
 * the text after it, or the part of it that one update could reach.
 */
export function createStreamingAnswer(element, libraries = renderLibraries()) {
  let committed = '';
  let openNodes = [];
  let plain = false;

  function reset() {
    element.replaceChildren();
    committed = '';
    openNodes = [];
    plain = false;
  }

  function blocks(tokens) {
    const holder = document.createElement('div');
    holder.append(answerFragment(libraries.marked.parser(tokens), libraries, true));
    return [...holder.childNodes];
  }

  function commit(text, nodes) {
    element.append(...nodes);
    committed += text;
  }

  // Shows the hostile block at the start of `rest` as escaped text, within
  // `budget` characters. Answers the characters shown, or -1 when the open
  // block has been shown to its current end.
  function showPlain(rest, budget) {
    const end = blockEnd(rest, 0);
    const available = end === -1 ? rest.length : end;
    let take = Math.min(available, budget);
    // Only whole paragraphs of an open block are kept: its last one grows.
    if (end === -1 && take === available) take = safeCut(rest, take - (take % PLAIN_PIECE));
    if (take > 0) commit(rest.slice(0, take), plainParagraphs(rest.slice(0, take)));
    if (end !== -1 && take === end) plain = false;
    if (end === -1 && take < budget && available - take < PLAIN_PIECE) {
      openNodes = plainParagraphs(rest.slice(take));
      element.append(...openNodes);
      return -1;
    }
    return take;
  }

  // Converts the Markdown at the start of `rest`: the whole of it when it is
  // short, else a window of whole blocks. Answers whether all of `rest` is shown.
  function showMarkdown(rest) {
    let windowEnd = 0;
    let hostile = false;
    while (windowEnd < rest.length && windowEnd < LEX_WINDOW) {
      const end = blockEnd(rest, windowEnd);
      if (isHostileBlock(rest, windowEnd, end)) {
        hostile = true;
        break;
      }
      if (end === -1) {
        windowEnd = rest.length;
        break;
      }
      windowEnd = end;
    }
    if (hostile && windowEnd === 0) {
      plain = true;
      return false;
    }
    const whole = !hostile && windowEnd >= rest.length;
    const source = whole ? rest : rest.slice(0, windowEnd);
    const tokens = libraries.marked.lexer(source);
    let last = tokens.length - 1;
    while (last > 0 && tokens[last].type === 'space') last -= 1;
    if (hostile) {
      // The next block is shown as plain text, so every block before it is complete.
      last = tokens.length;
    } else if (whole) {
      // The block before the open one stays open too: the open block may
      // still turn out to continue it (a "2" that becomes "2. " of the same
      // list, an indented line that goes on with a list item or a code block).
      last -= 1;
      while (last > 0 && tokens[last].type === 'space') last -= 1;
    }
    const complete = tokens.slice(0, Math.max(0, last));
    const raw = complete.map((token) => token.raw).join('');
    // A block is kept only when its source is exactly the start of the rest,
    // so the kept prefix always matches the text.
    const kept = complete.length > 0 && source.startsWith(raw);
    if (kept) commit(raw, blocks(complete));
    if (whole) {
      openNodes = blocks(kept ? tokens.slice(last) : tokens);
      element.append(...openNodes);
      return true;
    }
    if (hostile && kept && raw.length === source.length) plain = true;
    // A window that holds one block only is a block longer than the window:
    // it is shown as plain text like any other over-long block.
    if (!kept) plain = true;
    return false;
  }

  /** Shows as much of `text` as one rendering allows; answers true when all of it is shown. */
  function update(text) {
    const source = String(text ?? '');
    if (!libraries) {
      element.innerHTML = plainAnswerHtml(source);
      return true;
    }
    if (!source.startsWith(committed)) reset();
    for (const node of openNodes) node.remove();
    openNodes = [];
    let rest = source.slice(committed.length);
    if (rest === '') return true;
    if (plain) {
      const shown = showPlain(rest, PLAIN_BUDGET);
      if (shown === -1) return true;
      rest = source.slice(committed.length);
      if (rest === '') return true;
      if (plain || shown >= PLAIN_BUDGET) return false;
    }
    try {
      return showMarkdown(rest);
    } catch {
      // The converter failed on this text (a nesting too deep for the
      // stack): its first block is shown as plain text.
      for (const node of openNodes) node.remove();
      openNodes = [];
      plain = true;
      return false;
    }
  }

  return {
    update,
    /** Shows the final text and keeps its rendering for the rebuild at the end of the request. */
    finish(text) {
      const source = String(text ?? '');
      if (libraries && source !== '' && isHostileMarkdown(source)) {
        // The same escaped text that opening the conversation shows.
        element.replaceChildren(...plainParagraphs(source));
        committed = '';
        openNodes = [];
        plain = false;
      } else if (libraries && source !== '' && WHOLE_TEXT_MARKUP.test(source)) {
        // Link definitions and HTML blocks reach beyond their own block (a
        // reference resolves anywhere in the text, an element opened in one
        // block holds the next ones), so such a text is rendered whole once.
        try {
          element.replaceChildren(answerFragment(source, libraries));
        } catch {
          element.replaceChildren(...plainParagraphs(source));
        }
        committed = '';
        openNodes = [];
        plain = false;
      } else {
        // Every update that stops short has shown more of the text, so
        // this ends; the bound only guards against a fault of ours.
        for (let round = 0; round <= source.length && !update(source); round += 1);
      }
      lastStreamed = { text: source, html: element.innerHTML };
    },
  };
}
