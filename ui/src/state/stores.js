// The three persisted stores over the web view's local storage. Every write
// replaces a key's whole value; a failed write leaves the previous value in
// place and the in-memory state in force.
//
// Conversations carry one extra guard: when the stored value could not be read
// (not JSON, or not a list), the first save that would replace it first copies
// it to "<key>.corrupt". If that copy cannot be written the save is refused,
// so unreadable history is never silently overwritten.
import {
  CONVERSATIONS_KEY,
  CONVERSATIONS_CORRUPT_KEY,
  DEFAULT_FAVORITES,
  DEMO_FOLDER_SOURCES,
  FAVORITES_KEY,
  FOLDER_SOURCES_KEY,
  SELECTED_MODEL_KEY,
  THEME_KEY,
} from './constants.js';
import { normalizeConversationList, normalizeFolderSourceList } from './normalize.js';

export const SAVE_CONVERSATIONS_FAILED = 'Errore di salvataggio locale';
export const SAVE_SOURCES_FAILED = 'Errore salvataggio conoscenza';
export const CORRUPT_HISTORY_KEPT = 'Cronologia illeggibile: copia conservata';

function defaultStorage() {
  return globalThis.localStorage;
}

function isDemoSource(source) {
  return DEMO_FOLDER_SOURCES.some((demo) => demo.id === source.id && demo.path === source.path);
}

/**
 * Builds the stores over a storage object. `storage` answers the Storage to
 * use (read afresh at every call, since merely touching localStorage can throw
 * where storage is disabled), `notify` shows a toast, `log` is the console.
 */
export function createStores({ storage = defaultStorage, notify = () => {}, log = console } = {}) {
  const read = (key) => storage().getItem(key);
  const write = (key, value) => storage().setItem(key, value);

  // Unreadable conversations value waiting to be kept aside: the raw text, or
  // null when the read itself failed and the value must be fetched again.
  let unreadableHistory;
  let hasUnreadableHistory = false;
  let keptNoticePending = false;

  function markUnreadable(raw) {
    hasUnreadableHistory = true;
    unreadableHistory = raw;
  }

  function keepUnreadableHistory() {
    if (!hasUnreadableHistory) return false;
    const raw = unreadableHistory ?? read(CONVERSATIONS_KEY);
    if (raw !== null && raw !== '') {
      // A copy kept by an earlier start stays too: nothing unreadable is
      // ever written over, so the two are kept one after the other.
      const earlier = read(CONVERSATIONS_CORRUPT_KEY);
      let kept = raw;
      if (earlier && (earlier === raw || earlier.endsWith(`\n${raw}`))) kept = earlier;
      else if (earlier) kept = `${earlier}\n${raw}`;
      write(CONVERSATIONS_CORRUPT_KEY, kept);
    }
    hasUnreadableHistory = false;
    unreadableHistory = undefined;
    return raw !== null && raw !== '';
  }

  const conversationStore = {
    async list() {
      let raw;
      try {
        raw = read(CONVERSATIONS_KEY);
      } catch (error) {
        log.error('Errore lettura conversazioni:', error);
        markUnreadable(null);
        return [];
      }
      if (raw === null || raw === '') return [];
      let parsed;
      try {
        parsed = JSON.parse(raw);
      } catch (error) {
        log.error('Errore lettura conversazioni:', error);
        markUnreadable(raw);
        return [];
      }
      if (!Array.isArray(parsed)) {
        markUnreadable(raw);
        return [];
      }
      return normalizeConversationList(parsed);
    },

    async save(conversations) {
      try {
        const text = JSON.stringify(conversations);
        // Once the copy is kept, the notice waits for a save that succeeds.
        if (keepUnreadableHistory()) keptNoticePending = true;
        write(CONVERSATIONS_KEY, text);
      } catch (error) {
        log.error('Errore salvataggio conversazioni:', error);
        notify(SAVE_CONVERSATIONS_FAILED);
        return false;
      }
      if (keptNoticePending) notify(CORRUPT_HISTORY_KEPT);
      keptNoticePending = false;
      return true;
    },
  };

  // Whether the last load found a stored value it could not read. Start-up
  // writes the repaired list back; it must not do so over such a value, since
  // the "repaired" list would then be empty and the stored sources lost.
  let sourcesUnreadable = false;

  const folderSourceStore = {
    async list() {
      sourcesUnreadable = false;
      let sources;
      try {
        const raw = read(FOLDER_SOURCES_KEY);
        if (raw === null || raw === '') return [];
        const parsed = JSON.parse(raw);
        sourcesUnreadable = !Array.isArray(parsed);
        sources = normalizeFolderSourceList(parsed);
      } catch (error) {
        log.error('Errore lettura Orlume:', error);
        sourcesUnreadable = true;
        return [];
      }
      const kept = sources.filter((source) => !isDemoSource(source));
      if (kept.length !== sources.length) await folderSourceStore.save(kept);
      return kept;
    },

    /** True when the last load met a stored value that could not be read. */
    lastLoadUnreadable() {
      return sourcesUnreadable;
    },

    async save(sources) {
      try {
        write(FOLDER_SOURCES_KEY, JSON.stringify(sources));
        return true;
      } catch (error) {
        log.error('Errore salvataggio Orlume:', error);
        notify(SAVE_SOURCES_FAILED);
        return false;
      }
    },
  };

  function readOrNull(key) {
    try {
      return read(key);
    } catch {
      return null;
    }
  }

  function writeQuietly(key, value) {
    try {
      write(key, value);
      return true;
    } catch {
      return false;
    }
  }

  const preferencesStore = {
    async getTheme() {
      const value = readOrNull(THEME_KEY);
      return value === null || value === '' ? 'system' : value;
    },

    async setTheme(theme) {
      return writeQuietly(THEME_KEY, String(theme));
    },

    async getModel() {
      const value = readOrNull(SELECTED_MODEL_KEY);
      return value === null || value === '' ? null : value;
    },

    async setModel(modelId) {
      return writeQuietly(SELECTED_MODEL_KEY, String(modelId));
    },

    async getFavorites() {
      const raw = readOrNull(FAVORITES_KEY);
      if (raw === null || raw === '') return new Set(DEFAULT_FAVORITES);
      let parsed;
      try {
        parsed = JSON.parse(raw);
      } catch {
        return new Set(DEFAULT_FAVORITES);
      }
      if (!Array.isArray(parsed)) return new Set(DEFAULT_FAVORITES);
      return new Set(parsed.filter((id) => typeof id === 'string'));
    },

    async setFavorites(ids) {
      try {
        write(FAVORITES_KEY, JSON.stringify([...ids]));
        return true;
      } catch (error) {
        log.error('Errore salvataggio preferiti:', error);
        return false;
      }
    },
  };

  return { conversationStore, folderSourceStore, preferencesStore };
}
