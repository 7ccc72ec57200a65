import { beforeEach, describe, expect, test } from 'vitest';
import { appState, idleRequest, unknownRuntime } from '../../src/state/app_state.js';
import { captureControls } from '../../src/controls.js';
import {
  finishRequest,
  isRequestActive,
  isRequestRunning,
  renderStatus,
  setActivationRunning,
  setRequestPhase,
  startRequest,
} from '../../src/request_state.js';

function mountStatusFixture() {
  document.body.innerHTML = `
    <div id="composerBox"><textarea id="composer"></textarea><button id="send" class="stop">↑</button></div>
    <span id="runtimeStatus">SIMULATO</span>`;
  captureControls(document);
}

function sendLook() {
  const send = document.getElementById('send');
  return {
    disabled: send.disabled,
    classes: [...send.classList].sort().join(' '),
    text: send.textContent,
    label: send.getAttribute('aria-label'),
    title: send.title,
  };
}

beforeEach(() => {
  mountStatusFixture();
  appState.request = idleRequest();
  appState.runtime = unknownRuntime();
  setActivationRunning(false);
});

const IDLE_LOOK = { disabled: false, classes: '', text: '↑', label: 'Invia messaggio', title: 'Invia' };
const STOP_LOOK = { disabled: false, classes: 'stop', text: '■', label: 'Interrompi generazione', title: 'Stop' };
const STOPPING_LOOK = { disabled: true, classes: 'stop stopping', text: '■', label: 'Interruzione in corso', title: 'Interruzione in corso' };
const ERROR_LOOK = { disabled: true, classes: 'stopping', text: '!', label: 'Richiesta terminata con errore', title: 'Errore' };

describe('busy tests, send button and status label', () => {
  test.each([
    // phase, activation, mode, runtime status, active, running, look, label
    ['idle', false, 'llama', 'ready', false, false, IDLE_LOOK, 'PRONTO'],
    ['idle', false, 'llama', 'loading', false, false, IDLE_LOOK, 'CARICAMENTO'],
    ['idle', false, 'llama', 'offline', false, false, IDLE_LOOK, 'OFFLINE'],
    ['idle', false, 'unknown', 'unknown', false, false, IDLE_LOOK, 'RUNTIME'],
    ['idle', false, 'mock', 'offline', false, false, IDLE_LOOK, 'SIMULATO'],
    ['idle', true, 'llama', 'ready', true, false, IDLE_LOOK, 'PRONTO'],
    ['retrieving', false, 'llama', 'ready', true, true, STOP_LOOK, 'RETRIEVAL'],
    ['generating', false, 'mock', 'ready', true, true, STOP_LOOK, 'GENERAZIONE'],
    ['stopping', false, 'llama', 'ready', true, true, STOPPING_LOOK, 'ARRESTO'],
    ['error', false, 'llama', 'offline', true, true, ERROR_LOOK, 'ERRORE'],
    ['error', true, 'llama', 'offline', true, true, ERROR_LOOK, 'ERRORE'],
  ])('%s, activation %s, mode %s, status %s', (phase, activation, mode, status, active, running, look, label) => {
    appState.request = { ...idleRequest(), phase };
    appState.runtime = { ...unknownRuntime(), mode, status };
    setActivationRunning(activation);
    renderStatus();
    expect(isRequestActive()).toBe(active);
    expect(isRequestRunning()).toBe(running);
    expect(sendLook()).toEqual(look);
    expect(document.getElementById('runtimeStatus').textContent).toBe(label);
    expect(document.getElementById('composer').disabled).toBe(active);
    expect(document.getElementById('composerBox').classList.contains('request-active')).toBe(active);
  });

  test('an unknown phase shows its name in capitals', () => {
    appState.request = { ...idleRequest(), phase: 'paused' };
    renderStatus();
    expect(document.getElementById('runtimeStatus').textContent).toBe('PAUSED');
  });
});

describe('request lifecycle', () => {
  test('start, phases and finish move the one request and keep the last error', () => {
    const handle = startRequest('chat-1');
    expect(handle).toMatchObject({ conversationId: 'chat-1' });
    expect(handle.requestId).toMatch(/^req-\d+-[0-9a-z]{1,6}$/);
    expect(handle.signal).toBe(handle.controller.signal);
    expect(appState.request).toMatchObject({ phase: 'retrieving', requestId: handle.requestId, firstTokenAt: null, lastError: null });
    expect(sendLook()).toEqual(STOP_LOOK);

    expect(startRequest('chat-2')).toBeUndefined();
    expect(setRequestPhase('generating', handle.requestId)).toBe(true);
    expect(setRequestPhase('error')).toBe(true);
    expect(appState.request.phase).toBe('error');

    finishRequest(handle.requestId, 'Runtime non raggiungibile');
    expect(appState.request).toEqual(idleRequest('Runtime non raggiungibile'));
    expect(sendLook()).toEqual(IDLE_LOOK);
  });

  test('a request id that is no longer current changes nothing', () => {
    const first = startRequest('chat-1');
    finishRequest(first.requestId);
    const second = startRequest('chat-2');
    expect(setRequestPhase('stopping', first.requestId)).toBe(false);
    finishRequest(first.requestId, 'late');
    expect(appState.request).toMatchObject({ phase: 'retrieving', requestId: second.requestId, lastError: null });
  });

  test('the activation refuses a new request, and the idle look stays while only it runs', () => {
    setActivationRunning(true);
    expect(startRequest('chat-1')).toBeUndefined();
    renderStatus();
    expect(sendLook()).toEqual(IDLE_LOOK);
    expect(document.getElementById('composer').disabled).toBe(true);
    setActivationRunning(false);
    expect(startRequest('chat-1')).toBeDefined();
  });
});
