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
import {
  COST_LIMIT,
  createSectionScanner,
  mayDefineLinks,
  normalizeLineEnds,
  sectionCost,
  splitSections,
} from './answer_sections.js';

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

// ---------------------------------------------------------------------------
// Sections
//
// An answer is converted section by section (see answer_sections.js): each
// section is converted and sanitised on its own, and one that would cost more
// than COST_LIMIT is shown as escaped text in paragraphs of at most
// PLAIN_PIECE characters, so that text added later never lays out the
// earlier paragraphs again. Link references are the one thing that reaches
// across sections: every section is converted knowing the definitions of
// all the others, as the converter does within one text.

export const PLAIN_PIECE = 4 * 1024;

// A cut at or before `at` that does not split a surrogate pair.
function safeCut(text, at) {
  if (at <= 0 || at >= text.length) return at;
  const unit = text.charCodeAt(at - 1);
  return unit >= 0xd800 && unit <= 0xdbff ? at - 1 : at;
}

// Where the escaped paragraphs of a text end: each cut depends only on the
// text before it, so the cuts of a text that grows stay where they were.
function plainCuts(text) {
  const cuts = [];
  for (let from = 0; from < text.length;) {
    const to = Math.max(from + 1, safeCut(text, Math.min(text.length, from + PLAIN_PIECE)));
    cuts.push(to);
    from = to;
  }
  return cuts;
}

function plainParagraph(text) {
  const paragraph = document.createElement('p');
  paragraph.innerHTML = plainAnswerHtml(text);
  return paragraph;
}

// Escaped text in paragraphs of at most PLAIN_PIECE characters, line feeds
// as line breaks.
function plainParagraphs(text) {
  let from = 0;
  return plainCuts(text).map((to) => {
    const paragraph = plainParagraph(text.slice(from, to));
    from = to;
    return paragraph;
  });
}

// The link definitions a section makes, as the converter records them.
function definitionsOf(source, libraries) {
  const { marked } = libraries;
  const lexer = new marked.Lexer(marked.defaults);
  lexer.lex(source);
  return lexer.tokens.links;
}

// Adds the definitions not yet known; the first definition of a label wins.
// Answers whether any was added.
function addDefinitions(links, source, libraries) {
  if (!mayDefineLinks(source) || sectionCost(source) > COST_LIMIT) return false;
  let added = false;
  let found;
  try {
    found = definitionsOf(source, libraries);
  } catch {
    return false;
  }
  for (const [label, link] of Object.entries(found)) {
    if (label in links) continue;
    links[label] = link;
    added = true;
  }
  return added;
}

// The HTML of one section as the converter makes it, or null when its
// conversion would cost too much or fails.
function sectionHtml(source, links, libraries) {
  if (sectionCost(source) > COST_LIMIT) return null;
  try {
    const { marked } = libraries;
    const lexer = new marked.Lexer(marked.defaults);
    Object.assign(lexer.tokens.links, links);
    return marked.parser(lexer.lex(source));
  } catch {
    // The converter failed on this text.
    return null;
  }
}

function sanitizedNodes(html, libraries) {
  const fragment = libraries.DOMPurify.sanitize(html, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true });
  return [...wrapTables(fragment).childNodes];
}

// The nodes of one section: converted and sanitised, or escaped text.
function sectionNodes(source, links, libraries) {
  const html = sectionHtml(source, links, libraries);
  return html === null ? plainParagraphs(source) : sanitizedNodes(html, libraries);
}

// The nodes of a whole answer, the same as its sections' nodes one after
// the other. The HTML the converter makes of a section without a "<" in
// its text is well formed (every other character is escaped), so a run of
// such sections is sanitised at once: the sanitiser sets up a document at
// every call, which costs more than a short section's conversion.
function answerNodes(text, libraries) {
  const source = normalizeLineEnds(text);
  const sections = splitSections(source).map(({ start, end }) => source.slice(start, end));
  const links = Object.create(null);
  for (const section of sections) addDefinitions(links, section, libraries);
  const nodes = [];
  let batch = '';
  const flush = () => {
    if (batch !== '') nodes.push(...sanitizedNodes(batch, libraries));
    batch = '';
  };
  for (const section of sections) {
    const html = sectionHtml(section, links, libraries);
    if (html !== null && !section.includes('<')) {
      batch += html;
      continue;
    }
    flush();
    nodes.push(...(html === null ? plainParagraphs(section) : sanitizedNodes(html, libraries)));
  }
  flush();
  return nodes;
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
  holder.append(...answerNodes(source, libraries));
  return holder.innerHTML;
}

