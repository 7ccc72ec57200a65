// The export and import controls of the sidebar, the header and the settings
// dialog, bound to the page's history.
import { appState } from './state/app_state.js';
import { conversationStore } from './state/persistence.js';
import { downloadJson, showToast } from './dom.js';
import { onFileSaved } from './bridge.js';
import { createHistoryTransfer } from './history_transfer.js';

export const savedText = (path) => `File salvato in ${path}`;
export const saveFailedText = (error) => `Salvataggio del file non riuscito: ${error}`;

// Inside the desktop window the file is written by the native side after the
// page hands it over; the user learns where it went from a second toast. The
// listener is in place before the first file is offered.
let saveNotice = null;

function listenForSavedFiles() {
  saveNotice ??= onFileSaved(
    (path) => showToast(savedText(path)),
    (error) => showToast(saveFailedText(error)),
  ).catch((error) => console.error('Errore ascolto salvataggi:', error));
  return saveNotice;
}

function offerFile(value, fileName) {
  listenForSavedFiles().then(() => downloadJson(value, fileName));
}

/**
 * Binds the export buttons, the import buttons and the hidden file input.
 * `render` redraws the history list and the conversation view after an
 * import; `closeSettings` closes the settings dialog.
 */
export function bindHistoryTransfer(controls, { render, closeSettings }) {
  const transfer = createHistoryTransfer({
    state: appState,
    store: conversationStore,
    download: offerFile,
    toast: showToast,
    render,
  });
  const chooseFile = () => controls.importFile.click();
  controls.exportChat.addEventListener('click', () => transfer.exportConversation());
  controls.exportAll.addEventListener('click', () => transfer.exportHistory());
  controls.importBtn.addEventListener('click', chooseFile);
  controls.importFile.addEventListener('change', async () => {
    const input = controls.importFile;
    const file = input.files?.[0];
    try {
      await transfer.importHistory(file);
    } finally {
      // Emptied so that choosing the same file again fires a change.
      input.value = '';
    }
  });
  controls.modalExportChat.addEventListener('click', () => {
    transfer.exportConversation();
    closeSettings();
  });
  controls.modalExportAll.addEventListener('click', () => {
    transfer.exportHistory();
    closeSettings();
  });
  controls.modalImport.addEventListener('click', chooseFile);
  return transfer;
}
