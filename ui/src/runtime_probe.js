// What the page believes about the model server, and which model the header
// shows.
//
// `appState.runtime.status` is "unknown" at load and after every endpoint
// switch; each probe sets it to "ready", "loading" or "offline", a failed chat
// request may lower it (`markRuntimeAfterError`), a completed streamed answer
// raises it to "ready". `activeModel` is the catalogue choice until the first
// probe ends, then the served model's runtime entry while the status is
// "ready", and the placeholder of the status otherwise. The probe never fails
// on a server problem; only an abort of its signal makes it fail.
import { appState } from './state/app_state.js';
import { MANAGED_MODEL_ID, MODEL_CATALOGUE } from './state/constants.js';
import { preferencesStore } from './state/persistence.js';
import { controls } from './controls.js';
import { makeElement, showToast } from './dom.js';
import { renderStatus } from './request_state.js';
import { runtimeFacade } from './core/model_client.js';

const PLACEHOLDERS = Object.freeze({
  loading: Object.freeze({ name: 'Modello in caricamento', meta: 'llama-server · caricamento', badge: 'LOADING' }),
  offline: Object.freeze({ name: 'Runtime non disponibile', meta: 'llama-server · offline', badge: 'OFFLINE' }),
});

// Codes of a failed chat request that say the server is loading or gone.
const STATUS_AFTER_ERROR = Object.freeze({
  RUNTIME_LOADING: 'loading',
  RUNTIME_OFFLINE: 'offline',
  RUNTIME_TIMEOUT: 'offline',
  MODEL_UNAVAILABLE: 'offline',
});

// Diagnostics keep the probe's failures; the diagnostics module installs its
// recorder here, so the probe does not depend on it.
let recordRuntimeError = () => {};

/** Installs the function that records a runtime failure for the diagnostics. */
export function setRuntimeErrorRecorder(recorder) {
  recordRuntimeError = typeof recorder === 'function' ? recorder : () => {};
}

/** The header entry shown while the server is not ready ("loading" or "offline"). */
export function placeholderModel(status) {
  const look = PLACEHOLDERS[status] ?? PLACEHOLDERS.offline;
  const key = PLACEHOLDERS[status] ? status : 'offline';
  return { id: `runtime-${key}`, name: look.name, meta: look.meta, osHint: 'all', badge: look.badge, available: false };
}

/** The meta line of a served model: its size in billions of parameters, when known. */
export function runtimeModelMeta(parameterCount) {
  if (typeof parameterCount !== 'number' || !Number.isFinite(parameterCount)) return 'llama.cpp · modello caricato';
  const billions = parameterCount / 1e9;
  return `${billions >= 10 ? billions.toFixed(0) : billions.toFixed(1)}B · llama.cpp`;
}

/** The header entry of the model that the server reports. */
export function runtimeCatalogEntry(model) {
  return {
    id: model.id,
    name: model.name,
    meta: runtimeModelMeta(model.parameterCount),
    osHint: 'all',
    badge: 'RUNTIME',
    available: true,
  };
}

/**
 * The catalogue entry to show before the first probe: the stored choice when
 * it names an entry (nothing is written), else the best entry for this OS,
 * whose id is then stored.
 */
export async function chooseCatalogModel() {
  const storedId = await preferencesStore.getModel();
  const stored = MODEL_CATALOGUE.find((model) => model.id === storedId);
  if (stored) return stored;
  const chosen =
    MODEL_CATALOGUE.find((model) => model.osHint === appState.currentOS) ??
    MODEL_CATALOGUE.find((model) => model.id === MANAGED_MODEL_ID) ??
    MODEL_CATALOGUE.find((model) => model.osHint === 'all') ??
    MODEL_CATALOGUE[0];
  await preferencesStore.setModel(chosen.id);
  return chosen;
}

// ---------------------------------------------------------------------------
// Header and model menu

/** The header's model name and meta from the active model. */
export function updateHeaderModel() {
  const model = appState.activeModel;
  if (!model) return;
  if (controls.selectedModel) controls.selectedModel.textContent = model.name;
  if (controls.selectedMeta) controls.selectedMeta.textContent = model.meta;
}

function osRank(model, currentOS) {
  if (model.osHint === currentOS) return 0;
  if (model.osHint === 'all') return 1;
  return 2;
}

