// Start-up of the page and the binding of its controls.
//
// Start-up runs once: the stored data is loaded into `appState`, the theme and
// the header are set, the panels are reset, and only then are the controls
// bound, so no control reacts before the state it acts on exists. Every step
// is awaited in order; the stores answer defaults on unreadable storage, so
// start-up completes without a model server, without sources and outside the
// desktop shell.
import { appState } from './state/app_state.js';
import { APP_CHANNEL, APP_VERSION, HISTORY_LIMIT } from './state/constants.js';
import { conversationStore, folderSourceStore, preferencesStore } from './state/persistence.js';
import { captureControls, controls } from './controls.js';
import { autoResize, closeDialog, isFallbackDialogOpen, openDialog, setToastElement, showToast } from './dom.js';
import { toggleHeaderFlag } from './core/directives.js';
import { chooseTheme, cycleTheme, initTheme } from './theme.js';
import { isRequestActive, renderStatus } from './request_state.js';
import { getOS, isNative, loadHttpBinding, loadShellBindings, takePageEnd } from './bridge.js';
import { takeBackAfterPageEnd } from './page_end.js';
import { loadRenderLibraries } from './render_libs.js';
import { recordRuntimeError } from './diagnostics.js';
import { copyDiagnosticsText, refreshDiagnosticsText, showDiagnostics } from './modals/diagnostics_dialog.js';
import { activateManagedRuntime } from './managed_activation.js';
import { mountModelManager } from './renderers/model_manager.js';
import { bindModelMenu } from './renderers/model_menu_keys.js';
import { bindChatControls, renderChatViews } from './chat_bindings.js';
import { bindHistoryTransfer } from './history_bindings.js';
import { renderHistory } from './renderers/history.js';
import { renderConversation } from './renderers/conversation_view.js';
import { warmAnswerConverter } from './renderers/markdown.js';
import { redrawCitedConversation } from './renderers/cited_redraw.js';
import {
  chooseCatalogModel,
  closeModelMenu,
  probeRuntime,
  renderModelMenu,
  setRuntimeErrorRecorder,
  updateHeaderModel,
} from './runtime_probe.js';
import {
  addFolderSource,
  discardPendingPick,
  pickSourceFolder,
  reindexActiveSources,
  syncFolderGrants,
} from './folder_sources.js';
import { renderFolderDialogList, renderSourceLists } from './renderers/folder_lists.js';
import {
  closeDocument,
  closeDrawer,
  closeOverlayOnEscape,
  onLayoutResize,
  openDocument,
  toggleDrawer,
  toggleInspector,
} from './renderers/side_panels.js';

// The focus goes to the dialog's first control, at its top: the title and
// description stay in view until the user moves down.
export function openSettings() {
  openDialog(controls.settingsModal);
}

export function closeSettingsDialog() {
  closeDialog(controls.settingsModal);
}

export function openFolderDialog() {
  renderFolderDialogList();
  openDialog(controls.orlumeModal, controls.folderName);
}

export function closeFolderDialog() {
  closeDialog(controls.orlumeModal);
}

/** The header line under the brand: version, channel and OS family. */
export function systemMetaText(os) {
  return `${APP_VERSION} ${APP_CHANNEL} · Local-first · ${String(os).toUpperCase()}`;
}

function resetContextPanel() {
  controls.contextMessageLimit.textContent = String(HISTORY_LIMIT);
  controls.contextMessageCount.textContent = '0';
  controls.contextPolicy.textContent = 'STANDARD';
  controls.strictBtn.setAttribute('aria-pressed', 'false');
  controls.sourceBtn.setAttribute('aria-pressed', 'false');
  controls.inspectorToggle.setAttribute('aria-expanded', 'false');
  controls.composer.setAttribute('aria-expanded', 'false');
}

/** The conversation updated last, or null. */
export function latestConversation(conversations) {
  let latest = null;
  for (const conversation of conversations) {
    if (!latest || conversation.updatedAt > latest.updatedAt) latest = conversation;
  }
  return latest;
}

// The answer comes through the native bridge; a lost answer must not keep
// start-up from binding the controls.
const OS_DETECTION_LIMIT_MS = 2000;

// The shell keeps the picked folders of the stored sources only: a pick left
// behind when the window closed with the folder dialog open goes. It is done
// before anything of the page can pick or read. An unreadable stored list
// leaves the grants alone, as it leaves the stored value; a lost answer must
// not keep start-up from going on.
const GRANT_SYNC_LIMIT_MS = 2000;

