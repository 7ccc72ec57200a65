// The middle column: the active conversation's messages, or the empty state
// with its suggested prompts, and the inspector's last-source card.
//
// The column is always rebuilt whole from `appState`; the one exception is
// the answer being streamed, whose row the send lifecycle appends and whose
// text container it rewrites until the request ends and rebuilds the column.
// A rebuild of the conversation already shown keeps each answer's drawn
// text where its message still reads the same, and rebuilds the rest.
// Message and document text enters the DOM only as text; an answer's HTML
// comes only from the sanitised Markdown rendering, a user's from the
// escaped mention marking.
//
// A screen reader hears each answer once. The column is not a live region:
// a streamed answer is rewritten many times over (a section shown as plain
// text, then converted; a section converted again), and a live column would
// hand every one of those rewrites to the reader, parts of the answer twice.
// Marking the column busy meanwhile does not help: readers that honour it
// still read what changed once it is no longer busy, rewrites included, and
// some ignore it. So the streamed row is only marked busy, and the finished
// answer's text goes once, whole, into a polite region of its own.
import { appState } from '../state/app_state.js';
import { controls } from '../controls.js';
import { makeElement } from '../dom.js';
import { documentStore } from '../documents.js';
import { renderLibraries } from '../render_libs.js';
import { markBlockEnds } from './block_ends.js';
import { followWhileDrawing, scrollToBottom } from './column_end.js';
import { clusterTextNodes, paceLongText } from './long_text.js';
import { answerSettled, markMentions, showAnswer } from './markdown.js';
import { openDocument, refreshContextPanel } from './side_panels.js';

const PRODUCT_MARK = '◆';
const META_REVEAL_MS = 100;

export const CANCELLED_NOTE = 'Generazione interrotta dall’utente.';
export const ERROR_NOTE = 'Generazione interrotta per un errore.';
// The trace label of an answer cut by closing the window.
export const CLOSED_LABEL = '[CHIUSURA]';

export const SUGGESTIONS = Object.freeze([
  ['Determinare un valore', 'Chiedi un dato presente nelle fonti.', 'Quanto ammonta la penale di recesso?'],
  ['Confrontare', 'Lascia che il sistema determini le differenze.', 'Confronta le condizioni di recesso nei due contratti.'],
  ['Verificare', 'Distingui dato, interpretazione e assenza di evidenza.', 'Verifica se questa affermazione è supportata dalle fonti.'],
  ['Vedere la fonte', 'Apri provenienza e posizione nel documento.', 'Mostrami la fonte utilizzata per questa informazione.'],
]);

/** The conversation whose id is `activeId`, or null. */
export function activeConversation(state = appState) {
  return state.conversations.find((conversation) => conversation.id === state.activeId) ?? null;
}

function hasDocument(docId) {
  return typeof docId === 'string' && docId !== '' && documentStore.has(docId);
}

/** Builds the empty state (id "emptyState") in place of the conversation's content. */
export function renderEmptyState() {
  const { conversation } = controls;
  if (!conversation) return;
  conversation.replaceChildren();
  const empty = makeElement('div', 'empty-state');
  empty.id = 'emptyState';
  const mark = makeElement('div', 'empty-mark', PRODUCT_MARK);
  mark.setAttribute('aria-hidden', 'true');
  const group = makeElement('div', 'suggestions');
  group.setAttribute('role', 'group');
  group.setAttribute('aria-label', 'Suggerimenti iniziali');
  for (const [title, description, prompt] of SUGGESTIONS) {
    const button = makeElement('button', 'suggestion', undefined, 'button');
    button.dataset.prompt = prompt;
    button.append(makeElement('strong', undefined, title), makeElement('span', undefined, description));
    group.append(button);
  }
  empty.append(
    mark,
    makeElement('h1', undefined, 'Parla con la tua conoscenza.'),
    makeElement(
      'p',
      undefined,
      "La chat è il punto di accesso al modello, non il centro del sistema. Puoi chiedere, cercare, verificare o richiamare un'operazione deterministica senza uscire dalla conversazione.",
    ),
    group,
  );
  conversation.append(empty);
}

