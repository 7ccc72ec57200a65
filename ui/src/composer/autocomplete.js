// The suggestion list of the composer: while the word before the caret is a
// "/", "@" or "#" followed by word characters, it lists the registry entries
// of that trigger whose id contains what was typed, and the keyboard or the
// mouse inserts one. The list is closed by anything that does not match.
import { appState } from '../state/app_state.js';
import { controls } from '../controls.js';
import { autoResize, makeElement } from '../dom.js';
import { commandEntries, sourceEntries, tagEntries } from '../core/directives.js';
import { cancelSaying, countText, sayWhenTypingPauses } from '../action_status.js';

// Start of text or white space, a trigger, a (possibly empty) run of ASCII
// word characters, then the caret.
const TRIGGER_BEFORE_CARET = /(^|\s)([/@#])([A-Za-z0-9_]*)$/;

/** The trigger word ending at the end of `textBeforeCaret`: { trigger, query, start }, or null. */
export function matchTrigger(textBeforeCaret) {
  const match = TRIGGER_BEFORE_CARET.exec(textBeforeCaret);
  if (!match) return null;
  return { trigger: match[2], query: match[3].toLowerCase(), start: match.index + match[1].length };
}

/** The registry entries a trigger character offers: commands, sources (all of them) or tags. */
export function triggerEntries(trigger, state = appState) {
  if (trigger === '/') return commandEntries();
  if (trigger === '@') return sourceEntries(state);
  if (trigger === '#') return tagEntries();
  return [];
}

/** The entries of a trigger whose id (without the trigger) contains the lower-cased query. */
export function suggestionsFor(trigger, query, state = appState) {
  return triggerEntries(trigger, state).filter((entry) => entry.id.slice(1).toLowerCase().includes(query));
}

function updateSelection() {
  const items = controls.autocompletePopup ? [...controls.autocompletePopup.children] : [];
  items.forEach((item, index) => {
    const selected = index === appState.activeAcIndex;
    item.classList.toggle('selected', selected);
    item.setAttribute('aria-selected', selected ? 'true' : 'false');
    if (selected) {
      controls.composer.setAttribute('aria-activedescendant', item.id);
      item.scrollIntoView?.({ block: 'nearest' });
    }
  });
}

function suggestionItem(entry, index) {
  const item = makeElement('div', 'ac-item');
  item.id = `ac-option-${index}`;
  item.setAttribute('role', 'option');
  item.setAttribute('aria-selected', 'false');
  item.append(makeElement('span', `ac-id ${entry.type}`, entry.id), makeElement('span', 'ac-desc', entry.desc));
  // The composer keeps the focus, so the caret stays where the token goes.
  item.addEventListener('mousedown', (event) => event.preventDefault());
  item.addEventListener('click', () => insertToken(entry.id));
  item.addEventListener('mouseenter', () => {
    appState.activeAcIndex = index;
    updateSelection();
  });
  return item;
}

// The list is the listbox of the message field, a combobox: a reader hears
// the selected suggestion through the field's active descendant, and how
// many there are once typing pauses, never the list rebuilt at each key.
const SUGGESTIONS_TOPIC = 'suggestions';

function renderAutocomplete(entries) {
  const popup = controls.autocompletePopup;
  popup.replaceChildren(...entries.map(suggestionItem));
  appState.currentAcItems = entries;
  appState.activeAcIndex = 0;
  popup.classList.add('show');
  controls.composer.setAttribute('aria-expanded', 'true');
  updateSelection();
  sayWhenTypingPauses(SUGGESTIONS_TOPIC,
    () => countText(appState.currentAcItems.length, 'suggerimento', 'suggerimenti'));
}

/** Closes the suggestion list and forgets the word being completed. */
export function closeAutocomplete() {
  cancelSaying(SUGGESTIONS_TOPIC);
  const popup = controls.autocompletePopup;
  if (popup) {
    popup.classList.remove('show');
    popup.replaceChildren();
  }
  controls.composer?.setAttribute('aria-expanded', 'false');
  controls.composer?.removeAttribute('aria-activedescendant');
  appState.currentAcItems = [];
  appState.currentAcMatch = null;
  appState.activeAcIndex = -1;
}

/** Opens, updates or closes the list from the text before the caret. */
export function updateAutocomplete() {
  const composer = controls.composer;
  const caret = composer.selectionStart ?? composer.value.length;
  const match = matchTrigger(composer.value.slice(0, caret));
  if (!match) {
    closeAutocomplete();
    return;
  }
  const entries = suggestionsFor(match.trigger, match.query);
  appState.currentAcMatch = { triggerWord: match.trigger + match.query, start: match.start, end: caret };
  if (entries.length === 0) {
    closeAutocomplete();
    return;
  }
  renderAutocomplete(entries);
}

function placeCaretAt(position) {
  const composer = controls.composer;
  composer.focus();
  composer.setSelectionRange(position, position);
  autoResize(composer);
}

/** Replaces the word being completed by `id` and a blank; the text after the caret stays. */
export function insertToken(id) {
  const match = appState.currentAcMatch;
  if (!match) return;
  const composer = controls.composer;
  const before = composer.value.slice(0, match.start);
  composer.value = `${before}${id} ${composer.value.slice(match.end)}`;
  closeAutocomplete();
  placeCaretAt(before.length + id.length + 1);
}

// A blank goes first unless the text is empty or already ends in white space.
function separated(text, addition) {
  return text === '' || /\s$/.test(text) ? text + addition : `${text} ${addition}`;
}

/** Appends a trigger character and opens the list of its entries. */
export function appendTrigger(character) {
  const composer = controls.composer;
  composer.value = separated(composer.value, character);
  placeCaretAt(composer.value.length);
  updateAutocomplete();
}

/** Appends a registry id and a blank; the list closes. */
export function appendTool(id) {
  const composer = controls.composer;
  composer.value = separated(composer.value, `${id} `);
  placeCaretAt(composer.value.length);
  closeAutocomplete();
}

/**
 * The composer's keys while the list is shown with entries: arrows move the
 * selection, Enter or Tab insert it, Escape closes. Answers true when the
 * key was taken (its default is then prevented).
 */
export function handleAutocompleteKey(event) {
  const popup = controls.autocompletePopup;
  const count = appState.currentAcItems.length;
  if (!popup?.classList.contains('show') || count === 0) return false;
  if (event.key === 'ArrowDown') appState.activeAcIndex = (appState.activeAcIndex + 1) % count;
  else if (event.key === 'ArrowUp') appState.activeAcIndex = (appState.activeAcIndex - 1 + count) % count;
  else if (event.key === 'Enter' || event.key === 'Tab') {
    event.preventDefault();
    const entry = appState.currentAcItems[appState.activeAcIndex];
    if (entry) insertToken(entry.id);
    return true;
  } else if (event.key === 'Escape') {
    event.preventDefault();
    closeAutocomplete();
    return true;
  } else return false;
  event.preventDefault();
  updateSelection();
  return true;
}
