// The sidebar's conversation list: newest first, grouped by day, filtered by
// the search field; and the four actions on conversations (open, delete,
// new, clear). Every change of the list is saved whole and both views are
// drawn again from `appState`; the list keeps the elements of the
// conversations that still show the same. Switching and deleting are refused
// while a chat request is running; creating and clearing also while the
// managed activation runs.
import { appState } from '../state/app_state.js';
import { conversationStore } from '../state/persistence.js';
import { controls } from '../controls.js';
import { makeElement, showToast } from '../dom.js';
import { newId } from '../helpers.js';
import { isRequestActive, isRequestRunning } from '../request_state.js';
import { renderConversation, resetLastSource } from './conversation_view.js';
import { closeDrawer } from './side_panels.js';
import { isFocusLost, moveFocusWithKey, refocusAt, setTabStop } from '../keyboard_focus.js';

export const NEW_CONVERSATION_TITLE = 'Nuova conversazione';

function twoDigits(value) {
  return String(value).padStart(2, '0');
}

/** The local calendar day of a time: "YYYY-MM-DD". */
export function dayKey(time) {
  const date = new Date(time);
  return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;
}

// One formatter each, made once: building a formatter per call (what
// toLocaleDateString and toLocaleTimeString with options do) costs far more
// than the formatting, and the list formats two dates per conversation.
const DAY_FORMAT = new Intl.DateTimeFormat('it-IT', { day: 'numeric', month: 'long' });
const TIME_FORMAT = new Intl.DateTimeFormat('it-IT', { hour: '2-digit', minute: '2-digit' });

/** "Oggi", "Ieri", or the day and long month name in Italian (no year). */
export function dayLabel(time, now = Date.now()) {
  const key = dayKey(time);
  if (key === dayKey(now)) return 'Oggi';
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  if (key === dayKey(yesterday.getTime())) return 'Ieri';
  return DAY_FORMAT.format(new Date(time));
}

/** The Italian hour and minute of a time, two digits each. */
export function timeLabel(time) {
  return TIME_FORMAT.format(new Date(time));
}

/** True when the lower-cased title, preview and message texts contain the (lower-cased) query. */
export function conversationMatches(conversation, query) {
  if (query === '') return true;
  const texts = [conversation.title, conversation.preview, ...conversation.messages.map((message) => message.text)];
  return texts.join(' ').toLowerCase().includes(query);
}

/** The conversations to list for a search text: newest first (ties in stored order), matching only. */
export function listedConversations(conversations, searchText) {
  const query = String(searchText ?? '').trim().toLowerCase();
  return conversations
    .map((conversation, index) => ({ conversation, index }))
    .sort((a, b) => b.conversation.updatedAt - a.conversation.updatedAt || a.index - b.index)
    .map((entry) => entry.conversation)
    .filter((conversation) => conversationMatches(conversation, query));
}

function isOwnTarget(event, item) {
  return event.target === item;
}

// The list is one Tab stop: the item last focused in it, else the active
// conversation's, else the first. Up, Down, Home and End move among the
// items; Delete deletes the focused one, so the delete buttons, which the
// mouse reaches, stay out of the Tab order. With hundreds of conversations
// the message field is then as few Tabs away as with one.
let stopId = null;

function listedItems() {
  return controls.historyList?.querySelectorAll('.history-item') ?? [];
}

function placeTabStop() {
  const items = Array.from(listedItems());
  const stop = items.find((item) => item.dataset.id === stopId)
    ?? items.find((item) => item.dataset.id === appState.activeId)
    ?? items[0];
  setTabStop(items, stop);
}

function historyItem(conversation, time) {
  const active = conversation.id === appState.activeId;
  const item = makeElement('div', active ? 'history-item active' : 'history-item');
  item.tabIndex = -1;
  item.setAttribute('role', 'button');
  item.setAttribute('aria-label', `Apri conversazione ${conversation.title}`);
  item.setAttribute('aria-keyshortcuts', 'Delete');
  if (active) item.setAttribute('aria-current', 'true');
  item.dataset.id = conversation.id;
  item.addEventListener('focus', () => {
    stopId = conversation.id;
    setTabStop(listedItems(), item);
  });
  const remove = makeElement('button', 'history-item-delete', '×', 'button');
  remove.tabIndex = -1;
  remove.title = 'Elimina';
  remove.setAttribute('aria-label', `Elimina ${conversation.title}`);
  remove.addEventListener('click', (event) => {
    event.stopPropagation();
    deleteConversation(conversation.id);
  });
  item.append(
    makeElement('div', 'history-item-title', conversation.title),
    makeElement('div', 'history-item-time', time),
    makeElement('div', 'history-item-preview', conversation.preview || 'Nessun messaggio'),
    remove,
  );
  item.addEventListener('click', () => openConversation(conversation.id));
  // Keys act only on the item itself: a key typed into a control inside it,
  // or anywhere else, never opens or deletes a conversation.
  item.addEventListener('keydown', (event) => {
    if (!isOwnTarget(event, item)) return;
    if (moveFocusWithKey(event, listedItems(), item)) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      openConversation(conversation.id);
    } else if (event.key === 'Delete' || event.key === 'Backspace') {
      event.preventDefault();
      deleteConversation(conversation.id);
    }
  });
  return item;
}

