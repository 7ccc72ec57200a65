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
import { safeEnd } from '../core/text_units.js';
import { escapeHtml } from '../helpers.js';
import { renderLibraries } from '../render_libs.js';
import {
  COST_LIMIT,
  createCostMeter,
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

const PLAIN_PIECE = 4 * 1024;

// Where the escaped paragraphs of a text end: each cut depends only on the
// text before it, so the cuts of a text that grows stay where they were.
function plainCuts(text) {
  const cuts = [];
  for (let from = 0; from < text.length;) {
    const to = Math.max(from + 1, safeEnd(text, Math.min(text.length, from + PLAIN_PIECE)));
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

// The link definitions a section makes, as the converter records them in
// its pass over the blocks (the inline pass adds none).
function definitionsOf(source, libraries) {
  const { marked } = libraries;
  const lexer = new marked.Lexer(marked.defaults);
  lexer.blockTokens(source);
  return lexer.tokens.links;
}

// Adds the definitions not yet known; the first definition of a label wins.
// Answers the labels added.
function addDefinitions(links, source, libraries, cost) {
  if (cost > COST_LIMIT || !mayDefineLinks(source)) return [];
  let found;
  try {
    found = definitionsOf(source, libraries);
  } catch {
    return [];
  }
  const added = Object.keys(found).filter((label) => !(label in links));
  for (const label of added) links[label] = found[label];
  return added;
}

// The HTML of one section as the converter makes it, or null when its
// conversion would cost too much or fails.
function sectionHtml(source, links, libraries, cost) {
  if (cost > COST_LIMIT) return null;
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

function sanitizedFragment(html, libraries) {
  return wrapTables(libraries.DOMPurify.sanitize(html, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true }));
}

// Appends nodes one by one: an answer can hold more of them than a call
// takes arguments.
function appendAll(parent, nodes) {
  for (const node of nodes) parent.append(node);
}

// The nodes of one section: converted and sanitised, or escaped text.
function sectionNodes(source, links, libraries, cost) {
  const html = sectionHtml(source, links, libraries, cost);
  return html === null ? plainParagraphs(source) : [...sanitizedFragment(html, libraries).childNodes];
}

// A whole answer, the same as its sections' nodes one after
// the other. A section without a "<" in its text holds no HTML of its own,
// so what the converter makes of it is well formed, elements closed where
// they open: a run of such sections is sanitised at once, since the
// sanitiser sets up a document at every call, which costs more than a short
// section's conversion. A section with a "<" is sanitised alone, so that an
// element it leaves open ends with it, as it does while the answer streams.
function answerFragment(text, libraries) {
  const source = normalizeLineEnds(text);
  const sections = splitSections(source).map(({ start, end }) => {
    const section = source.slice(start, end);
    return { section, cost: sectionCost(section) };
  });
  const links = Object.create(null);
  for (const { section, cost } of sections) addDefinitions(links, section, libraries, cost);
  const fragment = document.createDocumentFragment();
  let batch = '';
  const flush = () => {
    if (batch !== '') fragment.append(sanitizedFragment(batch, libraries));
    batch = '';
  };
  for (const { section, cost } of sections) {
    const html = sectionHtml(section, links, libraries, cost);
    if (html !== null && !section.includes('<')) {
      batch += html;
      continue;
    }
    flush();
    if (html === null) appendAll(fragment, plainParagraphs(section));
    else fragment.append(sanitizedFragment(html, libraries));
  }
  flush();
  return fragment;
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

// What one rendering of a growing answer may spend converting, in the units
// of `sectionCost`: about 4,000 characters of prose, a few milliseconds. It
// converts one section at least, so a section up to COST_LIMIT takes one
// rendering of its own.
export const RENDERING_BUDGET = 4_000_000;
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

// Labels as the converter compares them, and a section's text the same way:
// a section can use a label only when its text holds it.
const foldLabel = (text) => text.replace(/[ \t\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();

/**
 * Renders an answer that grows while it streams, section by section: a
 * section is converted once, when the line after it shows where it ends,
 * and kept; only the open last section is rendered again at each update.
 * Each update converts for at most RENDERING_BUDGET (or one section over
 * it) and shows the text it could not convert yet as escaped text, so
 * every character received is in the row after every update. It answers
 * whether every ended section is converted; when not, the caller updates
 * again later. `finish` renders the final text: afterwards the element
 * holds exactly what `showAnswer` makes of the same text, and the
 * rendering is kept for the rebuild at the end of the request.
 *
 * The element's children are those of its slots, in order: the ended
 * sections, converted (`done`) or shown as escaped text until their turn
 * (`waiting`), then the open section. A converted section records how many
 * link definitions were known when it was converted; when a later section
 * defines a label that its text holds, it is converted again.
 */
export function createStreamingAnswer(element, libraries = renderLibraries()) {
  let text;
  let scanner;
  let slots;
  let openSlot;
  let links;
  let labels;

  function start() {
    text = '';
    scanner = createSectionScanner();
    slots = [];
    openSlot = null;
    links = Object.create(null);
    labels = [];
  }
  start();

  function reset() {
    element.replaceChildren();
    start();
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

  const sourceOf = (slot) => text.slice(slot.start, slot.end);

  // What converting the slot's section takes from the budget: its cost, and
  // as much again the first time when it defines links, which are read in a
  // pass of their own.
  function spendOf(slot) {
    slot.cost ??= sectionCost(sourceOf(slot));
    if (slot.cost > COST_LIMIT) return (slot.end - slot.start) * PLAIN_COST_PER_CHARACTER;
    return slot.state === 'waiting' && mayDefineLinks(sourceOf(slot)) ? 2 * slot.cost : slot.cost;
  }

  function convert(slot) {
    const source = sourceOf(slot);
    const spend = spendOf(slot);
    if (slot.state === 'waiting') labels = labels.concat(addDefinitions(links, source, libraries, slot.cost));
    place(slot, sectionNodes(source, links, libraries, slot.cost));
    slot.state = 'done';
    slot.labels = labels.length;
    return spend;
  }

  // Whether a converted section must be converted again: a definition found
  // since names a label its text holds. One that names none is marked seen.
  function isStale(slot) {
    if (slot.state !== 'done' || slot.labels === labels.length) return false;
    const folded = foldLabel(sourceOf(slot));
    if (labels.slice(slot.labels).some((label) => folded.includes(label))) return true;
    slot.labels = labels.length;
    return false;
  }

  const needsWork = (slot) => slot.state === 'waiting' || isStale(slot);

  function replaceOpen(nodes) {
    for (const node of openSlot.nodes) node.remove();
    appendAll(element, nodes);
    openSlot.kept = [];
    openSlot.keptTo = 0;
    openSlot.nodes = nodes;
  }

  // The open section: converted when it fits what is left of the budget (or
  // nothing was converted yet), else escaped text. Answers false when it is
  // shown as escaped text only because the budget ran out. Its cost is
  // measured a line at a time as the lines end; once over the limit it is
  // not measured again until it ends.
  function showOpen(budget, nothingConverted) {
    const from = slots.length > 0 ? slots[slots.length - 1].end : 0;
    if (!openSlot || openSlot.start !== from) {
      for (const node of openSlot?.nodes ?? []) node.remove();
      openSlot = { start: from, meter: createCostMeter(), measuredTo: from, overLimit: false, kept: [], keptTo: 0, nodes: [] };
    }
    const source = text.slice(from);
    let cost = Infinity;
    if (!openSlot.overLimit) {
      for (let end = text.indexOf('\n', openSlot.measuredTo); end !== -1; end = text.indexOf('\n', openSlot.measuredTo)) {
        openSlot.meter.add(text.slice(openSlot.measuredTo, end));
        openSlot.measuredTo = end + 1;
      }
      cost = openSlot.meter.costWith(text.slice(openSlot.measuredTo));
      openSlot.overLimit = cost > COST_LIMIT;
    }
    if (openSlot.overLimit) {
      showOpenPlain(source);
      return true;
    }
    const convertNow = cost <= budget || nothingConverted;
    replaceOpen(convertNow ? sectionNodes(source, links, libraries, cost) : pending(plainParagraphs(source)));
    return convertNow;
  }

  // An open section that already costs too much stays too costly as text
  // is added to it, so it is shown as escaped text cut where the whole
  // section will be cut: its complete paragraphs are kept instead of being
  // made again at every update. Once the section has ended it is converted
  // as every ended one is, and these paragraphs go.
  function showOpenPlain(source) {
    const kept = [...openSlot.kept];
    let from = openSlot.keptTo;
    for (const to of plainCuts(source)) {
      if (to <= from) continue;
      if (to >= source.length) break;
      kept.push(...pending([plainParagraph(source.slice(from, to))]));
      from = to;
    }
    const tail = from < source.length ? pending([plainParagraph(source.slice(from))]) : [];
    for (const node of openSlot.nodes.slice(openSlot.kept.length)) node.remove();
    element.append(...kept.slice(openSlot.kept.length), ...tail);
    openSlot.kept = kept;
    openSlot.keptTo = from;
    openSlot.nodes = [...kept, ...tail];
  }

  // Shows `source` (the answer so far, line ends normalised), converting
  // for at most `budget`; with `final` the text is whole and its last
  // section has ended too. Answers whether every ended section is converted.
  function advance(source, final, budget) {
    if (!source.startsWith(text)) reset();
    text = source;
    const starts = scanner.scan(text, final);
    const ends = final ? [...starts.slice(1), text.length] : starts.slice(1);
    for (let index = slots.length; index < ends.length; index += 1) {
      slots.push({ start: starts[index], end: ends[index], state: 'waiting', nodes: [], cost: null, labels: 0 });
    }
    // In order, since a section converted may define a label that one
    // converted before it names.
    let left = budget;
    let converted = 0;
    for (; ; converted += 1) {
      const slot = slots.find(needsWork);
      if (!slot || (converted > 0 && spendOf(slot) > left)) break;
      left -= convert(slot);
    }
    // Sections left waiting are shown as escaped text until a later update.
    for (const slot of slots) {
      if (slot.state === 'waiting' && slot.nodes.length === 0) place(slot, pending(plainParagraphs(sourceOf(slot))));
    }
    const behind = slots.some(needsWork);
    if (final) {
      for (const node of openSlot?.nodes ?? []) node.remove();
      openSlot = null;
      return !behind;
    }
    const openShown = showOpen(behind ? -1 : left, converted === 0);
    return !behind && openShown;
  }

  /**
   * Shows `next`, the whole answer so far; `final` once no more text will
   * come. Answers true when every ended section is converted.
   */
  function update(next, final = false) {
    const raw = String(next ?? '');
    if (!libraries) {
      element.innerHTML = plainAnswerHtml(raw);
      return true;
    }
    return advance(normalizeLineEnds(raw), final, RENDERING_BUDGET);
  }

  return {
    update,
    /**
     * Shows the final text as `showAnswer` would, whatever the updates have
     * done so far, and keeps its rendering for the rebuild at the end of the
     * request. (The caller first lets `update(text, true)` catch up, one
     * bounded step at a time, so that little is left to do here.)
     */
    finish(finalText) {
      const raw = String(finalText ?? '');
      if (!libraries || raw === '') {
        element.innerHTML = raw === '' ? '' : plainAnswerHtml(raw);
        lastStreamed = { text: raw, html: element.innerHTML };
        return;
      }
      advance(normalizeLineEnds(raw), true, Infinity);
      lastStreamed = { text: raw, html: element.innerHTML };
    },
  };
}
