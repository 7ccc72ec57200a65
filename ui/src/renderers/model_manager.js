// The Model Manager panel inside the header's model menu: installs the one
// managed model with live progress and a cancel, and starts it through the
// managed activation.
//
// Panel state for the page's lifetime: `working` is set while an install or
// a start that the panel began runs (second presses of the main and cancel
// buttons are ignored meanwhile); `installed` is the last refresh's answer
// whether the model file is installed and verified, and decides what the
// main button does, whatever its label says. The panel listens to the
// download progress only between the subscription and the end of an install
// that it began. Once opened it stays visible whenever the menu is open.
import {
  cancelManagedModel,
  getManagedModels,
  installManagedModel,
  isNative,
  onModelDownloadProgress,
} from '../bridge.js';
import { controls } from '../controls.js';
import { makeElement } from '../dom.js';
import { errorText, isFiniteNumber } from '../helpers.js';
import { MANAGED_MODEL_ID } from '../state/constants.js';

const MIB = 1048576;

export const PANEL_TEXTS = Object.freeze({
  DESKTOP_ONLY: "Installazione disponibile soltanto nell'app desktop.",
  CHECKING: 'Verifica del modello locale...',
  INSTALLED: 'Installato e verificato · pronto all\'avvio',
  FILE_INVALID: 'File non valido: è necessaria una nuova installazione.',
  NOT_INSTALLED: 'Modello non installato.',
  CHECK_FAILED: 'Impossibile verificare il modello: ',
  BUSY: 'Attendi la fine della richiesta AI.',
  STARTING: 'Avvio e caricamento del modello...',
  READY: 'Modello pronto · chat collegata.',
  PREPARING: 'Preparazione download...',
  INSTALLED_WHILE_BUSY: 'Modello installato. Termina la richiesta AI e premi Avvia.',
  VERIFIED_STARTING: 'Modello verificato. Avvio e caricamento...',
  CANCELLING: 'Interruzione del download...',
});

/** The status text and bar value of one progress payload, or null when it changes nothing. */
export function progressView(payload) {
  if (!payload || payload.modelId !== MANAGED_MODEL_ID) return null;
  const downloaded = isFiniteNumber(payload.downloadedBytes) ? payload.downloadedBytes : 0;
  const mib = (bytes) => (bytes / MIB).toFixed(1);
  switch (payload.phase) {
    case 'downloading': {
      const total = payload.totalBytes;
      if (isFiniteNumber(total) && total > 0) {
        const percent = Math.min(100, (downloaded * 100) / total);
        return {
          value: percent,
          text: `Download ${percent.toFixed(1)}% · ${mib(downloaded)} / ${mib(total)} MiB`,
        };
      }
      return { value: null, text: `Download: ${mib(downloaded)} MiB` };
    }
    case 'verifying':
      return { value: null, text: 'Verifica integrità SHA-256...' };
    case 'installed':
      return { text: 'Download verificato. Aggiornamento stato...' };
    case 'cancelled':
      return { text: 'Download annullato.' };
    case 'error':
      return { text: 'Errore durante il download.' };
    default:
      return null;
  }
}

function buildPanel() {
  const panel = makeElement('section', 'model-install-panel');
  panel.hidden = true;
  const title = makeElement('strong', undefined, 'Qwen3 4B Instruct 2507');
  const subtitle = makeElement('small', undefined, 'GGUF Q4_K_M · circa 2,5 GB');
  const status = makeElement('p', 'model-install-status', 'Verifica installazione...');
  status.setAttribute('aria-live', 'polite');
  const progress = makeElement('progress', 'model-install-progress');
  progress.max = 100;
  progress.hidden = true;
  const row = makeElement('div', 'model-install-controls');
  const main = makeElement('button', 'model-install-button', 'Installa', 'button');
  main.hidden = true;
  const cancel = makeElement('button', 'model-cancel-button', 'Annulla', 'button');
  cancel.hidden = true;
  row.append(main, cancel);
  panel.append(title, subtitle, status, progress, row);
  return { panel, status, progress, main, cancel };
}

/**
 * Builds the panel into the model menu and binds its buttons; `addModel` and
 * `manageModels` open it. Gives the panel's operations (used by the page's
 * own tests).
 */