function snippetBlock(snippet) {
  const details = makeElement('details', 'trace-snippet');
  const summary = makeElement('summary', undefined, `Estratto da: ${snippet.docName || snippet.docId || 'Documento'} `);
  summary.append(makeElement('span', undefined, '▾'));
  const content = makeElement('div', 'snippet-content', snippet.text ?? '');
  if (hasDocument(snippet.docId)) {
    const link = makeElement('button', 'trace-source-link', '→ Apri documento originale', 'button');
    link.addEventListener('click', () => openDocument({
      docId: snippet.docId,
      chunkId: snippet.chunkId,
      page: snippet.page,
      highlight: snippet.highlight || snippet.text,
    }));
    content.append(document.createElement('br'), link);
  }
  details.append(summary, content);
  return details;
}

/** One trace entry: a snippet block, or a bold label followed by its value. */
export function traceEntryElement(entry) {
  if (entry && typeof entry.snippet === 'object' && entry.snippet !== null) return snippetBlock(entry.snippet);
  const line = makeElement('div');
  line.append(makeElement('strong', undefined, entry?.label ?? ''), document.createTextNode(` ${entry?.value ?? ''}`));
  return line;
}

/** A citation chip: a button when its document is held, else plain text. */
export function citationChip(citation) {
  if (typeof citation === 'string') return makeElement('span', 'citation', citation);
  const text = citation.label || citation.docName || 'Fonte';
  if (!hasDocument(citation.docId)) return makeElement('span', 'citation', text);
  const chip = makeElement('button', 'citation', text, 'button');
  chip.addEventListener('click', () => openDocument(citation));
  return chip;
}

/** The citations an answer shows: its list, else its single citation, else none. */
export function citationsOf(message) {
  if (Array.isArray(message.citations) && message.citations.length > 0) return message.citations;
  return message.citation ? [message.citation] : [];
}

// What each answer's text container in the column shows: the message and
// the text it was drawn from. Drawing the same conversation again (its
// links found, an answer ended) moves these containers into the new rows
// instead of drawing their text anew, which would leave each answer empty
// until its conversion came back and lose the reader's place meanwhile.
// Keyed by the container, so nothing is held once it leaves the page.
const drawnAnswers = new WeakMap();

function recordAnswer(textContainer, message) {
  drawnAnswers.set(textContainer, { message, text: message.text ?? '', libraries: renderLibraries() });
}

// The answers now in the column whose text is drawn, by message. Only the
// column's own rows count: another conversation's are not kept.
function answersInColumn(column) {
  const drawn = new Map();
  for (const textContainer of column.querySelectorAll(':scope > .message > .bubble:not(.user) > .text-content')) {
    const shown = drawnAnswers.get(textContainer);
    if (shown) drawn.set(shown.message, { ...shown, textContainer });
  }
  return drawn;
}

// The container that already shows `message` as it now reads, or null.
function keptAnswer(message, drawn) {
  const shown = drawn?.get(message);
  if (!shown || shown.text !== (message.text ?? '') || shown.libraries !== renderLibraries()) return null;
  return shown.textContainer;
}

// One message row, not yet in the page: { row, bubble, textContainer }. An
// answer whose text `drawn` already shows (see answersInColumn) keeps it.
function buildMessageRow(message, animate, drawn = null) {
  const isUser = message.role === 'user';
  const row = makeElement('div', 'message');
  const avatar = makeElement('div', 'avatar', isUser ? 'TU' : PRODUCT_MARK);
  const bubble = makeElement('div', isUser ? 'bubble user' : 'bubble');
  let textContainer = isUser ? null : keptAnswer(message, drawn);
  if (!textContainer) {
    textContainer = makeElement('div', 'text-content');
    markBlockEnds(textContainer);
    if (isUser) {
      textContainer.innerHTML = markMentions(message.text ?? '');
      paceLongText(textContainer);
    } else {
      showAnswer(textContainer, message.text ?? '');
      recordAnswer(textContainer, message);
    }
  }
  bubble.append(textContainer);

  if (!isUser) {
    const trace = Array.isArray(message.trace) ? message.trace : [];
    if (trace.length > 0) {
      const meta = makeElement('div', 'meta-container');
      const list = makeElement('div', 'trace');
      for (const entry of trace) list.append(traceEntryElement(entry));
      meta.append(list);
      if (animate) setTimeout(() => meta.classList.add('visible'), META_REVEAL_MS);
      else meta.classList.add('visible');
      bubble.append(meta);
    }
    const citations = citationsOf(message);
    if (citations.length > 0) {
      const list = makeElement('div', 'citation-list');
      for (const citation of citations) list.append(citationChip(citation));
      bubble.append(list);
    }
    if (message.status === 'cancelled' && !closedByWindow(message)) bubble.append(makeElement('div', 'trace request-note', CANCELLED_NOTE));
    if (message.status === 'error') bubble.append(makeElement('div', 'trace request-note error', ERROR_NOTE));
  }

  if (message.status === 'streaming') row.setAttribute('aria-busy', 'true');
  row.append(avatar, bubble);
  return { row, bubble, textContainer };
}

