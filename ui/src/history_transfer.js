// Export of conversations to a JSON file and import of such files back into
// the history. The pure parts (file names, the export object, picking the
// conversations out of a parsed file, merging them into the history) are
// exported on their own; `createHistoryTransfer` binds them to the page's
// state, store, download and toast.
import { APP_LABEL } from './state/constants.js';
import { normalizeConversation } from './state/normalize.js';
import { errorText, isRecord, newId } from './helpers.js';

export const EXPORT_VERSION = 2;
const TITLE_CUT = 40;

// A history export is a few megabytes at most (the page's storage holds no
// more); a larger file is refused before it is read, so a wrong pick cannot
// stall the page reading it.
export const MAX_IMPORT_BYTES = 32 * 1024 * 1024;

export const TEXTS = Object.freeze({
  nothingToExport: 'Nessuna conversazione da esportare',
  conversationExported: 'Conversazione esportata',
  emptyHistory: 'Cronologia vuota',
  historyExported: 'Cronologia esportata',
  readFailed: 'Errore lettura file',
  invalidFile: 'File non valido',
  tooLarge: 'File troppo grande per l\'importazione (massimo 32 MB)',
  unrecognised: 'Formato non riconosciuto',
  didNotFit: 'Importazione annullata: le conversazioni non entrano nella memoria locale',
});

/** The toast after an import: the count and the fixed tail. */
export function importedText(count) {
  return `${count} conversazione/i importata/e`;
}

/** The title with every run of characters other than ASCII letters, digits, "_" and "-" as one "_", cut to 40. */
export function foldTitle(title) {
  const text = typeof title === 'string' && title !== '' ? title : 'chat';
  return text.replace(/[^A-Za-z0-9_-]+/g, '_').slice(0, TITLE_CUT);
}

export function conversationFileName(conversation, now) {
  return `chat-${foldTitle(conversation.title)}-${now}.json`;
}

export function historyFileName(now) {
  return `cronologia-completa-${now}.json`;
}

function exportHeader(now) {
  return { exportedAt: new Date(now).toISOString(), app: APP_LABEL, version: EXPORT_VERSION };
}

export function conversationExport(conversation, now) {
  return { ...exportHeader(now), conversation };
}

export function historyExport(conversations, now) {
  return { ...exportHeader(now), conversations };
}

/**
 * The list of conversations a parsed file holds, by the first rule that
 * applies: `conversations` as a list, a truthy non-empty `conversation`, or
 * the file itself as a list. Anything else throws "Formato non riconosciuto".
 */
export function pickConversations(parsed) {
  if (isRecord(parsed) && Array.isArray(parsed.conversations)) return parsed.conversations;
  if (isRecord(parsed) && parsed.conversation && parsed.conversation !== '') return [parsed.conversation];
  if (Array.isArray(parsed)) return parsed;
  throw new Error(TEXTS.unrecognised);
}

/**
 * Appends the normalised conversations to the history (in place), renewing
 * ids already taken by the history or by an earlier element of the file,
 * then sorts newest first (equal times keep their order). Answers the count.
 */
export function mergeConversations(history, items, makeId = () => newId('chat')) {
  const taken = new Set(history.map((conversation) => conversation.id));
  let count = 0;
  for (const item of items) {
    let conversation = normalizeConversation(item);
    if (!conversation) continue;
    if (taken.has(conversation.id)) {
      // A conversation already in the normalised form is the caller's own
      // record: the one given a new id is a copy of it.
      conversation = { ...conversation, messages: [...conversation.messages] };
      while (taken.has(conversation.id)) conversation.id = makeId();
    }
    taken.add(conversation.id);
    history.push(conversation);
    count += 1;
  }
  history.sort((a, b) => b.updatedAt - a.updatedAt);
  return count;
}

/**
 * The three actions over the page: `state` is `appState`, `store` the
 * conversation store, `download` offers a value as a JSON file and calls its
 * third argument once the file is saved, `toast` shows a text, `render`
 * redraws the history list and the conversation view.
 */
export function createHistoryTransfer({ state, store, download, toast, render = () => {}, now = Date.now, log = console }) {
  function exportConversation() {
    const conversation = state.conversations.find((item) => item.id === state.activeId);
    if (!conversation || conversation.messages.length === 0) {
      toast(TEXTS.nothingToExport);
      return;
    }
    const time = now();
    // Said once the file is saved, not when it is offered: a save that fails
    // says so instead.
    return download(conversationExport(conversation, time), conversationFileName(conversation, time), () =>
      toast(TEXTS.conversationExported),
    );
  }

  function exportHistory() {
    if (state.conversations.length === 0) {
      toast(TEXTS.emptyHistory);
      return;
    }
    const time = now();
    return download(historyExport(state.conversations, time), historyFileName(time), () =>
      toast(TEXTS.historyExported),
    );
  }

  async function importHistory(file) {
    if (!file) return;
    if (typeof file.size === 'number' && file.size > MAX_IMPORT_BYTES) {
      toast(TEXTS.tooLarge);
      return;
    }
    let text;
    try {
      text = await file.text();
    } catch (error) {
      log.error('Errore lettura file:', error);
      toast(TEXTS.readFailed);
      return;
    }
    let items;
    try {
      items = pickConversations(JSON.parse(text));
    } catch (error) {
      log.error('Errore import:', errorText(error));
      toast(TEXTS.invalidFile);
      return;
    }
    // Merged into a copy and announced only once saved: a history that does
    // not fit the page's storage leaves the history, stored and shown, as it
    // was, instead of showing conversations the next start would not find.
    const merged = [...state.conversations];
    const count = mergeConversations(merged, items);
    if (!(await store.save(merged, { ifFits: true }))) {
      toast(TEXTS.didNotFit);
      return;
    }
    state.conversations = merged;
    if (state.activeId === null && state.conversations.length > 0) state.activeId = state.conversations[0].id;
    render();
    toast(importedText(count));
  }

  return { exportConversation, exportHistory, importHistory };
}
