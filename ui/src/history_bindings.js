// The export and import controls of the sidebar, the header and the settings
// dialog, bound to the page's history.
import { appState } from './state/app_state.js';
import { conversationStore } from './state/persistence.js';
import { showToast } from './dom.js';
import { offerFile } from './saved_files.js';
import { createHistoryTransfer } from './history_transfer.js';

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
