// The three persisted stores over the web view's local storage. Every write
// replaces a key's whole value; a failed write leaves the previous value in
// place.
//
// Conversations are written with every character above U+00FF as its
// \uXXXX escape (`storedJson`): the same JSON to any reader, in about half
// the storage the web view counts for Italian text. The text of each
// conversation is kept between saves and made again only when the
// conversation changed (`createStoredListWriter`): every save still writes
// the whole list's text, the very text a whole save makes, within the call.
//
// Conversations carry two more guards.
//
// Room: when the storage refuses a save for space, the list stays in memory
// as the newest one, waiting; the user is told once that the history is full
// and what to do, and the waiting list is written as soon as a later save or
// the removal of a kept copy makes room. Until then saves answer true: the
// conversation is kept, the page goes on.
//
// The unreadable history: when the stored value could not be read whole (not
// JSON, not a list, holding items or messages the load drops, or messages
// whose words or other values the load would drop or change), the first
// save that would replace it first appends it to the copy under
// "<key>.corrupt", at once and in the same task, so no save ever waits; the
// main key gives way first when both values together would not fit. Beside
// the saves, the copy is then written out as a file into the download folder
// (`keepAside`) and, once saved, removed from storage; a copy whose file
// could not be saved stays, and the next start writes it out again. The copy
// and the new list land together or not at all: when the main key gave way
// and the list then cannot be written, the value goes back in place, so no
// refused or failed save leaves the key empty. Only when the copy and the
// list do not fit together even with the main key emptied (an earlier copy
// or the list takes the room) does the unreadable value stay where it is: it
// goes to a file of its own while the new list waits in memory, and is
// replaced, the user told so once, only when that file could not be saved
// either; a list that may not wait (an import) is refused and changes
// nothing. What the load of a readable list would drop or change is found by
// walking every stored conversation beside its normalised form, its own
// values and each message: after start-up, between the page's other tasks
// (`prepareSaves`), and by the first save at the latest.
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
import {
  conversationValuesDrop,
  messagesDrop,
  normalizeConversationList,
  normalizeFolderSourceList,
} from './normalize.js';
import { runInSlices } from './slices.js';
import { createStoredListWriter } from './stored_list.js';

export const SAVE_CONVERSATIONS_FAILED = 'Errore di salvataggio locale';
export const SAVE_SOURCES_FAILED = 'Errore salvataggio conoscenza';
export const CORRUPT_HISTORY_REPLACED = 'Cronologia illeggibile sostituita: non è stato possibile conservarne una copia';
export const HISTORY_FULL =
  'Cronologia piena: le nuove conversazioni non vengono salvate. Esporta la cronologia ed elimina quelle vecchie per fare spazio.';

function defaultStorage() {
  return globalThis.localStorage;
}

function isDemoSource(source) {
  return DEMO_FOLDER_SOURCES.some((demo) => demo.id === source.id && demo.path === source.path);
}

/** True for the failure of a write the storage refused for lack of room. */
export function isQuotaError(error) {
  return error?.name === 'QuotaExceededError' || error?.code === 22;
}

/**
 * Builds the stores over a storage object. `storage` answers the Storage to
 * use (read afresh at every call, since merely touching localStorage can throw
 * where storage is disabled), `notify` shows a toast, `log` is the console,
 * `keepAside` saves an unreadable history's text as a file and answers
 * whether it did, `listWriter` makes the conversation list's stored text.
 */