/**
 * Replaces the element's content by the rendered answer. The same result as
 * writing `renderMarkdown` into it, without serialising the sanitised tree
 * and parsing it a second time.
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
  element.replaceChildren(...answerNodes(source, libraries));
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

// What one rendering of a growing answer may spend converting, in the units
// of `sectionCost` (about 10 ms); it converts one section at least, so a
// section up to COST_LIMIT takes one rendering of its own.
export const RENDERING_BUDGET = COST_LIMIT / 3;
// Escaped text costs far less than conversion: a few units a character.
const PLAIN_COST_PER_CHARACTER = 200;

// Text shown as escaped text only until its section is converted. When an
// answer arrives faster than it is converted, that can be most of it, and
// laying all of it out would stall the window: the stylesheet lets the web
// view lay out only the part on the screen.
const PENDING_CLASS = 'answer-pending';

function pending(nodes) {
  for (const node of nodes) node.classList.add(PENDING_CLASS);
  return nodes;
}

/**
 * Renders an answer that grows while it streams, section by section: a
 * section is converted once, when the line after it shows where it ends,
 * and kept; only the open last section is rendered again at each update.
 * Each update converts sections for at most RENDERING_BUDGET and shows the
 * text it could not convert yet as escaped text, so every character
 * received is in the row after every update. It answers whether every
 * ended section is converted; when not, the caller updates again later.
 * `finish` renders the final text: afterwards the element holds exactly
 * what `showAnswer` makes of the same text, and the rendering is kept for
 * the rebuild at the end of the request.
 *
 * The element's children are those of its slots, in order: sections
 * converted (`done`), ended sections waiting for their conversion and shown
 * as escaped text (`waiting`), then the open section. A converted section
 * records the link definitions known when it was converted; `finish`
 * converts again those that a later definition may change.
 */
