// The two lists of folder sources: the sidebar's, with its hover buttons, and
// the folder dialog's. Both are rebuilt whole from `appState.orlume`; the
// actions behind their buttons make their own busy checks.
import { appState } from '../state/app_state.js';
import { controls } from '../controls.js';
import { makeElement, showToast } from '../dom.js';
import { statusLabel } from '../core/directives.js';
import { isRequestRunning } from '../request_state.js';
import {
  BUSY_MODIFY,
  BUSY_REFRESH,
  BUSY_REMOVE,
  indexFolderSource,
  removeFolderSource,
  toggleFolderSource,
} from '../folder_sources.js';
import { refreshTools, renderInspectorSources } from './side_panels.js';
import { moveFocusWithKey, noteFocus, restoreFocus, setTabStop } from '../keyboard_focus.js';

// The sidebar list is one Tab stop however many sources it holds: its
// buttons form a grid of one row per source, Up and Down (Home and End) move
// between the rows keeping the column, Left and Right along a row. The stop
// is the button last focused, found again after every redraw by its
// source and column, else the first row's first button.
let sourceStop = { id: null, column: 0 };

function sourceButtons() {
  return controls.orlumeList.querySelectorAll('.orlume-action');
}

function placeSourceStop() {
  const rows = Array.from(controls.orlumeList.querySelectorAll('.orlume-item'));
  const row = rows.find((candidate) => candidate.dataset.id === sourceStop.id);
  const stop = row?.querySelectorAll('.orlume-action')[sourceStop.column] ?? rows[0]?.querySelector('.orlume-action');
  setTabStop(sourceButtons(), stop);
}

function onSourceKey(event) {
  const button = event.target.closest?.('.orlume-action');
  const row = button?.closest('.orlume-item');
  if (!row) return;
  const inRow = Array.from(row.querySelectorAll('.orlume-action'));
  const column = inRow.indexOf(button);
  const inColumn = Array.from(controls.orlumeList.querySelectorAll('.orlume-item'))
    .map((each) => each.querySelectorAll('.orlume-action')[column])
    .filter(Boolean);
  // The button moved to takes the list's stop as it takes the focus (below).
  if (moveFocusWithKey(event, inColumn, button, { tabStop: false })) return;
  moveFocusWithKey(event, inRow, button, { axis: 'horizontal', tabStop: false });
}

function onSourceFocus(event) {
  const button = event.target.closest?.('.orlume-action');
  const row = button?.closest('.orlume-item');
  if (!row) return;
  sourceStop = { id: row.dataset.id, column: Array.from(row.querySelectorAll('.orlume-action')).indexOf(button) };
  setTabStop(sourceButtons(), button);
}

function actionButton(text, className, title, label, busyToast, action) {
  const button = makeElement('button', className, text, 'button');
  button.title = title;
  button.setAttribute('aria-label', label);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    if (isRequestRunning()) {
      showToast(busyToast);
      return;
    }
    action();
  });
  return button;
}

function sidebarRow(source) {
  const row = makeElement('div', source.active ? 'orlume-item' : 'orlume-item inactive');
  row.dataset.id = source.id;
  const label = statusLabel(source.status);
  const dot = makeElement('span', `orlume-status ${source.status}`);
  dot.setAttribute('role', 'img');
  dot.setAttribute('aria-label', label);
  const text = makeElement('div', 'orlume-text');
  text.append(makeElement('div', 'orlume-name', source.name), makeElement('div', 'orlume-meta', `${label} · ${source.files} file`));
  const toggleTitle = source.active ? 'Disattiva' : 'Attiva';
  row.append(
    dot,
    text,
    actionButton('↻', 'orlume-action', 'Aggiorna', `Aggiorna ${source.name}`, BUSY_REFRESH,
      () => indexFolderSource(source.id)),
    actionButton(source.active ? '−' : '+', 'orlume-action', toggleTitle, `${toggleTitle} ${source.name}`, BUSY_MODIFY,
      () => toggleFolderSource(source.id)),
    actionButton('×', 'orlume-action danger', 'Rimuovi', `Rimuovi ${source.name}`, BUSY_REMOVE,
      () => removeFolderSource(source.id)),
  );
  row.addEventListener('keydown', onSourceKey);
  row.addEventListener('focusin', onSourceFocus);
  return row;
}

/** The sidebar list, then the inspector's active sources and the tools that list the sources. */
export function renderFolderList() {
  controls.orlumeEmpty.hidden = appState.orlume.length > 0;
  const focus = noteFocus(controls.orlumeList, '.orlume-item', '.orlume-action');
  controls.orlumeList.replaceChildren(...appState.orlume.map(sidebarRow));
  placeSourceStop();
  // A button that held the focus is drawn anew (a refresh, a toggle): its
  // new self takes the focus back. A removed source's goes to the same
  // button of the next source, else of the previous one, else to the
  // button that adds a source. The button focused becomes the list's stop.
  restoreFocus(focus, controls.orlumeList, '.orlume-item', '.orlume-action', controls.addOrlumeBtn);
  renderInspectorSources();
  refreshTools();
}

function dialogRow(source) {
  const row = makeElement('div', 'orlume-modal-item');
  row.dataset.id = source.id;
  const info = makeElement('div', 'orlume-modal-info');
  info.append(
    makeElement('strong', '', source.name),
    makeElement('div', 'orlume-modal-meta', `${source.path} · ${source.files} file · ${statusLabel(source.status)}`),
  );
  const refresh = makeElement('button', 'km-btn', 'Aggiorna', 'button');
  refresh.addEventListener('click', () => indexFolderSource(source.id));
  const remove = makeElement('button', 'km-btn danger', 'Rimuovi', 'button');
  remove.addEventListener('click', () => removeFolderSource(source.id));
  row.append(makeElement('span', `status-dot ${source.status}`), info, refresh, remove);
  return row;
}

/**
 * The folder dialog's list; the stylesheet shows the empty text. The focus
 * stays in the open dialog as in the sidebar's list: on the button drawn
 * anew, else on the same button of the next or previous source, else on
 * the dialog's first control.
 */
export function renderFolderDialogList() {
  const list = controls.orlumeModalList;
  const focus = noteFocus(list, '.orlume-modal-item', 'button');
  list.replaceChildren(...appState.orlume.map(dialogRow));
  restoreFocus(focus, list, '.orlume-modal-item', 'button', controls.folderName);
}

export function renderSourceLists() {
  renderFolderList();
  renderFolderDialogList();
}
