// The page's stores, bound to local storage, to the page toast and to the
// desktop saving path that keeps an unreadable history as a file.
import { showToast } from '../dom.js';
import { keepTextAsFile } from '../saved_files.js';
import { createStores } from './stores.js';

/** The file an unreadable stored history is kept in, in the download folder. */
export const unreadableHistoryFileName = (now) => `cronologia-illeggibile-${now}.txt`;

export const { conversationStore, folderSourceStore, preferencesStore } = createStores({
  notify: showToast,
  keepAside: (text) => keepTextAsFile(text, unreadableHistoryFileName(Date.now())),
});
