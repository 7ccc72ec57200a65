// Folder sources from the page: adding one through the folder dialog, its
// indexing with the status and toasts the user sees, switching it on and off,
// and removing it.
//
// A source's status moves: added → "indexing"; any → "indexing" when an index
// starts; then "ready" (documents indexed, or a failed index that kept earlier
// documents), "empty" (nothing indexed) or "error" (a failed index with
// nothing kept). Every change is saved whole and both lists are re-rendered.
// Two indexings of one source may overlap; the one that ends last is recorded.
import { appState } from './state/app_state.js';
import { controls } from './controls.js';
import { folderSourceStore, preferencesStore } from './state/persistence.js';
import { closeDialog, showToast } from './dom.js';
import { lastPathComponent, newId } from './helpers.js';
import { newSourceToken } from './core/directives.js';
import { createSourceIndexer } from './core/source_indexer.js';
import { isRequestActive, isRequestRunning } from './request_state.js';
import { nativeBridge } from './bridge.js';
import { documentStore } from './documents.js';
import { renderSourceLists } from './renderers/folder_lists.js';

export const BUSY_MODIFY = 'Interrompi la richiesta prima di modificare Orlume';
export const BUSY_REFRESH = 'Interrompi la richiesta prima di aggiornare Orlume';
export const BUSY_REMOVE = 'Interrompi la richiesta prima di rimuovere Orlume';
const NAME_LIMIT = 60;

export const sourceIndexer = createSourceIndexer({
  readFiles: (path, options) => nativeBridge.readOrlumeFiles(path, options),
  recover: (sourceId, path) => nativeBridge.recoverRegisteredDocxForOrlume(sourceId, path),
  store: documentStore,
});

function findSource(id) {
  return appState.orlume.find((source) => source.id === id) ?? null;
}

function saveSources() {
  return folderSourceStore.save(appState.orlume);
}

/** Fills the dialog's path field from the folder picker (and a blank name field from the folder's name). */
export async function pickSourceFolder() {
  if (isRequestActive()) {
    showToast(BUSY_MODIFY);
    return;
  }
  try {
    // The grant always covers the subfolders, whatever the scope: a recursive
    // scan after a restart must be allowed to read what the picker granted.
    const picked = await nativeBridge.selectOrlumeFolder({ recursive: true });
    if (typeof picked !== 'string' || picked === '') return;
    controls.folderPath.value = picked;
    if (controls.folderName.value.trim() === '') controls.folderName.value = lastPathComponent(picked).slice(0, NAME_LIMIT);
  } catch (error) {
    console.error('Errore selezione cartella:', error);
    showToast("Selezione cartella disponibile nell'app desktop");
  }
}

/** Creates a source from the folder dialog and indexes it. */
export async function addFolderSource() {
  if (isRequestActive()) {
    showToast(BUSY_MODIFY);
    return;
  }
  const name = controls.folderName.value.trim();
  const path = controls.folderPath.value.trim();
  if (name === '' || path === '') {
    showToast('Seleziona una cartella e assegna un nome');
    return;
  }
  const now = Date.now();
  const source = {
    id: newId('k'),
    name,
    path,
    scope: controls.folderScope.value === 'flat' ? 'flat' : 'recursive',
    status: 'indexing',
    files: 0,
    active: true,
    updatedAt: now,
    lastIndexedAt: null,
    errorCode: null,
    sourceToken: newSourceToken(name, appState.orlume),
  };
  appState.orlume.unshift(source);
  await saveSources();
  controls.folderName.value = '';
  controls.folderPath.value = '';
  renderSourceLists();
  closeDialog(controls.orlumeModal);
  await indexFolderSource(source.id);
}

function indexedToast(files, partial) {
  return `Indicizzati ${files} file${partial ? ' · alcuni file non leggibili' : ''}`;
}