async function narrowFolderGrants() {
  if (folderSourceStore.lastLoadUnreadable()) return;
  let timer;
  try {
    const limit = new Promise((resolve) => {
      timer = setTimeout(resolve, GRANT_SYNC_LIMIT_MS);
    });
    await Promise.race([syncFolderGrants(), limit]);
  } finally {
    clearTimeout(timer);
  }
}

async function detectOS() {
  let timer;
  try {
    const limit = new Promise((resolve) => {
      timer = setTimeout(() => resolve('unknown'), OS_DETECTION_LIMIT_MS);
    });
    return await Promise.race([getOS(), limit]);
  } catch (error) {
    console.error('Errore rilevamento sistema operativo:', error);
    return 'unknown';
  } finally {
    clearTimeout(timer);
  }
}

function onDialogBackdrop(dialog, close) {
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) close();
  });
}

function onEscape(event) {
  if (event.key !== 'Escape') return;
  if (isFallbackDialogOpen(controls.settingsModal)) {
    closeSettingsDialog();
    return;
  }
  if (isFallbackDialogOpen(controls.orlumeModal)) {
    closeFolderDialog();
    return;
  }
  closeOverlayOnEscape();
}

function onHeaderToggle(button, key) {
  const { value, toast } = toggleHeaderFlag(appState, key);
  button.classList.toggle('enabled', value);
  button.setAttribute('aria-pressed', value ? 'true' : 'false');
  showToast(toast);
}

// A suggested prompt only fills the composer; the user decides to send it.
// An answer's HTML may carry the same class and data attribute (the
// sanitiser keeps both), so only the empty state's own buttons count.
function onConversationClick(event) {
  const suggestion = event.target.closest?.('.suggestion[data-prompt]');
  if (!suggestion || !controls.conversation.contains(suggestion)) return;
  if (suggestion.closest('.text-content')) return;
  controls.composer.value = suggestion.dataset.prompt;
  controls.composer.focus();
  autoResize(controls.composer);
}

function onDocumentClick(event) {
  const picker = controls.modelTrigger.parentElement;
  if (!picker.contains(event.target)) closeModelMenu();
}

// An import changes the history and may change the active conversation.
function renderAfterImport() {
  renderHistory();
  renderConversation();
}

/** Binds every control whose action exists, once, in a fixed order. */
export function bindUi() {
  controls.composer.addEventListener('input', () => autoResize(controls.composer));
  controls.conversation.addEventListener('click', onConversationClick);
  controls.strictBtn.addEventListener('click', () => onHeaderToggle(controls.strictBtn, 'strictMode'));
  controls.sourceBtn.addEventListener('click', () => onHeaderToggle(controls.sourceBtn, 'sourceMode'));
  mountModelManager({ activateManagedRuntime, isRequestActive });
  bindModelMenu();
  document.addEventListener('click', onDocumentClick);
  controls.themeBtn.addEventListener('click', () => cycleTheme());
  for (const option of controls.themeOptions) {
    option.addEventListener('click', () => chooseTheme(option.dataset.theme));
  }
  bindHistoryTransfer(controls, { render: renderAfterImport, closeSettings: closeSettingsDialog });
  controls.settingsBtn.addEventListener('click', () => {
    openSettings();
    showDiagnostics();
  });
  controls.refreshDiagnostics.addEventListener('click', () => refreshDiagnosticsText());
  controls.copyDiagnostics.addEventListener('click', () => copyDiagnosticsText());
  controls.closeSettings.addEventListener('click', () => closeSettingsDialog());
  onDialogBackdrop(controls.settingsModal, closeSettingsDialog);
  controls.settingsModal.addEventListener('close', () => controls.settingsBtn.focus());
  controls.addOrlumeBtn.addEventListener('click', () => openFolderDialog());
  controls.chooseOrlumeFolder.addEventListener('click', () => pickSourceFolder());
  controls.confirmOrlume.addEventListener('click', () => addFolderSource());
  controls.cancelOrlume.addEventListener('click', () => closeFolderDialog());
  onDialogBackdrop(controls.orlumeModal, closeFolderDialog);
  controls.orlumeModal.addEventListener('close', () => {
    controls.addOrlumeBtn.focus();
    discardPendingPick();
  });
  controls.inspectorToggle.addEventListener('click', () => toggleInspector());
  controls.sourceLink.addEventListener('click', () => {
    if (appState.lastSourceRef) openDocument(appState.lastSourceRef);
  });
  controls.closeDocBtn.addEventListener('click', () => closeDocument());
  controls.menuToggle.addEventListener('click', (event) => {
    event.stopPropagation();
    toggleDrawer();
  });
  controls.sidebarBackdrop.addEventListener('click', () => closeDrawer());
  document.addEventListener('keydown', onEscape);
  window.addEventListener('resize', onLayoutResize);
  bindChatControls();
}

