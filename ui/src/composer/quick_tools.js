// The row of favourite tools under the composer. Favourites are registry ids;
// one whose entry no longer exists (a removed folder source) shows nothing.
import { appState } from '../state/app_state.js';
import { preferencesStore } from '../state/persistence.js';
import { controls } from '../controls.js';
import { makeElement } from '../dom.js';
import { registryEntries } from '../core/directives.js';
import { appendTool } from './autocomplete.js';
import { noteFocus, restoreFocus } from '../keyboard_focus.js';

/**
 * Rebuilds the quick tools: one button per favourite, in registry order. They
 * are drawn anew whenever the folder sources change, also while one of them
 * holds the focus: it goes to the same tool drawn anew, else to the tool now
 * at its place, else to the library's button.
 */
export function renderQuickTools() {
  const row = controls.quickTools;
  if (!row) return;
  const focus = noteFocus(row, '.tool', '.tool');
  row.replaceChildren();
  for (const entry of registryEntries(appState)) {
    if (!appState.favoriteToolIds.has(entry.id)) continue;
    const button = makeElement('button', 'tool', `＋ ${entry.id}`, 'button');
    button.dataset.id = entry.id;
    button.title = entry.desc;
    button.addEventListener('click', () => appendTool(entry.id));
    row.append(button);
  }
  restoreFocus(focus, row, '.tool', '.tool', controls.openLibraryBtn);
}

/** Adds or removes a favourite, stores the whole set and redraws the quick tools. */
export async function toggleFavorite(id) {
  if (appState.favoriteToolIds.has(id)) appState.favoriteToolIds.delete(id);
  else appState.favoriteToolIds.add(id);
  renderQuickTools();
  await preferencesStore.setFavorites(appState.favoriteToolIds);
}
