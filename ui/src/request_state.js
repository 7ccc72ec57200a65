// The one chat request of the page and the flag of the managed activation.
//
// States: `appState.request.phase` is "idle" until `startRequest`, then moves
// among "retrieving", "generating", "stopping" and "error" through
// `setRequestPhase`, and returns to "idle" only through `finishRequest`.
// Only the current request id can change the record, so a late step of an
// earlier request never touches a newer one. The activation flag is
// independent of the phase: each side refuses to begin while the other runs.
import { appState, idleRequest } from './state/app_state.js';
import { controls } from './controls.js';
import { newId } from './helpers.js';
import { isFocusLost } from './keyboard_focus.js';

const BUSY_PHASES = new Set(['retrieving', 'generating', 'stopping', 'error']);

let activationRunning = false;

/** Sets or clears the managed activation's flag (cleared on every path by its owner). */
export function setActivationRunning(running) {
  activationRunning = Boolean(running);
}

export function isActivationRunning() {
  return activationRunning;
}

/** True while a chat request is in a busy phase, whatever the activation does. */
export function isRequestRunning() {
  return BUSY_PHASES.has(appState.request.phase);
}

/** True while a chat request is busy or the managed activation runs. */
export function isRequestActive() {
  return activationRunning || isRequestRunning();
}

/** Begins a request for the conversation; answers its handle, or nothing while busy. */
export function startRequest(conversationId) {
  if (isRequestActive()) return undefined;
  const controller = new AbortController();
  const requestId = newId('req');
  const startedAt = Date.now();
  appState.request = {
    phase: 'retrieving',
    requestId,
    conversationId,
    controller,
    startedAt,
    firstTokenAt: null,
    lastError: null,
  };
  renderStatus();
  return { requestId, conversationId, controller, signal: controller.signal, startedAt };
}

/** Moves the current request to a phase; a given id that is no longer current changes nothing. */
export function setRequestPhase(phase, requestId) {
  if (requestId !== undefined && requestId !== appState.request.requestId) return false;
  appState.request.phase = phase;
  renderStatus();
  return true;
}

/** Ends the request with that id, if it is still the current one, keeping its error text. */
export function finishRequest(requestId, errorText) {
  if (requestId !== appState.request.requestId) return;
  appState.request = idleRequest(errorText ?? null);
  renderStatus();
}

const SEND_LOOKS = {
  retrieving: { disabled: false, classes: ['stop'], text: '■', label: 'Interrompi generazione', title: 'Stop' },
  generating: { disabled: false, classes: ['stop'], text: '■', label: 'Interrompi generazione', title: 'Stop' },
  stopping: {
    disabled: true,
    classes: ['stop', 'stopping'],
    text: '■',
    label: 'Interruzione in corso',
    title: 'Interruzione in corso',
  },
  error: { disabled: true, classes: ['stopping'], text: '!', label: 'Richiesta terminata con errore', title: 'Errore' },
  idle: { disabled: false, classes: [], text: '↑', label: 'Invia messaggio', title: 'Invia' },
};

const PHASE_LABELS = { retrieving: 'RETRIEVAL', generating: 'GENERAZIONE', stopping: 'ARRESTO', error: 'ERRORE' };
const RUNTIME_LABELS = { ready: 'PRONTO', loading: 'CARICAMENTO', offline: 'OFFLINE' };

/** The look of the send button for a phase (an unknown phase looks idle). */
export function sendButtonLook(phase) {
  return SEND_LOOKS[phase] ?? SEND_LOOKS.idle;
}

/** The text of the runtime status label for the current state. */
export function statusLabelText(request = appState.request, runtime = appState.runtime) {
  const { phase } = request;
  if (PHASE_LABELS[phase]) return PHASE_LABELS[phase];
  if (phase !== 'idle') return String(phase).toUpperCase();
  if (runtime.mode === 'mock') return 'SIMULATO';
  return RUNTIME_LABELS[runtime.status] ?? 'RUNTIME';
}

/**
 * Rewrites the composer frame, the send button and the status label from the
 * page state. This is the only writer of those three.
 */
export function renderStatus() {
  const busy = isRequestActive();
  const { composerBox, composer, send, runtimeStatus } = controls;
  const composerHadFocus = Boolean(composer) && document.activeElement === composer;
  if (composerBox) composerBox.classList.toggle('request-active', busy);
  if (composer) composer.disabled = busy;
  if (send) {
    const look = sendButtonLook(appState.request.phase);
    send.disabled = look.disabled;
    send.classList.remove('stop', 'stopping');
    send.classList.add(...look.classes);
    send.textContent = look.text;
    send.setAttribute('aria-label', look.label);
    send.title = look.title;
  }
  // The label is a status region: a screen reader says each text written
  // into it, so only a change is written.
  const label = statusLabelText();
  if (runtimeStatus && runtimeStatus.textContent !== label) runtimeStatus.textContent = label;
  // The disabled composer would drop its focus to the page; while a request
  // runs the send button is Stop, the one control a user who has just sent
  // may want next.
  if (composerHadFocus && isRequestRunning() && send && !send.disabled) send.focus();
}

/**
 * After a request: the composer takes the focus back when the focus is in
 * the composer's frame (on Stop) or was lost (Stop disabled while stopping);
 * a control the user has moved to meanwhile keeps it.
 */
export function returnFocusToComposer() {
  const { composerBox, composer } = controls;
  if (isFocusLost() || composerBox?.contains(document.activeElement)) composer?.focus();
}