// Start-up needs the shell bindings (the OS family), the HTTP binding (the
// runtime probe) and the rendering libraries (the conversation view). Their
// modules are fetched together from the first line on, while the stored state
// is read; each step still awaits them in its own place and order, and a
// failed load reaches the step that needs it as before.
function prefetchStartModules() {
  loadRenderLibraries();
  if (!isNative()) return;
  loadShellBindings().catch(() => {});
  loadHttpBinding().catch(() => {});
}

// Marks read by the start-up benchmark, which prints the time between them.
function markStartStep(name) {
  performance.mark?.(`vantor-${name}`);
}

// Drawing stored data can fail on a value nothing foresaw. Such a failure is
// logged and start-up goes on, so the controls are still bound and the user
// can still open, export or clear what is stored.
function drawAtStart(what, draw) {
  try {
    draw();
  } catch (error) {
    console.error(`Errore disegno ${what}:`, error);
  }
}

/** Runs the page's start-up; answers the list of control ids missing from the markup. */
export async function startApp() {
  const missing = captureControls(document);
  if (missing.length > 0) throw new Error(`Elementi della pagina mancanti: ${missing.join(', ')}`);
  setToastElement(controls.toast);
  prefetchStartModules();
  // Asked while the stored state is read: whether this page follows an end
  // of the last one's process, and the answer that one was streaming.
  const leftByLastPage = takePageEnd();
  leftByLastPage.catch(() => {});

  appState.conversations = await conversationStore.list();
  const pageEndNotice = await takeBackAfterPageEnd(appState.conversations, {
    take: () => leftByLastPage,
    save: (conversations) => conversationStore.save(conversations),
  });
  appState.orlume = await folderSourceStore.list();
  appState.favoriteToolIds = await preferencesStore.getFavorites();
  await initTheme();
  markStartStep('stored-state');
  await narrowFolderGrants();

  appState.currentOS = await detectOS();
  controls.systemMeta.textContent = systemMetaText(appState.currentOS);
  appState.activeModel = await chooseCatalogModel();
  updateHeaderModel();
  renderModelMenu();
  markStartStep('header');

  setRuntimeErrorRecorder(recordRuntimeError);
  // Ends within the probe's time limits when no model server answers; an
  // unreachable server is a status, not a failure. Anything else that goes
  // wrong here must not leave the page without its controls.
  try {
    await probeRuntime();
  } catch (error) {
    console.error('Errore rilevamento runtime:', error);
  }
  markStartStep('probe');

  // Stored sources are written back in their repaired form; nothing waits on
  // it. An unreadable stored value is left alone rather than replaced by an
  // empty list.
  if (!folderSourceStore.lastLoadUnreadable()) folderSourceStore.save(appState.orlume);

  resetContextPanel();
  drawAtStart('Orlume', renderSourceLists);
  appState.activeId = latestConversation(appState.conversations)?.id ?? null;
  await loadRenderLibraries();
  drawAtStart('conversazioni', renderChatViews);
  // The conversion worker loads off the page's thread while the user reads
  // and types, so the first answer does not wait for it.
  warmAnswerConverter();
  markStartStep('views');

  // Silent and not awaited: each source records its own outcome; the
  // conversation on screen then gets the links to the documents found.
  reindexActiveSources().then(redrawCitedConversation);

  closeDrawer();
  renderStatus();
  bindUi();
  // Said once the page answers again, so the user reads it over a page that works.
  if (pageEndNotice) showToast(pageEndNotice);
  // A copy of an unreadable history that an earlier run could not save as a
  // file is written out now, beside everything else; its toast says where.
  conversationStore.writeOutKeptCopy();
  // Read by the start-up benchmark: from the first script to this point.
  performance.mark?.('vantor-interactive');
  // Once the page answers, the stored text of every conversation is made
  // between its other tasks, so the first save costs no more than any later
  // one. The mark is read by the save benchmark.
  conversationStore.prepareSaves(appState.conversations).then(() => markStartStep('saves-prepared'));
  return missing;
}
