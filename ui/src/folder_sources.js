// Folder sources from the page: adding one through the folder dialog, its
// indexing with the status and toasts the user sees, switching it on and off,
// and removing it.
//
// The shell grants a folder when the user picks it; from then on the page
// keeps the picked grants to exactly the folders of its sources (with their
// subfolders only for recursive ones) and the pick the open dialog holds.
// Closing the dialog without adding, removing a source and every start-up
// hand the shell that list, and the shell revokes every other pick.
//
// A source's status moves: added → "indexing"; any → "indexing" when an index
// starts; then "ready" (documents indexed, or a failed index that kept earlier
// documents), "empty" (nothing found to index) or "error" (a failed index with
// nothing kept, or entries found that could not be read and nothing indexed). Every change is saved whole and both lists are re-rendered.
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

// The folder picked in the open dialog and not yet added, exactly as the
// picker answered, with the grant it was picked with. The path field only
// shows it: a text field drops the line feeds a folder name may hold.
let pendingPick = null;

/** The picked-folder grants the page needs: each source's folder and the pick not yet added. */
export function wantedFolderGrants() {
  const wanted = appState.orlume.map((source) => ({ path: source.path, recursive: source.scope !== 'flat' }));
  if (pendingPick) wanted.push({ ...pendingPick });
  return wanted;
}

/** Has the shell keep exactly the picked-folder grants the page needs. A failure leaves the grants as they were. */
export async function syncFolderGrants() {
  try {
    await nativeBridge.retainOrlumeFolderGrants(wantedFolderGrants());
  } catch (error) {
    console.error('Errore aggiornamento autorizzazioni cartelle:', error);
  }
}

/** The folder dialog closed without adding its pick: the pick loses its grant and leaves the path field. */
export async function discardPendingPick() {
  if (pendingPick === null) return;
  pendingPick = null;
  controls.folderPath.value = '';
  await syncFolderGrants();
}

/** Fills the dialog's path field from the folder picker (and a blank name field from the folder's name). */
export async function pickSourceFolder() {
  if (isRequestActive()) {
    showToast(BUSY_MODIFY);
    return;
  }
  const recursive = controls.folderScope.value !== 'flat';
  let picked;
  try {
    // The grant takes the subfolders only for a recursive scope; adding the
    // source grants again should the scope change before then.
    picked = await nativeBridge.selectOrlumeFolder({ recursive });
  } catch (error) {
    console.error('Errore selezione cartella:', error);
    showToast("Selezione cartella disponibile nell'app desktop");
    return;
  }
  if (typeof picked !== 'string' || picked === '') return;
  const replaced = pendingPick !== null;
  pendingPick = { path: picked, recursive };
  controls.folderPath.value = picked;
  if (controls.folderName.value.trim() === '') controls.folderName.value = lastPathComponent(picked).slice(0, NAME_LIMIT);
  // The pick this one replaces is not added: its grant goes.
  if (replaced) await syncFolderGrants();
}

/** Creates a source from the folder dialog and indexes it. */
export async function addFolderSource() {
  if (isRequestActive()) {
    showToast(BUSY_MODIFY);
    return;
  }
  const name = controls.folderName.value.trim();
  // The folder as picked, not as the field shows it.
  const path = pendingPick?.path ?? '';
  if (name === '' || path.trim() === '') {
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
  const picked = pendingPick;
  pendingPick = null;
  if (!(await saveSources())) {
    // A source the storage refused is not listed: the dialog stays open with
    // its name and pick, so the user can try again once there is room.
    appState.orlume = appState.orlume.filter((entry) => entry !== source);
    pendingPick = picked;
    return;
  }
  controls.folderName.value = '';
  controls.folderPath.value = '';
  renderSourceLists();
  closeDialog(controls.orlumeModal);
  // The scope chosen now decides the grant, whatever the folder was picked with.
  await syncFolderGrants();
  await indexFolderSource(source.id);
}

// The reason a read failed: the system's own text, without the shell's
// wording around it ("failed to read file at path: … with error: …").
function failureReason(message) {
  const text = String(message ?? '');
  const marker = ' with error: ';
  const at = text.lastIndexOf(marker);
  return at >= 0 ? text.slice(at + marker.length) : text;
}

// How many entries could not be read, and the first of them with its reason.
function unreadableSummary(readErrors) {
  const count = readErrors.length;
  const first = readErrors[0];
  const noun = count === 1 ? 'elemento non leggibile' : 'elementi non leggibili';
  return `${count} ${noun} (${first.relativePath ?? first.name}: ${failureReason(first.message)})`;
}

function indexedToast(files, readErrors) {
  if (readErrors.length === 0) return `Indicizzati ${files} file`;
  if (files === 0) return `Nessun file indicizzato · ${unreadableSummary(readErrors)}`;
  return `Indicizzati ${files} file · ${unreadableSummary(readErrors)}`;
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
  // Shown, not heard: the outcome below is what the reader hears.
  if (!silent) showToast('Indicizzazione in corso…', { heard: false });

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
  const readErrors = result?.readErrors ?? [];
  if (result) {
    source.files = result.fileCount;
    // Entries that are there but could not be read are a failure, not an
    // empty folder.
    source.status = result.fileCount > 0 ? 'ready' : readErrors.length > 0 ? 'error' : 'empty';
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
  } else if (source.status === 'ready' || readErrors.length > 0) {
    showToast(indexedToast(source.files, readErrors));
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
  // The grant goes only once the removal is stored: a refused removal puts
  // the source back, and a folder grant once given up cannot be taken again.
  if (!(await saving)) {
    restoreRemovedSource(source, place, wasFavorite);
    return;
  }
  syncFolderGrants();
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
