// The page's stores, bound to local storage and to the page toast.
import { showToast } from '../dom.js';
import { createStores } from './stores.js';

export const { conversationStore, folderSourceStore, preferencesStore } = createStores({ notify: showToast });