/** Indexes one source and records the outcome on it; `silent` shows no toast. */
export async function indexFolderSource(sourceId, { silent = false } = {}) {
  if (isRequestRunning()) {
    if (!silent) showToast(BUSY_REFRESH);
    return;
  }
  const source = findSource(sourceId);
  if (!source) return;
  source.status = 'indexing';
  source.errorCode = null;
  source.updatedAt = Date.now();
  await saveSources();
  renderSourceLists();
  if (!silent) showToast('Indicizzazione in corso…');

  let result = null;
  let failure = null;
  try {
    result = await sourceIndexer.index(source);
  } catch (error) {
    failure = error;
    console.error('Errore indicizzazione Orlume:', error);
  }
  // A source removed while it was being indexed must not come back through
  // the documents of that late index.
  if (findSource(sourceId) !== source) {
    documentStore.clearSource(sourceId);
    return;
  }

  const now = Date.now();
  if (result) {
    source.files = result.fileCount;
    source.status = result.fileCount > 0 ? 'ready' : 'empty';
    source.lastIndexedAt = now;
    source.updatedAt = now;
    source.errorCode = result.readErrors.length > 0 ? 'PARTIAL_READ_ERROR' : null;
  } else {
    const kept = documentStore.listBySource(sourceId).length;
    source.status = kept > 0 ? 'ready' : 'error';
    source.files = kept;
    source.errorCode = 'INDEXING_ERROR';
    source.updatedAt = now;
  }
  await saveSources();
  renderSourceLists();
  if (silent) return;
  if (failure) {
    showToast(source.files > 0 ? 'Aggiornamento non riuscito · indice precedente conservato' : 'Indicizzazione non riuscita');
  } else if (source.status === 'ready') {
    showToast(indexedToast(source.files, source.errorCode === 'PARTIAL_READ_ERROR'));
  } else {
    showToast('Nessun file TXT/Markdown trovato');
  }
}

/** Switches a source on (and re-indexes it silently) or off (its documents stay, unused). */
export async function toggleFolderSource(sourceId) {
  if (isRequestRunning()) {
    showToast(BUSY_MODIFY);
    return;
  }
  const source = findSource(sourceId);
  if (!source) return;
  const { active, updatedAt } = source;
  source.active = !active;
  source.updatedAt = Date.now();
  if (!(await saveSources())) {
    // Switched back: the list shown stays the stored one (the store has
    // shown its failure toast).
    source.active = active;
    source.updatedAt = updatedAt;
    return;
  }
  renderSourceLists();
  if (!source.active) {
    showToast('Cartella disattivata');
    return;
  }
  showToast('Cartella attivata · aggiornamento indice');
  await indexFolderSource(sourceId, { silent: true });
}

/** Removes a source after confirmation; its files, binding and cached texts stay on disk. */
export async function removeFolderSource(sourceId) {
  if (isRequestRunning()) {
    showToast(BUSY_REMOVE);
    return;
  }
  const source = findSource(sourceId);
  if (!source) return;
  if (!window.confirm(`Rimuovere la cartella \u201c${source.name}\u201d?`)) return;
  const place = appState.orlume.indexOf(source);
  const wasFavorite = appState.favoriteToolIds.has(source.sourceToken);
  appState.orlume = appState.orlume.filter((entry) => entry !== source);
  appState.favoriteToolIds.delete(source.sourceToken);
  documentStore.clearSource(source.id);
  // Announced first, so that the store's failure toast, shown during the
  // save, is the one left on screen when the save fails.
  showToast('Cartella rimossa');
  const saving = saveSources();
  preferencesStore.setFavorites(appState.favoriteToolIds);
  renderSourceLists();
  if (!(await saving)) restoreRemovedSource(source, place, wasFavorite);
}

// A removal the storage refused is undone, so that the list shown is the
// stored one: the source returns to its place with its favourite, and an
// active source is indexed again for the documents the removal dropped.
function restoreRemovedSource(source, place, wasFavorite) {
  if (findSource(source.id)) return;
  appState.orlume.splice(Math.min(place, appState.orlume.length), 0, source);
  if (wasFavorite) {
    appState.favoriteToolIds.add(source.sourceToken);
    preferencesStore.setFavorites(appState.favoriteToolIds);
  }
  renderSourceLists();
  if (source.active) indexFolderSource(source.id, { silent: true });
}

/** Start-up: every active source is indexed again, silently, all at once; answers when all have ended. */
export function reindexActiveSources() {
  const runs = appState.orlume.filter((source) => source.active)
    .map((source) => indexFolderSource(source.id, { silent: true }));
  return Promise.allSettled(runs);
}