export function createStores({
  storage = defaultStorage,
  notify = () => {},
  log = console,
  keepAside = async () => false,
  listWriter = createStoredListWriter(),
} = {}) {
  const read = (key) => storage().getItem(key);
  const write = (key, value) => storage().setItem(key, value);
  const remove = (key) => storage().removeItem(key);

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

  // The stored value waiting to be kept as a copy before the first save
  // replaces it: { raw } with the text, or null in `raw` when the read itself
  // failed and the value must be read again. Null when there is none.
  let unreadable = null;
  // The walk over the loaded list that finds what its load dropped or
  // changed, while it is not over: { raw, parsed, loaded, next }, `loaded`
  // being the normalised list as loaded (the page's own list changes). A
  // record already in the normalised form is loaded as it is, so `parsed`
  // and `loaded` share it; it holds nothing to lose, and a message that
  // loses anything is always a copy.
  let loadCheck = null;

  // Walks the loaded list on from where it stopped until `deadline`;
  // answers whether the walk is over. A loss makes the stored value one to
  // keep as a copy.
  function checkLoad(deadline) {
    const check = loadCheck;
    if (!check) return true;
    while (check.next < check.parsed.length) {
      if (performance.now() >= deadline) return false;
      const at = check.next;
      check.next += 1;
      const item = check.parsed[at];
      if (item !== check.loaded[at] && messagesDrop(item, check.loaded[at])) {
        unreadable = { raw: check.raw };
        break;
      }
    }
    loadCheck = null;
    return true;
  }
  // The text of the newest list when the storage had no room for it; null
  // when the stored list is the newest.
  let waitingText = null;
  let toldFull = false;
  // The running write-out of the kept copy as a file, or null.
  let copyOut = null;

  function tellFull() {
    // While a kept copy is being written out its removal may make room.
    if (toldFull || copyOut || rawFile) return;
    toldFull = true;
    notify(HISTORY_FULL);
  }

  async function keptAsFile(text) {
    try {
      return Boolean(await keepAside(text));
    } catch (error) {
      log.error('Errore copia cronologia illeggibile:', error);
      return false;
    }
  }

  // Takes a copy whose file was saved out of storage: all of it, or the
  // part it starts with when more was appended meanwhile. Answers whether
  // anything is left.
  function dropSavedCopy(saved) {
    const now = readOrNull(CONVERSATIONS_CORRUPT_KEY);
    try {
      if (now === saved) {
        remove(CONVERSATIONS_CORRUPT_KEY);
        return false;
      }
      if (now?.startsWith(`${saved}\n`)) {
        write(CONVERSATIONS_CORRUPT_KEY, now.slice(saved.length + 1));
        return true;
      }
    } catch (error) {
      log.error('Errore copia cronologia illeggibile:', error);
    }
    return false;
  }

  // Answers whether any of the copy left the storage.
  async function writeOutCopy() {
    let removed = false;
    for (;;) {
      const text = readOrNull(CONVERSATIONS_CORRUPT_KEY);
      if (!text || !(await keptAsFile(text))) return removed;
      removed = true;
      if (!dropSavedCopy(text)) return removed;
    }
  }

  function startCopyOut() {
    copyOut ??= writeOutCopy().then((removed) => {
      copyOut = null;
      // The room the copy leaves goes to the list waiting for it.
      if (removed && waitingText !== null) writeList(waitingText, { ifFits: false });
      else if (waitingText !== null) tellFull();
    });
    return copyOut;
  }

  // An unreadable value whose copy the storage cannot hold beside the newest
  // list goes to a file of its own, beside the saves; the list waits in
  // memory for the outcome, the value staying in place meanwhile. Only when
  // no file could be saved either is the value replaced, and the user told
  // so once.
  let rawFile = null;
  function keepRawAsFile(raw) {
    rawFile ??= keptAsFile(raw).then((kept) => {
      rawFile = null;
      unreadable = null;
      if (!kept) notify(CORRUPT_HISTORY_REPLACED);
      if (waitingText !== null) writeList(waitingText, { ifFits: false });
    });
  }

  // Stores `text` in place of the unreadable value, appending the value to
  // the kept copy first (a value the copy already ends with is not kept
  // twice). Answers true once `text` is stored; false when the storage has
  // no room for the copy and `text` together, the value then standing in
  // the main key as before. A failure of another kind throws, and so does a
  // read that fails again: nothing may replace the value yet.
  //
  // When the copy fits only with the main key emptied, the value is held by
  // the copy alone until `text` is written; a `text` that cannot be written
  // then puts the value back, so no refused or failed save leaves the key
  // empty while the page holds a list.
  function replaceUnreadable(text) {
    const raw = unreadable.raw ?? read(CONVERSATIONS_KEY);
    unreadable = { raw };
    if (raw === null || raw === '') {
      unreadable = null;
      write(CONVERSATIONS_KEY, text);
      return true;
    }
    const earlier = read(CONVERSATIONS_CORRUPT_KEY);
    const copied = earlier === raw || Boolean(earlier?.endsWith(`\n${raw}`));
    const copy = earlier ? `${earlier}\n${raw}` : raw;
    if (copied || writeQuietly(CONVERSATIONS_CORRUPT_KEY, copy)) {
      unreadable = null;
      startCopyOut();
      write(CONVERSATIONS_KEY, text);
      return true;
    }
    // The value being copied is the main key's own: it gives way, so a
    // value that fits alone is never lost for want of room.
    remove(CONVERSATIONS_KEY);
    if (!writeQuietly(CONVERSATIONS_CORRUPT_KEY, copy)) {
      write(CONVERSATIONS_KEY, raw);
      return false;
    }
    try {
      write(CONVERSATIONS_KEY, text);
    } catch (error) {
      putBack(raw, earlier, copy);
      if (unreadable && isQuotaError(error)) return false;
      throw error;
    }
    unreadable = null;
    startCopyOut();
    return true;
  }

  // Takes the copy just made back and puts the unreadable value in the main
  // key again. Should the storage refuse even that, the value stays in the
  // copy, written out as a file as any copy is.
  function putBack(raw, earlier, copy) {
    try {
      if (earlier) write(CONVERSATIONS_CORRUPT_KEY, earlier);
      else remove(CONVERSATIONS_CORRUPT_KEY);
      write(CONVERSATIONS_KEY, raw);
    } catch (error) {
      log.error('Errore copia cronologia illeggibile:', error);
      writeQuietly(CONVERSATIONS_CORRUPT_KEY, copy);
      unreadable = null;
      startCopyOut();
    }
  }

  // Writes a list's stored text: true when written or waiting for room,
  // false when refused (and told), or when it does not fit and `ifFits`.
  function writeList(text, { ifFits }) {
    try {
      if (!unreadable) write(CONVERSATIONS_KEY, text);
      else if (!replaceUnreadable(text)) {
        // No room for the list beside the unreadable value's copy: the value
        // stays in place. A list that is to wait sends the value to a file of
        // its own first; a list that is refused changes nothing.
        if (ifFits) return false;
        keepRawAsFile(unreadable.raw);
        waitingText = text;
        return true;
      }
    } catch (error) {
      log.error('Errore salvataggio conversazioni:', error);
      if (!isQuotaError(error)) {
        notify(SAVE_CONVERSATIONS_FAILED);
        return false;
      }
      if (ifFits) return false;
      waitingText = text;
      tellFull();
      return true;
    }
    waitingText = null;
    toldFull = false;
    return true;
  }

  function saveNow(conversations, { ifFits = false } = {}) {
    // Nothing replaces the stored value before it is known whether its load lost anything.
    checkLoad(Infinity);
    let text;
    try {
      text = listWriter.textOf(conversations);
    } catch (error) {
      log.error('Errore salvataggio conversazioni:', error);
      notify(SAVE_CONVERSATIONS_FAILED);
      return false;
    }
    return writeList(text, { ifFits });
  }

  const conversationStore = {
    async list() {
      loadCheck = null;
      let raw;
      try {
        raw = read(CONVERSATIONS_KEY);
      } catch (error) {
        log.error('Errore lettura conversazioni:', error);
        unreadable = { raw: null };
        return [];
      }
      if (raw === null || raw === '') return [];
      let parsed;
      try {
        parsed = JSON.parse(raw);
      } catch (error) {
        log.error('Errore lettura conversazioni:', error);
        unreadable = { raw };
        return [];
      }
      if (!Array.isArray(parsed)) {
        unreadable = { raw };
        return [];
      }
      const conversations = normalizeConversationList(parsed);
      // A conversation's own values are compared now, before the page can
      // change them (a question sent changes its time and preview where it
      // stands); its messages, most of the work, later (`checkLoad`).
      if (parsed.some((item, at) => conversationValuesDrop(item, conversations[at]))) {
        unreadable = { raw };
        return conversations;
      }
      loadCheck = { raw, parsed, loaded: [...conversations], next: 0 };
      return conversations;
    },

    /**
     * Writes the whole list. Answers true when it is stored, or kept in
     * memory until the storage has room (the user is told once); false
     * after a reported failure. With `ifFits` a list without room is not
     * kept: the answer is false and the stored list stays the newest.
     */
    async save(conversations, options) {
      return saveNow(conversations, options);
    },

    /** `save` within the calling task: for the moment the page goes away. */
    saveNow,

    /**
     * Readies the first save between the page's other tasks (after
     * start-up): finds what the load dropped or changed, then makes the
     * stored text of each conversation; answers when done.
     */
    async prepareSaves(conversations) {
      await runInSlices(checkLoad);
      await listWriter.prepare(conversations);
    },

    /** Writes out a copy kept under the copy key as a file (start-up); answers when done. */
    writeOutKeptCopy() {
      return startCopyOut();
    },

    /** True when a copy of an unreadable history is still kept in storage. */
    hasKeptCopy() {
      return Boolean(readOrNull(CONVERSATIONS_CORRUPT_KEY));
    },

    /** True while the newest list waits for room in the storage. */
    isWaitingForRoom() {
      return waitingText !== null;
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