/**
 * Appends one message row to the conversation and answers { row, bubble,
 * textContainer }. `animate` fades the trace in 100 ms later.
 */
export function renderMessage(message, animate = false) {
  return appendMessageRow(message, animate, null);
}

function appendMessageRow(message, animate, drawn) {
  // A new answer begins: the last one's announcement has been heard, and
  // left there it would be met a second time by a reader walking the page.
  if (message.status === 'streaming') clearAnnouncement();
  const built = buildMessageRow(message, animate, drawn);
  controls.conversation?.append(built.row);
  return built;
}

/**
 * Brings a streamed answer's live row to what rebuilding the column would
 * show for `message`: everything around the text is made afresh, while the
 * text, already rendered in full, stays in place. Rebuilding a long answer
 * would convert and lay out its whole text again, a long pause at the very
 * moment the answer ends. Answers false when the row is no longer shown.
 */
export function finishStreamedRow(live, message) {
  if (!live?.row.isConnected) return false;
  live.row.removeAttribute('aria-busy');
  const fresh = buildMessageRow({ ...message, text: '' }, false);
  for (const child of [...live.bubble.children]) {
    if (child !== live.textContainer) child.remove();
  }
  for (const child of [...fresh.bubble.children]) {
    if (child !== fresh.textContainer) live.bubble.append(child);
  }
  // The streamed text ends as what drawing `message` would make of it.
  recordAnswer(live.textContainer, message);
  showActiveLastSource();
  refreshContextPanel();
  return true;
}

function clearAnnouncement() {
  controls.answerAnnouncer?.replaceChildren();
}

// An answer cut by closing the window says so in its trace, with the note
// that tells why; saying that the user stopped it would be wrong.
function closingNote(message) {
  const entry = Array.isArray(message.trace) ? message.trace.find((item) => item?.label === CLOSED_LABEL) : undefined;
  return entry === undefined ? null : String(entry.value ?? '');
}

function closedByWindow(message) {
  return closingNote(message) !== null;
}

// The note said after an answer that was cut short.
function endingNote(message) {
  return closingNote(message) ?? { cancelled: CANCELLED_NOTE, error: ERROR_NOTE }[message.status] ?? '';
}

// The announcement made last, or still waiting for its answer to be drawn:
// each one waits for the one before, so answers are heard in the order they
// ended, even when the next one has begun before the last was drawn.
let lastAnnouncement = Promise.resolve();

// The web view lays the region's text out in a task of its own, tens of
// milliseconds for a long answer; set in the task that drew the answer's
// last section, that layout came right after the drawing, and the two held
// the page as one. A timer lets the page's other tasks due by then go first.
function afterOtherTasks() {
  return new Promise((resolve) => {
    setTimeout(resolve, 0);
  });
}

/**
 * Says the answer that has just ended, the last row of the column, once to a
 * screen reader: its text as shown and, when it was cut short, the note that
 * says so. The region is replaced whole, so the reader hears this text alone.
 * The answer's sections may still be converting when the request ends, so
 * it is said once they are drawn (each conversion has a deadline), after
 * the answers that ended before it; an answer no longer shown by then (its
 * conversation was left or drawn again) is not said.
 */