export function mountModelManager({ activateManagedRuntime, isRequestActive } = {}) {
  const { modelMenu, addModel, manageModels, modelTrigger } = controls;
  if (!modelMenu || !addModel || !manageModels) throw new Error('Elementi Model Manager non trovati');

  const view = buildPanel();
  modelMenu.insertBefore(view.panel, addModel);
  let working = false;
  let installed = false;

  const setStatus = (text) => {
    view.status.textContent = text;
  };
  const showMain = (label) => {
    view.main.textContent = label;
    view.main.hidden = false;
  };
  const hideAll = () => {
    view.main.hidden = true;
    view.cancel.hidden = true;
    view.progress.hidden = true;
  };
  const setIndeterminate = () => view.progress.removeAttribute('value');

  async function refresh() {
    setStatus(PANEL_TEXTS.CHECKING);
    hideAll();
    try {
      const models = await getManagedModels();
      const entry = Array.isArray(models) ? models.find((model) => model?.id === MANAGED_MODEL_ID) : undefined;
      if (!entry) throw new Error('Modello non presente nel catalogo');
      installed = entry.installed === true;
      if (installed) {
        setStatus(PANEL_TEXTS.INSTALLED);
        showMain('Avvia');
      } else if (entry.filePresent === true) {
        setStatus(PANEL_TEXTS.FILE_INVALID);
        showMain('Reinstalla');
      } else {
        setStatus(PANEL_TEXTS.NOT_INSTALLED);
        showMain('Installa');
      }
    } catch (error) {
      setStatus(PANEL_TEXTS.CHECK_FAILED + errorText(error));
      view.main.hidden = true;
    }
  }

  async function open(event) {
    event?.stopPropagation();
    view.panel.hidden = false;
    modelMenu.classList.add('open');
    modelTrigger?.setAttribute('aria-expanded', 'true');
    if (working) return;
    if (!isNative()) {
      setStatus(PANEL_TEXTS.DESKTOP_ONLY);
      hideAll();
      return;
    }
    await refresh();
  }

  function onProgress(payload) {
    const shown = progressView(payload);
    if (!shown) return;
    if (shown.value === null) setIndeterminate();
    else if (shown.value !== undefined) view.progress.value = shown.value;
    setStatus(shown.text);
  }

  async function start() {
    if (working || !isNative()) return;
    if (isRequestActive()) {
      setStatus(PANEL_TEXTS.BUSY);
      return;
    }
    working = true;
    view.main.disabled = true;
    view.cancel.hidden = true;
    view.progress.hidden = true;
    setStatus(PANEL_TEXTS.STARTING);
    try {
      await activateManagedRuntime();
      setStatus(PANEL_TEXTS.READY);
      view.main.hidden = true;
    } catch (error) {
      setStatus(`Avvio non riuscito: ${errorText(error)}`);
      showMain('Riprova avvio');
    } finally {
      working = false;
      view.main.disabled = false;
    }
  }

  async function install() {
    if (working || !isNative()) return;
    working = true;
    view.main.disabled = true;
    view.cancel.disabled = false;
    view.cancel.hidden = false;
    setIndeterminate();
    view.progress.hidden = false;
    setStatus(PANEL_TEXTS.PREPARING);
    let stopListening = null;
    try {
      stopListening = await onModelDownloadProgress(onProgress);
      await installManagedModel(MANAGED_MODEL_ID);
      await refresh();
      if (!installed) throw new Error('Verifica del modello installato non riuscita');
      if (isRequestActive()) {
        setStatus(PANEL_TEXTS.INSTALLED_WHILE_BUSY);
        return;
      }
      setStatus(PANEL_TEXTS.VERIFIED_STARTING);
      await activateManagedRuntime();
      setStatus(PANEL_TEXTS.READY);
      view.main.hidden = true;
    } catch (error) {
      setStatus(`${installed ? 'Avvio non riuscito' : 'Installazione non completata'}: ${errorText(error)}`);
      view.progress.hidden = true;
      showMain(installed ? 'Riprova avvio' : 'Riprova installazione');
    } finally {
      if (typeof stopListening === 'function') stopListening();
      working = false;
      view.main.disabled = false;
      view.cancel.disabled = false;
      view.cancel.hidden = true;
    }
  }

  async function cancel() {
    if (!working) return;
    view.cancel.disabled = true;
    setStatus(PANEL_TEXTS.CANCELLING);
    try {
      await cancelManagedModel(MANAGED_MODEL_ID);
    } catch (error) {
      setStatus(`Errore annullamento: ${errorText(error)}`);
      view.cancel.disabled = false;
    }
  }

  const runMain = () => (installed ? start() : install());

  addModel.addEventListener('click', open);
  manageModels.addEventListener('click', open);
  view.main.addEventListener('click', runMain);
  view.cancel.addEventListener('click', cancel);

  return { panel: view.panel, open, refresh, start, install, cancel, runMain };
}
