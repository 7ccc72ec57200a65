// The page's one in-memory state. Conversations, folder sources and
// favourites are loaded at start-up; everything else starts empty at every
// page load and lives in memory only.
import { defaultCatalogModel } from './constants.js';

/** The request record while no chat request runs; keeps the last request's error text. */
export function idleRequest(lastError = null) {
  return {
    phase: 'idle',
    requestId: null,
    conversationId: null,
    controller: null,
    startedAt: null,
    firstTokenAt: null,
    lastError,
  };
}

/** The model server as the page knows it before any probe. */
export function unknownRuntime() {
  return { mode: 'unknown', status: 'unknown', endpoint: '', model: null };
}

export function createAppState() {
  return {
    conversations: [],
    orlume: [],
    favoriteToolIds: new Set(),
    activeId: null,
    strictMode: false,
    sourceMode: false,
    currentOS: 'unknown',
    activeModel: defaultCatalogModel(),
    request: idleRequest(),
    runtime: unknownRuntime(),
    activeAcIndex: -1,
    currentAcItems: [],
    currentAcMatch: null,
    lastSourceRef: null,
  };
}

export const appState = createAppState();
