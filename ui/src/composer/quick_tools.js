// The row of favourite tools under the composer. Favourites are registry ids;
// one whose entry no longer exists (a removed folder source) shows nothing.
import { appState } from '../state/app_state.js';
import { preferencesStore } from '../state/persistence.js';
import { controls } from '../controls.js';
import { makeElement } from '../dom.js';
import { registryEntries } from '../core/directives.js';
import { appendTool } from './autocomplete.js';

/** Rebuilds the quick tools: one button per favourite, in registry order. */
export function renderQuickTools() {
  const row = controls.quickTools;
  if (!row) return;
  row.replaceChildren();
  for (const entry of registryEntries(appState)) {
    if (!appState.favoriteToolIds.has(entry.id)) continue;
    const button = makeElement('button', 'tool', `＋ ${entry.id}`, 'button');
    button.title = entry.desc;
    button.addEventListener('click', () => appendTool(entry.id));
    row.append(button);
  }
}

/** Adds or removes a favourite, stores the whole set and redraws the quick tools. */
export async function toggleFavorite(id) {
  if (appState.favoriteToolIds.has(id)) appState.favoriteToolIds.delete(id);
  else appState.favoriteToolIds.add(id);
  renderQuickTools();
  await preferencesStore.setFavorites(appState.favoriteToolIds);
}
