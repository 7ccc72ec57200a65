// Files the page hands to the desktop shell to save in the user's download
// folder: the history exports and the copy of an unreadable stored history.
// Inside the desktop window the native side writes the file after the page
// offers it as a download, then tells the page where it went (or why it
// failed); the user learns it from a toast, which says a file was saved only
// once it was. The listener is in place before the first file is offered.
import { downloadJson, downloadText, showToast } from './dom.js';
import { isNative, onFileSaved } from './bridge.js';

export const savedText = (path) => `File salvato in ${path}`;
// A file in the folder, whole, whose folder the system did not confirm on
// disk: it is saved, but its name might not survive a power cut.
export const savedUnconfirmedText = (path, warning) =>
  `File salvato in ${path}, ma la scrittura sul disco non è confermata: ${warning}`;
export const saveFailedText = (error) => `Salvataggio del file non riuscito: ${error}`;

// The native side answers within moments; the limit only keeps the page's
// saves from waiting for ever on an answer that was lost.
const KEEP_ANSWER_LIMIT_MS = 120_000;

// Offers that wait for their outcome, oldest first: { fileName, settle, whenSaved }.
const waiting = [];

function lastComponent(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The native side saves under the name given, or "name (N).ext" when that
// name is taken in the folder.
function isSavedAs(savedName, fileName) {
  if (savedName === fileName) return true;
  const dot = fileName.lastIndexOf('.');
  const stem = dot > 0 ? fileName.slice(0, dot) : fileName;
  const extension = dot > 0 ? fileName.slice(dot) : '';
  if (!savedName.startsWith(`${stem} (`) || !savedName.endsWith(`)${extension}`)) return false;
  return /^\d+$/.test(savedName.slice(stem.length + 2, savedName.length - extension.length - 1));
}

function settleWaiting(index, kept) {
  if (index < 0) return;
  const [entry] = waiting.splice(index, 1);
  entry.settle(kept);
}

function onSaved(path, warning = null) {
  const name = lastComponent(path);
  const index = waiting.findIndex((entry) => isSavedAs(name, entry.fileName));
  if (index >= 0) waiting[index].whenSaved();
  showToast(warning === null ? savedText(path) : savedUnconfirmedText(path, warning));
  settleWaiting(index, true);
}

// A failure names no file; it is taken as the oldest waiting offer's, so a
// copy is never counted as kept when a save near it failed.
function onFailed(error) {
  showToast(saveFailedText(error));
  if (waiting.length > 0) settleWaiting(0, false);
}

let saveNotice = null;

function listenForSavedFiles() {
  saveNotice ??= onFileSaved(onSaved, onFailed).catch((error) => console.error('Errore ascolto salvataggi:', error));
  return saveNotice;
}

// Offers are saved one after another: the web view drops a download link
// clicked while an earlier one is still starting (twenty exports in one task
// left one file), so the next file is offered only once the native side has
// answered the one before.
let queue = Promise.resolve();

function oneAfterAnother(save) {
  const saved = queue.then(save);
  queue = saved.then(
    () => undefined,
    () => undefined,
  );
  return saved;
}

// Offers one file (`offer` clicks its download) and answers whether it was
// saved; `whenSaved` runs once it was, before the notice of where it went.
async function saveOne(offer, fileName, whenSaved) {
  // Outside the desktop shell the browser's own download is the saving path,
  // and nothing reports on it, so the offer counts as kept.
  if (!isNative()) {
    offer();
    whenSaved();
    return true;
  }
  // Without the listener no outcome can arrive: the file is still offered,
  // but it cannot be counted as kept.
  if (!(await listenForSavedFiles())) {
    offer();
    return false;
  }
  const entry = { fileName, settle: null, whenSaved };
  const outcome = new Promise((resolve) => {
    entry.settle = resolve;
  });
  waiting.push(entry);
  const timer = setTimeout(() => settleWaiting(waiting.indexOf(entry), false), KEEP_ANSWER_LIMIT_MS);
  try {
    offer();
  } catch (error) {
    console.error('Errore salvataggio file:', error);
    settleWaiting(waiting.indexOf(entry), false);
  }
  try {
    return await outcome;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Offers a value as a JSON file (the history exports) and answers whether it
 * was saved; `whenSaved` runs only once the file is in the folder (the
 * export's own notice), and the toast then says where it went, or why it
 * could not be saved.
 */
export function offerFile(value, fileName, whenSaved = () => {}) {
  return oneAfterAnother(() => saveOne(() => downloadJson(value, fileName), fileName, whenSaved));
}

/** Offers a text as a file and answers whether it was saved. */
export function keepTextAsFile(text, fileName, type = 'text/plain') {
  return oneAfterAnother(() => saveOne(() => downloadText(text, fileName, type), fileName, () => {}));
}