/** The menu's entries: the active model alone in mode "llama", else the catalogue by OS fit. */
export function menuModels(state = appState) {
  if (state.runtime.mode === 'llama') return state.activeModel ? [state.activeModel] : [];
  return MODEL_CATALOGUE.map((model, index) => ({ model, index, rank: osRank(model, state.currentOS) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((entry) => entry.model);
}

export function closeModelMenu() {
  controls.modelMenu?.classList.remove('open');
  controls.modelTrigger?.setAttribute('aria-expanded', 'false');
}

function modelOption(model, selected) {
  const button = makeElement('button', selected ? 'model-option selected' : 'model-option', undefined, 'button');
  // Reached with the arrow keys inside the open menu, never with Tab.
  button.tabIndex = -1;
  button.dataset.modelId = model.id;
  button.setAttribute('role', 'menuitemradio');
  button.setAttribute('aria-checked', selected ? 'true' : 'false');
  if (model.available === false) button.disabled = true;
  button.append(makeElement('span', 'model-radio', selected ? '●' : '○'));
  const block = makeElement('span', 'model-option-text');
  const name = makeElement('strong', undefined, model.name);
  if (model.badge) name.append(makeElement('span', 'recommended', model.badge));
  block.append(name, makeElement('small', undefined, model.meta));
  button.append(block);
  button.addEventListener('click', () => chooseModel(model));
  return button;
}

/** Rebuilds the menu's options, before its separator. */
export function renderModelMenu() {
  const menu = controls.modelMenu;
  if (!menu) return;
  const focusedId = menu.contains(document.activeElement) ? document.activeElement.dataset.modelId : undefined;
  for (const option of menu.querySelectorAll('.model-option')) option.remove();
  const separator = menu.querySelector('.menu-separator');
  const activeId = appState.activeModel?.id;
  for (const model of menuModels()) menu.insertBefore(modelOption(model, model.id === activeId), separator);
  // An option that held the focus while the menu is drawn again hands it to its new self.
  if (focusedId === undefined) return;
  const again = Array.from(menu.querySelectorAll('.model-option')).find((option) => option.dataset.modelId === focusedId);
  again?.focus();
}

/** Makes a model the active one and stores its id; an unavailable one is refused. */
export async function chooseModel(model) {
  if (model.available === false) {
    showToast('Il runtime locale non ha un modello disponibile');
    return;
  }
  appState.activeModel = model;
  await preferencesStore.setModel(model.id);
  updateHeaderModel();
  renderModelMenu();
  const focusInMenu = controls.modelMenu?.contains(document.activeElement);
  closeModelMenu();
  // Chosen from the menu: the focus returns to the menu's button rather than
  // staying on an option now out of view.
  if (focusInMenu) controls.modelTrigger?.focus();
  showToast(`Modello selezionato: ${model.name}`);
}

function renderRuntimeViews() {
  updateHeaderModel();
  renderModelMenu();
  renderStatus();
}

// ---------------------------------------------------------------------------
// The probe

function abortFailure(signal) {
  return signal.reason ?? new DOMException('Richiesta annullata', 'AbortError');
}

/**
 * Asks the server whether it is ready and which model it serves, and updates
 * the runtime state, the header and the status label. Gives { status, model,
 * error }. `recordDiagnostics` (true unless exactly false) keeps failures for
 * the diagnostics; an abort of `signal` makes the probe fail with it.
 */
export async function probeRuntime(options = {}) {
  const record = options?.recordDiagnostics !== false;
  const signal = options?.signal;
  const { runtime } = appState;
  runtime.mode = runtimeFacade.getMode();
  runtime.endpoint = runtimeFacade.getEndpoint();

  if (runtime.mode === 'mock') {
    const model = await runtimeFacade.getModelInfo({ signal });
    runtime.status = 'ready';
    runtime.model = model;
    renderStatus();
    return { status: 'ready', model, error: null };
  }

  const health = await runtimeFacade.health({ signal });
  if (signal?.aborted) throw abortFailure(signal);
  runtime.status = health.status;
  let error = health.error ?? null;
  if (error && record) recordRuntimeError(error);

  if (runtime.status === 'ready') {
    try {
      const model = await runtimeFacade.getModelInfo({ signal });
      if (signal?.aborted) throw abortFailure(signal);
      runtime.model = model;
      appState.activeModel = runtimeCatalogEntry(model);
    } catch (failure) {
      if (signal?.aborted) throw failure;
      console.error('Errore rilevamento modello runtime:', failure);
      if (record) recordRuntimeError(failure);
      error = failure;
      runtime.status = 'offline';
      runtime.model = null;
    }
  } else {
    runtime.model = null;
  }

  if (runtime.status !== 'ready') appState.activeModel = placeholderModel(runtime.status);
  renderRuntimeViews();
  return { status: runtime.status, model: runtime.model, error };
}

/** Lowers the runtime status after a failed chat request whose code says the server is loading or gone. */
export function markRuntimeAfterError(failure) {
  if (runtimeFacade.getMode() !== 'llama') return;
  const code = failure?.code;
  if (typeof code !== 'string' || !Object.hasOwn(STATUS_AFTER_ERROR, code)) return;
  const status = STATUS_AFTER_ERROR[code];
  appState.runtime.status = status;
  appState.runtime.model = null;
  appState.activeModel = placeholderModel(status);
  renderRuntimeViews();
}