export function createStreamingAnswer(element, libraries = renderLibraries()) {
  let text = '';
  let scanner = createSectionScanner();
  let slots = [];
  let openSlot = null;
  let links = Object.create(null);
  let linksVersion = 0;

  function reset() {
    element.replaceChildren();
    text = '';
    scanner = createSectionScanner();
    slots = [];
    openSlot = null;
    links = Object.create(null);
    linksVersion = 0;
  }

  // The first node after `slot` in the element, to insert its nodes before.
  function nodeAfter(slot) {
    for (let index = slots.indexOf(slot) + 1; index < slots.length; index += 1) {
      if (slots[index].nodes.length > 0) return slots[index].nodes[0];
    }
    return openSlot?.nodes[0] ?? null;
  }

  function place(slot, nodes) {
    const before = nodeAfter(slot);
    for (const node of nodes) element.insertBefore(node, before);
    for (const node of slot.nodes) node.remove();
    slot.nodes = nodes;
  }

  // Converts a section that has ended; answers what it cost.
  function convert(slot) {
    const source = text.slice(slot.start, slot.end);
    if (addDefinitions(links, source, libraries)) linksVersion += 1;
    slot.cost ??= sectionCost(source);
    place(slot, sectionNodes(source, links, libraries));
    slot.state = 'done';
    slot.linksVersion = linksVersion;
    return slot.cost > COST_LIMIT ? source.length * PLAIN_COST_PER_CHARACTER : slot.cost;
  }

  // The open section is the element's last: `kept` are escaped paragraphs
  // that stay (up to `keptTo` in its text), `tail` what each update makes anew.
  function showOpenNodes(kept, keptTo, tail) {
    for (const node of openSlot.nodes.slice(openSlot.kept.length)) node.remove();
    if (kept !== openSlot.kept) {
      for (const node of openSlot.kept) node.remove();
      element.append(...kept);
    }
    element.append(...tail);
    openSlot.kept = kept;
    openSlot.keptTo = keptTo;
    openSlot.nodes = [...kept, ...tail];
  }

  // The open section: converted when it fits what is left of the budget (or
  // the whole budget is left), else escaped text. Answers false when it is
  // shown as escaped text only because the budget ran out.
  function showOpen(budget) {
    const start = slots.length > 0 ? slots[slots.length - 1].end : 0;
    if (!openSlot || openSlot.start !== start) {
      for (const node of openSlot?.nodes ?? []) node.remove();
      openSlot = { start, kept: [], keptTo: 0, nodes: [] };
    }
    const source = text.slice(start);
    const ended = source.slice(0, source.lastIndexOf('\n') + 1);
    if (ended !== '' && sectionCost(ended) > COST_LIMIT) {
      showOpenPlain(source);
      return true;
    }
    const cost = sectionCost(source);
    const convert = cost <= COST_LIMIT && (cost <= budget || budget === RENDERING_BUDGET);
    showOpenNodes([], 0, convert ? sectionNodes(source, links, libraries) : pending(plainParagraphs(source)));
    return convert || cost > COST_LIMIT;
  }

  // A section whose ended lines already cost too much is escaped text
  // whatever follows, cut where the whole section will be cut: its complete
  // paragraphs are kept instead of being made again at every update.
  function showOpenPlain(source) {
    const kept = [...openSlot.kept];
    let from = openSlot.keptTo;
    for (const to of plainCuts(source)) {
      if (to <= from) continue;
      if (to >= source.length) break;
      kept.push(plainParagraph(source.slice(from, to)));
      from = to;
    }
    const tail = from < source.length ? [plainParagraph(source.slice(from))] : [];
    const added = kept.slice(openSlot.kept.length);
    for (const node of openSlot.nodes.slice(openSlot.kept.length)) node.remove();
    element.append(...added, ...tail);
    openSlot.kept = kept;
    openSlot.keptTo = from;
    openSlot.nodes = [...kept, ...tail];
  }

  /** Shows `next` (the whole answer so far); answers true when every ended section is converted. */
  function update(next) {
    const raw = String(next ?? '');
    if (!libraries) {
      element.innerHTML = plainAnswerHtml(raw);
      return true;
    }
    const source = normalizeLineEnds(raw);
    if (!source.startsWith(text)) reset();
    text = source;
    const starts = scanner.scan(text);
    for (let index = slots.length + 1; index < starts.length; index += 1) {
      slots.push({ start: starts[index - 1], end: starts[index], state: 'waiting', nodes: [], cost: null });
    }
    let budget = RENDERING_BUDGET;
    let converted = 0;
    for (const slot of slots) {
      if (slot.state === 'done') continue;
      if (converted > 0 && budget <= 0) break;
      budget -= convert(slot);
      converted += 1;
    }
    // Sections left waiting are shown as escaped text until a later update.
    for (const slot of slots) {
      if (slot.state === 'waiting' && slot.nodes.length === 0) {
        place(slot, pending(plainParagraphs(text.slice(slot.start, slot.end))));
      }
    }
    const waiting = slots.some((slot) => slot.state === 'waiting');
    const openShown = showOpen(waiting ? -1 : budget);
    return !waiting && openShown;
  }

  return {
    update,
    /** Shows the final text as `showAnswer` would and keeps its rendering for the rebuild at the end of the request. */
    finish(finalText) {
      const raw = String(finalText ?? '');
      if (!libraries || raw === '') {
        element.innerHTML = raw === '' ? '' : plainAnswerHtml(raw);
        lastStreamed = { text: raw, html: element.innerHTML };
        return;
      }
      const source = normalizeLineEnds(raw);
      if (!source.startsWith(text)) reset();
      text = source;
      const sections = splitSections(text);
      // A section converted while streaming ends where a section of the
      // final text ends: its end was decided by lines that had fully arrived.
      const done = slots.filter((slot) => slot.state === 'done');
      const same = done.every((slot, index) => sections[index]?.start === slot.start && sections[index]?.end === slot.end);
      if (same) {
        for (const node of openSlot?.nodes ?? []) node.remove();
        openSlot = null;
        for (const slot of slots.slice(done.length)) place(slot, []);
        slots = done;
      } else {
        reset();
        text = source;
      }
      for (const { start, end } of sections.slice(slots.length)) {
        const slot = { start, end, state: 'waiting', nodes: [], cost: null };
        slots.push(slot);
        convert(slot);
      }
      // A definition found after a section was converted may change its links.
      for (const slot of slots) {
        if (slot.linksVersion === linksVersion) continue;
        const section = text.slice(slot.start, slot.end);
        if (section.includes('[')) place(slot, sectionNodes(section, links, libraries));
        slot.linksVersion = linksVersion;
      }
      lastStreamed = { text: raw, html: element.innerHTML };
    },
  };
}