// The rest of a list drawn in two parts, still to be appended; any new
// drawing of the list drops it.
let pendingRest = null;

// A time the formatters refuse (normalisation keeps such times out, but a
// value may reach the list by another road) is logged and drawn as nothing:
// one bad item must not leave the whole list, and the page's start-up, broken.
function drawnTime(format, time) {
  try {
    return format(time);
  } catch (error) {
    console.error('Errore data conversazione:', error);
    return null;
  }
}

// The elements of the list as last drawn, by key (a conversation's id, or a
// day header's label and how many headers of that label came before it),
// with what each shows. A drawing keeps the element of a conversation that
// still shows the same title, time, preview and state, and the list is
// changed only where it differs: the window then lays out only what changed,
// where a list built anew is laid out whole (a third of a second for 350
// conversations on a busy machine, at the end of every answer).
let drawnElements = new Map();

// The element drawn before under `key` when it showed `look`, else a new one.
// A key met twice in one drawing (two conversations with one id) gets a new
// element each time after the first.
function elementFor(drawing, key, look, make) {
  if (drawing.kept.has(key)) return make();
  const before = drawing.before.get(key);
  const element = before && before.look === look ? before.element : make();
  drawing.kept.set(key, { element, look });
  return element;
}

function historyElements(conversations, drawing) {
  const elements = [];
  for (const conversation of conversations) {
    try {
      const day = drawnTime(dayLabel, conversation.updatedAt);
      const time = drawnTime(timeLabel, conversation.updatedAt) ?? '';
      const active = conversation.id === appState.activeId;
      const look = [conversation.title, time, conversation.preview, active].join('\n');
      const item = elementFor(drawing, `chat:${conversation.id}`, look, () => historyItem(conversation, time));
      if (day !== null && day !== drawing.label) {
        const seen = (drawing.headers.get(day) ?? 0) + 1;
        drawing.headers.set(day, seen);
        elements.push(elementFor(drawing, `day:${seen}:${day}`, day, () => makeElement('div', 'history-group', day)));
      }
      if (day !== null) drawing.label = day;
      elements.push(item);
    } catch (error) {
      // Left out of the list; the rest is drawn.
      console.error('Errore disegno conversazione:', error);
    }
  }
  return elements;
}

// Makes the list hold exactly `elements`, in order, moving, adding and
// removing only the nodes that differ.
function placeElements(list, elements) {
  const wanted = new Set(elements);
  for (const node of [...list.childNodes]) {
    if (!wanted.has(node)) node.remove();
  }
  let cursor = list.firstChild;
  for (const element of elements) {
    if (element === cursor) {
      cursor = cursor.nextSibling;
      continue;
    }
    list.insertBefore(element, cursor);
  }
}

/** Items drawn at once by `renderHistory` with `firstPart`: more than a window shows. */
export const HISTORY_FIRST_PART = 60;

/**
 * Draws the history list from the conversations and the search field.
 * With `firstPart`, only the first items (more than the window can show) are
 * drawn now and the rest in the next task: start-up binds the controls
 * without waiting for a long history to be built whole.
 */
export function renderHistory({ firstPart = false } = {}) {
  const list = controls.historyList;
  if (!list) return;
  clearTimeout(pendingRest);
  pendingRest = null;
  // An item that held the focus and is drawn anew (or moved) takes the
  // focus back, so opening a conversation from the keyboard leaves the
  // focus on it rather than on the page.
  const focusedId = list.contains(document.activeElement)
    ? document.activeElement.closest('.history-item')?.dataset.id
    : undefined;
  const empty = controls.historyEmpty;
  const shown = listedConversations(appState.conversations, controls.historySearch?.value);
  empty.hidden = shown.length > 0;
  const drawing = { label: null, headers: new Map(), before: drawnElements, kept: new Map() };
  drawnElements = drawing.kept;
  const finished = () => {
    placeTabStop();
    if (focusedId !== undefined) refocusItem(focusedId);
  };
  const whole = !firstPart || shown.length <= HISTORY_FIRST_PART;
  placeElements(list, [empty, ...historyElements(whole ? shown : shown.slice(0, HISTORY_FIRST_PART), drawing)]);
  finished();
  if (whole) return;
  pendingRest = setTimeout(() => {
    pendingRest = null;
    list.append(...historyElements(shown.slice(HISTORY_FIRST_PART), drawing));
    finished();
  }, 0);
}

