// Fixed values of the page: storage keys, limits, layout widths, identity and
// the built-in model catalogue. Nothing here touches the DOM.

export const CONVERSATIONS_KEY = 'pexa-chat-conversations-v1';
export const FOLDER_SOURCES_KEY = 'pexa-chat-orlume-v1';
export const THEME_KEY = 'pexa-chat-theme';
export const FAVORITES_KEY = 'pexa-chat-favorite-tools-v1';
export const SELECTED_MODEL_KEY = 'pexa-chat-selected-model-v1';

// An unreadable conversations value whose file copy could not be saved is
// kept under this key instead, when it fits, before the first save replaces it.
export const CONVERSATIONS_CORRUPT_KEY = `${CONVERSATIONS_KEY}.corrupt`;

export const HISTORY_LIMIT = 4;
export const DRAWER_WIDTH = 768;
export const OVERLAY_WIDTH = 1180;

export const APP_LABEL = 'Chat locale — Vantor';
export const APP_VERSION = '0.9.9-beta.1';
export const APP_CHANNEL = 'BETA';

export const DEFAULT_FAVORITES = Object.freeze(['@Archivio_Locale', '/confronta', '#tabella']);

export const MANAGED_MODEL_ID = 'qwen3-4b-instruct-2507';

export const MODEL_CATALOGUE = Object.freeze([
  Object.freeze({
    id: 'qwen3-4b-instruct-2507',
    name: 'Qwen3 4B Instruct 2507',
    meta: 'GGUF Q4_K_M · ~2.5 GB · M1 8 GB+',
    osHint: 'all',
    badge: 'CONSIGLIATO M1',
  }),
  Object.freeze({
    id: 'qwen2.5-7b-instruct',
    name: 'Qwen2.5 7B Instruct',
    meta: 'GGUF Q4_K_M · ~4.7 GB · M1 16 GB+',
    osHint: 'all',
    badge: 'PIÙ QUALITÀ',
  }),
]);

/** The catalogue entry shown before anything else is known. */
export function defaultCatalogModel() {
  return MODEL_CATALOGUE.find((model) => model.id === MANAGED_MODEL_ID) ?? MODEL_CATALOGUE[0];
}

// Demo sources shipped by early builds; removed from storage on load. Both the
// id and the path must match, so a real source that reuses an id survives.
export const DEMO_FOLDER_SOURCES = Object.freeze([
  Object.freeze({ id: 'k-1', path: '/Archivio/Contratti/Fornitori' }),
  Object.freeze({ id: 'k-2', path: '/Archivio/Policy' }),
]);
