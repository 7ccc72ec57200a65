// The three persisted stores over the web view's local storage. Every write
// replaces a key's whole value; a failed write leaves the previous value in
// place and answers false, and the caller undoes its change in memory.
//
// Conversations carry one extra guard: when the stored value could not be read
// (not JSON, or not a list), the first save that would replace it first keeps
// a copy. The copy goes to `keepAside` first (the page saves it as a file in
// the download folder), since storage shares its quota with the history and a
// large copy there would make later saves fail; only when the file could not
// be kept is the value appended to the in-storage copy under
// "<key>.corrupt", when it fits. While that outcome is awaited the unreadable
// value stays where it is: the first save and every save after it wait, in
// the order they were asked for. When neither copy could be kept the user is
// told once that the history was replaced, and saving goes on, since refusing
// every save would lose each new question instead.
import {
  CONVERSATIONS_CORRUPT_KEY,
  CONVERSATIONS_KEY,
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
export const CORRUPT_HISTORY_REPLACED = 'Cronologia illeggibile sostituita: non è stato possibile conservarne una copia';

function defaultStorage() {
  return globalThis.localStorage;
}

function isDemoSource(source) {
  return DEMO_FOLDER_SOURCES.some((demo) => demo.id === source.id && demo.path === source.path);
}

/**
 * Builds the stores over a storage object. `storage` answers the Storage to
 * use (read afresh at every call, since merely touching localStorage can throw
 * where storage is disabled), `notify` shows a toast, `log` is the console,
 * `keepAside` keeps an unreadable history's text elsewhere and answers
 * whether it did.
 */
export function createStores({ storage = defaultStorage, notify = () => {}, log = console, keepAside = async () => false } = {}) {
  const read = (key) => storage().getItem(key);
  const write = (key, value) => storage().setItem(key, value);

  // Unreadable conversations value waiting to be kept aside: the raw text, or
  // null when the read itself failed and the value must be fetched again.
  let unreadableHistory;
  let hasUnreadableHistory = false;
  // The saves waiting behind the copy's outcome, as one chain in the order
  // they were asked for: the copy first, then each save after the one before
  // it, so none overtakes another and the last one written is the newest
  // list. Null once the chain has run out; saves then write at once.
  let waitingSaves = null;

  function markUnreadable(raw) {
    hasUnreadableHistory = true;
    unreadableHistory = raw;
  }

  function writeConversations(text) {
    try {
      write(CONVERSATIONS_KEY, text);
      return true;
    } catch (error) {
      log.error('Errore salvataggio conversazioni:', error);
      notify(SAVE_CONVERSATIONS_FAILED);
      return false;
    }
  }

  async function keptAsFile(raw) {
    try {
      return Boolean(await keepAside(raw));
    } catch (error) {
      log.error('Errore copia cronologia illeggibile:', error);
      return false;
    }
  }

  // Appends the value to the copy an earlier start may have kept under the
  // same key, so nothing unreadable is ever written over; a value that copy
  // already ends with is not kept twice. False when it does not fit.
  function keptInStorage(raw) {
    try {
      const earlier = read(CONVERSATIONS_CORRUPT_KEY);
      if (earlier === raw || earlier?.endsWith(`\n${raw}`)) return true;
      write(CONVERSATIONS_CORRUPT_KEY, earlier ? `${earlier}\n${raw}` : raw);
      return true;
    } catch (error) {
      log.error('Errore copia cronologia illeggibile:', error);
      return false;
    }
  }

  async function keepCopy(raw) {
    if (await keptAsFile(raw)) return;
    if (keptInStorage(raw)) return;
    notify(CORRUPT_HISTORY_REPLACED);
  }

  // Starts keeping the unreadable value and answers the outcome's promise,
  // or nothing when there is nothing to keep. A read that fails again
  // throws: nothing may replace the value yet, and a later save tries again.
  function keepUnreadableHistory() {
    const raw = unreadableHistory ?? read(CONVERSATIONS_KEY);
    hasUnreadableHistory = false;
    unreadableHistory = undefined;
    if (raw === null || raw === '') return null;
    return keepCopy(raw);
  }

  function afterWaitingSaves(step) {
    const saved = (waitingSaves ?? Promise.resolve()).then(step);
    waitingSaves = saved;
    saved.then(() => {
      if (waitingSaves === saved) waitingSaves = null;
    });
    return saved;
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
      let text;
      let keeping = null;
      try {
        // Taken now: a save that waits still writes the list as it was asked.
        text = JSON.stringify(conversations);
        if (hasUnreadableHistory) keeping = keepUnreadableHistory();
      } catch (error) {
        log.error('Errore salvataggio conversazioni:', error);
        notify(SAVE_CONVERSATIONS_FAILED);
        return false;
      }
      if (keeping) {
        const copied = keeping.catch((error) => log.error('Errore copia cronologia illeggibile:', error));
        afterWaitingSaves(() => copied);
      }
      if (!waitingSaves) return writeConversations(text);
      return afterWaitingSaves(() => writeConversations(text));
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
