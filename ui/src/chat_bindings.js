// The conversation road's controls: the history list and its actions, the
// composer with its suggestions and tools, the send button. Bound once by
// start-up after the stored state is loaded.
import { controls } from './controls.js';
import { ARCHIVE_ID } from './core/directives.js';
import { closeDialog } from './dom.js';
import { isRequestActive } from './request_state.js';
import { onWindowClosing } from './bridge.js';
import { keepAnswerOnClose, sendMessage, stopRequest } from './send.js';
import { renderConversation } from './renderers/conversation_view.js';
import { clearHistory, listedConversations, newConversation, renderHistory } from './renderers/history.js';
import { appState } from './state/app_state.js';
import { countText, sayWhenTypingPauses } from './action_status.js';
import {
  appendTool,
  appendTrigger,
  closeAutocomplete,
  handleAutocompleteKey,
  updateAutocomplete,
} from './composer/autocomplete.js';
import { renderQuickTools } from './composer/quick_tools.js';
import { closeToolLibrary, isToolLibraryOpen, onLibraryClick, openToolLibrary, renderToolLibrary } from './modals/tool_library.js';
import { onRefreshTools } from './renderers/side_panels.js';

// The quick tools and an open tool library list the folder sources' tokens,
// so they are drawn again whenever the source lists are.
onRefreshTools(() => {
  renderQuickTools();
  if (isToolLibraryOpen()) renderToolLibrary();
});

/**
 * Renders the history and the conversation from `appState` (start-up, after
 * the active conversation is chosen); the quick tools follow the source lists.
 * A long history gets its first items now and the rest right after.
 */
export function renderChatViews() {
  renderHistory({ firstPart: true });
  renderConversation();
  closeAutocomplete();
}

// The list a search draws is not a live region: how many conversations it
// found is said once typing pauses.
function searchResultText() {
  const count = listedConversations(appState.conversations, controls.historySearch.value).length;
  if (count === 0) return 'Nessuna conversazione trovata.';
  return countText(count, 'conversazione trovata', 'conversazioni trovate');
}

function onSearchInput() {
  renderHistory();
  sayWhenTypingPauses('search', searchResultText);
}

function onSendClick() {
  if (isRequestActive()) {
    stopRequest();
    return;
  }
  sendMessage();
}

function onComposerKeydown(event) {
  if (handleAutocompleteKey(event)) return;
  if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
  event.preventDefault();
  sendMessage();
}

function onDocumentClick(event) {
  const frame = controls.autocompletePopup?.parentElement;
  if (frame && !frame.contains(event.target)) closeAutocomplete();
}

/** Binds the conversation road's controls, once. */
export function bindChatControls() {
  controls.newChat.addEventListener('click', () => newConversation());
  controls.historySearch.addEventListener('input', onSearchInput);
  controls.send.addEventListener('click', onSendClick);
  controls.composer.addEventListener('input', () => updateAutocomplete());
  controls.composer.addEventListener('keydown', onComposerKeydown);
  controls.cmd.addEventListener('click', () => appendTrigger('/'));
  controls.attach.addEventListener('click', () => appendTrigger('@'));
  controls.activeSpaceBtn.addEventListener('click', () => appendTool(ARCHIVE_ID));
  document.addEventListener('click', onDocumentClick);
  controls.clearAll.addEventListener('click', () => clearHistory());
  controls.modalClearAll.addEventListener('click', async () => {
    await clearHistory();
    closeDialog(controls.settingsModal);
  });
  // An answer still coming when the window closes is kept as far as it
  // came. The shell says when its window closes; a page that goes any other
  // way still hides first.
  onWindowClosing(keepAnswerOnClose).catch((error) => console.error('Errore ascolto chiusura finestra:', error));
  window.addEventListener('pagehide', keepAnswerOnClose);
  controls.openLibraryBtn.addEventListener('click', () => openToolLibrary());
  controls.closeLibraryBtn.addEventListener('click', () => closeToolLibrary());
  controls.cmdLibraryModal.addEventListener('click', onLibraryClick);
  controls.cmdLibraryModal.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      closeToolLibrary();
    }
  });
}