// Only while nothing else has taken the focus since the list was emptied.
function refocusItem(id) {
  if (!isFocusLost()) return;
  Array.from(listedItems()).find((item) => item.dataset.id === id)?.focus();
}

/** Makes a conversation the active one and shows it. */
export function openConversation(id) {
  if (isRequestRunning()) {
    showToast('Interrompi la richiesta prima di cambiare conversazione');
    return;
  }
  if (!appState.conversations.some((conversation) => conversation.id === id)) return;
  appState.activeId = id;
  renderHistory();
  renderConversation();
  if (!controls.chatSidebar?.classList.contains('open')) return;
  // The drawer goes out of view with the item that held the focus; the
  // focus goes back to the button that opens the drawer.
  const focusInDrawer = controls.chatSidebar.contains(document.activeElement);
  closeDrawer();
  if (focusInDrawer) controls.menuToggle?.focus();
}

function mostRecent(conversations) {
  let latest = null;
  for (const conversation of conversations) {
    if (!latest || conversation.updatedAt > latest.updatedAt) latest = conversation;
  }
  return latest;
}

function historyItemIndex(id) {
  const items = Array.from(controls.historyList?.querySelectorAll('.history-item') ?? []);
  return items.findIndex((item) => item.dataset.id === id);
}

// The deleted item took the focus with it; the item now standing in its place
// (the last one when it was last) receives it, or the composer when the list
// is empty. A focus the user has since put elsewhere stays where it is.
function refocusHistory(place) {
  refocusAt(listedItems(), place, controls.composer);
}

/** Deletes one conversation after the user confirms. */
export async function deleteConversation(id) {
  if (isRequestRunning()) {
    showToast('Interrompi la richiesta prima di eliminare la conversazione');
    return;
  }
  const target = appState.conversations.find((conversation) => conversation.id === id);
  if (!target) return;
  if (!window.confirm(`Eliminare la conversazione “${target.title}”?`)) return;
  const place = historyItemIndex(id);
  const kept = appState.conversations.filter((conversation) => conversation.id !== id);
  // Changed in memory only once stored: a failed save (the store shows its
  // toast) leaves the conversation where it was.
  if (!(await conversationStore.save(kept))) return;
  appState.conversations = kept;
  if (appState.activeId === id) appState.activeId = mostRecent(appState.conversations)?.id ?? null;
  renderHistory();
  renderConversation();
  refocusHistory(place);
  showToast('Conversazione eliminata');
}

/** Creates an empty conversation, first in the list and active; answers it, or null when refused. */
export function newConversation() {
  if (isRequestActive()) {
    showToast('Interrompi la richiesta prima di creare una nuova conversazione');
    return null;
  }
  const conversation = { id: newId('chat'), title: NEW_CONVERSATION_TITLE, preview: '', updatedAt: Date.now(), messages: [] };
  const previousId = appState.activeId;
  appState.conversations.unshift(conversation);
  appState.activeId = conversation.id;
  // Shown at once (a send waits for no save to start); a save that fails
  // takes the empty conversation away again, unless something has since
  // been written into it.
  conversationStore.save(appState.conversations).then((saved) => {
    if (saved || conversation.messages.length > 0) return;
    const index = appState.conversations.indexOf(conversation);
    if (index < 0) return;
    appState.conversations.splice(index, 1);
    if (appState.activeId === conversation.id) appState.activeId = previousId;
    renderHistory();
    renderConversation();
  });
  renderHistory();
  renderConversation();
  closeDrawer();
  controls.composer?.focus();
  return conversation;
}

// What "Elimina tutto" leaves when a copy of an unreadable history is still
// kept in storage: it is no conversation, and the next start saves it as a file.
export const CLEARED_KEEPING_COPY =
  'Cronologia svuotata. Resta una copia della cronologia illeggibile: sarà salvata come file al prossimo avvio.';

/** Deletes every conversation after the user confirms. */
export async function clearHistory() {
  if (isRequestActive()) {
    showToast('Interrompi la richiesta prima di svuotare la cronologia');
    return;
  }
  if (appState.conversations.length === 0) {
    showToast('Cronologia già vuota');
    return;
  }
  if (!window.confirm('Eliminare definitivamente tutte le conversazioni?')) return;
  // Cleared in memory, and announced, only once the empty list is stored.
  if (!(await conversationStore.save([]))) return;
  appState.conversations = [];
  appState.activeId = null;
  renderHistory();
  renderConversation();
  resetLastSource();
  showToast(conversationStore.hasKeptCopy() ? CLEARED_KEEPING_COPY : 'Cronologia svuotata');
}
