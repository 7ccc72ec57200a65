// The two short texts a conversation shows in the history list: its title,
// made once from the first question, and its preview, refreshed from the
// newest message. Both count UTF-16 code units and never cut a surrogate
// pair in two.
import { safeSlice } from './text_units.js';

export const UNTITLED_SEARCH = 'Nuova ricerca';
export const TITLE_LENGTH = 42;
export const PREVIEW_LENGTH = 100;

// The preview of a conversation whose last answer has no text, by the answer's status.
export const EMPTY_PREVIEWS = Object.freeze({
  cancelled: 'Generazione interrotta',
  error: 'Errore durante la generazione',
  complete: 'Risposta completata',
});

// A directive token ("/", "@" or "#" and one or more ASCII word characters)
// at the start or after white space, with that white space.
const TOKEN_WITH_SPACE = /(^|\s+)[/@#][A-Za-z0-9_]+/g;

/**
 * The title of a conversation from its first question: the question without
 * its tokens (known or not), white space collapsed; "Nuova ricerca" when
 * nothing is left; cut to 42 characters and "…" when longer.
 */
export function conversationTitle(question) {
  const text = String(question ?? '')
    .replace(TOKEN_WITH_SPACE, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  if (text === '') return UNTITLED_SEARCH;
  if (text.length <= TITLE_LENGTH) return text;
  return `${safeSlice(text, 0, TITLE_LENGTH).trim()}…`;
}

/** The preview of a text: white-space runs as one blank, trimmed, at most 100 characters. */
export function previewText(text) {
  return safeSlice(String(text ?? '').replace(/\s+/g, ' ').trim(), 0, PREVIEW_LENGTH);
}
