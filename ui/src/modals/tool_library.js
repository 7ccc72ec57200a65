// The tool library dialog: every registry entry by category, each insertable
// with a click or the keyboard and markable as a favourite with its star.
import { appState } from '../state/app_state.js';
import { controls } from '../controls.js';
import { makeElement, openDialog } from '../dom.js';
import { entriesOfCategory } from '../core/directives.js';
import { appendTool } from '../composer/autocomplete.js';
import { toggleFavorite } from '../composer/quick_tools.js';
import { noteFocus, restoreFocus } from '../keyboard_focus.js';

export const LIBRARY_CATEGORIES = Object.freeze([
  Object.freeze({ key: 'sources', title: 'Fonti e Contesto', icon: '@', type: 'src' }),
  Object.freeze({ key: 'commands', title: 'Comandi Operativi', icon: '/', type: 'cmd' }),
  Object.freeze({ key: 'tags', title: 'Formattazione', icon: '#', type: 'tag' }),
]);

function supportsModal(dialog) {
  return typeof dialog.showModal === 'function';
}

export function isToolLibraryOpen() {
  const dialog = controls.cmdLibraryModal;
  return Boolean(dialog) && (dialog.open || dialog.hasAttribute('open'));
}

function starButton(entry) {
  const favourite = appState.favoriteToolIds.has(entry.id);
  const star = makeElement('button', favourite ? 'fav-btn is-fav' : 'fav-btn', '★', 'button');
  star.setAttribute('aria-pressed', favourite ? 'true' : 'false');
  star.setAttribute('aria-label', favourite ? `Rimuovi ${entry.id} dai preferiti` : `Aggiungi ${entry.id} ai preferiti`);
  star.addEventListener('click', (event) => {
    event.stopPropagation();
    toggleFavorite(entry.id);
    renderToolLibrary();
  });
  return star;
}

function libraryItem(entry) {
  const item = makeElement('div', 'lib-item');
  item.dataset.id = entry.id;
  item.tabIndex = 0;
  item.setAttribute('role', 'button');
  item.setAttribute('aria-label', `Inserisci ${entry.id}`);
  // Id, description and star are the item's three grid columns.
  item.append(makeElement('span', `lib-item-id ${entry.type}`, entry.id), makeElement('span', 'lib-item-desc', entry.desc),
    starButton(entry));
  const choose = () => {
    appendTool(entry.id);
    closeToolLibrary();
  };
  item.addEventListener('click', choose);
  item.addEventListener('keydown', (event) => {
    if (event.target !== item || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    choose();
  });
  return item;
}

// An item or a star that held the focus is drawn anew (its star was pressed,
// the sources changed): its new self takes the focus back, so the focus
// never leaves the open dialog. A removed source's item hands it to the item
// now at its place, else to the dialog's close button.
const ITEM = '.lib-item';
const ITEM_CONTROLS = '.lib-item, .fav-btn';

/** Rebuilds the library's content; a category without entries is left out. */
export function renderToolLibrary() {
  const content = controls.libraryContent;
  if (!content) return;
  const focus = noteFocus(content, ITEM, ITEM_CONTROLS);
  content.replaceChildren();
  for (const category of LIBRARY_CATEGORIES) {
    const entries = entriesOfCategory(category.key, appState);
    if (entries.length === 0) continue;
    const section = makeElement('section', 'lib-category');
    const title = makeElement('div', 'lib-category-title');
    title.append(makeElement('span', `mention ${category.type}`, category.icon), document.createTextNode(` ${category.title}`));
    section.append(title, ...entries.map(libraryItem));
    content.append(section);
  }
  restoreFocus(focus, content, ITEM, ITEM_CONTROLS, controls.closeLibraryBtn);
}

export function openToolLibrary() {
  renderToolLibrary();
  const dialog = controls.cmdLibraryModal;
  if (!dialog || isToolLibraryOpen()) return;
  openDialog(dialog);
}

export function closeToolLibrary() {
  const dialog = controls.cmdLibraryModal;
  if (!dialog) return;
  if (supportsModal(dialog)) {
    if (dialog.open) dialog.close();
  } else {
    dialog.removeAttribute('open');
  }
}

/** Closes the library on a click on its backdrop, outside the dialog's box. */
export function onLibraryClick(event) {
  // Only the dialog itself receives a click on its backdrop; a click that a
  // key made on a control inside carries no position and must not close it.
  if (event.target !== controls.cmdLibraryModal) return;
  const box = controls.cmdLibraryModal.getBoundingClientRect();
  const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
  if (!inside) closeToolLibrary();
}