export function announceAnswer(message) {
  const { answerAnnouncer, conversation } = controls;
  const row = conversation?.lastElementChild;
  if (!answerAnnouncer || !row?.classList.contains('message')) return Promise.resolve();
  const textContent = row.querySelector(':scope > .bubble:not(.user) > .text-content');
  const drawn = textContent ? answerSettled(textContent) : Promise.resolve();
  const said = Promise.all([drawn, lastAnnouncement]).then(afterOtherTasks).then(() => {
    if (!row.isConnected) return;
    const shown = textContent?.textContent.trim() ?? '';
    const text = [shown, endingNote(message)].filter((part) => part !== '').join('\n');
    // A cluster of marks too long to lay out in time is parted among text
    // nodes, as in the answer: the region is laid out too, and again when
    // the page around it changes.
    if (text !== '') answerAnnouncer.replaceChildren(...clusterTextNodes(text));
  });
  lastAnnouncement = said;
  return said;
}

// A column drawn anew shows its end (column_end.js). Its answers are
// converted off the page's thread, and those drawn after the first frame
// make the column taller than it was when it was scrolled: until every
// answer is drawn, the column keeps to its end, unless the reader has left
// it meanwhile or the column was drawn again. `stopFollowing` ends that.
let stopFollowing = () => {};

/**
 * Until every answer in the column is drawn, the column keeps to its end
 * while the reader follows it there; a reader who left it stays where they
 * are.
 */
export function followAnswersDrawing() {
  stopFollowing();
  const answers = controls.conversation?.querySelectorAll(':scope > .message > .bubble:not(.user) > .text-content') ?? [];
  stopFollowing = followWhileDrawing(Promise.all(Array.from(answers, answerSettled)));
}

function showEnd() {
  scrollToBottom(controls.chatScroll);
  followAnswersDrawing();
}

/**
 * Rebuilds the conversation column from the active conversation, then
 * scrolls it to its end; `keepPlace` leaves the scroll position to the
 * caller, which draws the same conversation again under the reader.
 */
export function renderConversation({ keepPlace = false } = {}) {
  const { conversation } = controls;
  if (!conversation) return;
  const drawn = answersInColumn(conversation);
  conversation.replaceChildren();
  const active = activeConversation();
  if (!active || active.messages.length === 0) {
    stopFollowing();
    renderEmptyState();
    showActiveLastSource();
    refreshContextPanel();
    return;
  }
  for (const message of active.messages) appendMessageRow(message, false, drawn);
  showActiveLastSource();
  refreshContextPanel();
  if (keepPlace) stopFollowing();
  else showEnd();
}

// ---------------------------------------------------------------------------
// The last-source card

export function resetLastSource() {
  appState.lastSourceRef = null;
  controls.lastSourceCard?.classList.add('is-empty');
  if (controls.lastSourceTitle) controls.lastSourceTitle.textContent = 'Nessuna fonte selezionata';
  if (controls.lastSourceMeta) controls.lastSourceMeta.textContent = 'Le informazioni sulla provenienza compariranno qui.';
  if (controls.sourceLink) controls.sourceLink.hidden = true;
}

function hasPage(page) {
  return page !== null && page !== undefined && page !== 0;
}

/** Shows a citation in the last-source card; none resets it. */
export function showLastSource(citation) {
  if (!citation) {
    resetLastSource();
    return;
  }
  controls.lastSourceCard?.classList.remove('is-empty');
  if (typeof citation === 'string') {
    appState.lastSourceRef = null;
    controls.lastSourceTitle.textContent = citation;
    controls.lastSourceMeta.textContent = 'Provenienza registrata nella conversazione.';
    controls.sourceLink.hidden = true;
    return;
  }
  appState.lastSourceRef = citation;
  controls.lastSourceTitle.textContent = citation.docName || citation.label || 'Fonte documentale';
  const parts = [];
  if (hasPage(citation.page)) parts.push(`Pagina ${citation.page}`);
  if (citation.chunkId) parts.push(`Estratto ${citation.chunkId}`);
  controls.lastSourceMeta.textContent = parts.length > 0 ? parts.join(' · ') : 'Documento locale';
  controls.sourceLink.hidden = !hasDocument(citation.docId);
}

/** The newest citation of the active conversation in the card, or the empty card. */
export function showActiveLastSource() {
  const active = activeConversation();
  if (!active) {
    resetLastSource();
    return;
  }
  for (let i = active.messages.length - 1; i >= 0; i -= 1) {
    const message = active.messages[i];
    if (message.role !== 'assistant') continue;
    const citations = citationsOf(message);
    if (citations.length > 0) {
      showLastSource(citations[0]);
      return;
    }
  }
  resetLastSource();
}
