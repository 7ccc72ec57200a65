import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { MODELS_ANSWER, fakeTransport, jsonResponse } from './fake_transport.js';

const here = dirname(fileURLToPath(import.meta.url));
const bodyHtml = readFileSync(resolve(here, '../../index.html'), 'utf8').match(/<body>([\s\S]*)<\/body>/)[1];

const SELECTED_MODEL_KEY = 'pexa-chat-selected-model-v1';
const $ = (id) => document.getElementById(id);

// Fresh page modules over the page's markup, with the model server answered
// from `routes` (a missing path is a refused connection).
async function loadPage(routes = {}) {
  vi.resetModules();
  document.body.innerHTML = bodyHtml;
  const transport = fakeTransport(routes);
  vi.stubGlobal('fetch', transport);
  const { captureControls } = await import('../../src/controls.js');
  captureControls(document);
  const dom = await import('../../src/dom.js');
  dom.setToastElement($('toast'));
  const probe = await import('../../src/runtime_probe.js');
  const { appState } = await import('../../src/state/app_state.js');
  const { runtimeFacade } = await import('../../src/core/model_client.js');
  const recorded = [];
  probe.setRuntimeErrorRecorder((error) => recorded.push(error));
  return { probe, appState, runtimeFacade, transport, recorded };
}

const menuOptions = () => [...$('modelMenu').querySelectorAll('.model-option')];

const served = {
  '/health': () => jsonResponse(200, { status: 'ok' }),
  '/v1/models': () => jsonResponse(200, MODELS_ANSWER),
};

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  history.replaceState(null, '', '/');
});

describe('probeRuntime', () => {
  test('a ready server: status "ready", the served model in the header and the menu, "PRONTO"', async () => {
    const { probe, appState, recorded } = await loadPage(served);
    const result = await probe.probeRuntime();
    expect(result.status).toBe('ready');
    expect(result.error).toBeNull();
    expect(result.model).toMatchObject({ id: 'qwen3-4b-instruct-2507', parameterCount: 4022468096 });
    expect(appState.runtime).toMatchObject({ mode: 'llama', status: 'ready', endpoint: 'http://127.0.0.1:8080' });
    expect(appState.activeModel).toEqual({
      id: 'qwen3-4b-instruct-2507',
      name: 'qwen3-4b-instruct-2507',
      meta: '4.0B · llama.cpp',
      osHint: 'all',
      badge: 'RUNTIME',
      available: true,
    });
    expect($('selectedModel').textContent).toBe('qwen3-4b-instruct-2507');
    expect($('selectedMeta').textContent).toBe('4.0B · llama.cpp');
    expect($('runtimeStatus').textContent).toBe('PRONTO');
    const options = menuOptions();
    expect(options).toHaveLength(1);
    expect(options[0].classList.contains('selected')).toBe(true);
    expect(options[0].disabled).toBe(false);
    expect(options[0].textContent).toBe('●qwen3-4b-instruct-2507RUNTIME4.0B · llama.cpp');
    expect(options[0].nextElementSibling.classList.contains('menu-separator')).toBe(true);
    expect(recorded).toEqual([]);
  });

  test('no server: "offline", the offline placeholder, one failure recorded, one disabled menu option', async () => {
    const { probe, appState, recorded } = await loadPage({});
    const result = await probe.probeRuntime();
    expect(result).toMatchObject({ status: 'offline', model: null, error: { code: 'RUNTIME_OFFLINE' } });
    expect(appState.activeModel).toEqual({
      id: 'runtime-offline',
      name: 'Runtime non disponibile',
      meta: 'llama-server · offline',
      osHint: 'all',
      badge: 'OFFLINE',
      available: false,
    });
    expect($('selectedModel').textContent).toBe('Runtime non disponibile');
    expect($('runtimeStatus').textContent).toBe('OFFLINE');
    expect(recorded).toHaveLength(1);
    const options = menuOptions();
    expect(options).toHaveLength(1);
    expect(options[0].disabled).toBe(true);
    await probe.chooseModel(appState.activeModel);
    expect($('toast').textContent).toBe('Il runtime locale non ha un modello disponibile');
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBeNull();
  });

  test('a server still loading: "loading", its placeholder, nothing recorded and no model query', async () => {
    const { probe, appState, recorded, transport } = await loadPage({
      '/health': () => jsonResponse(503, { error: { message: 'Loading model' } }),
    });
    const result = await probe.probeRuntime();
    expect(result).toEqual({ status: 'loading', model: null, error: null });
    expect(appState.activeModel).toMatchObject({ id: 'runtime-loading', name: 'Modello in caricamento', meta: 'llama-server · caricamento', badge: 'LOADING' });
    expect($('runtimeStatus').textContent).toBe('CARICAMENTO');
    expect(recorded).toEqual([]);
    expect(transport).toHaveBeenCalledTimes(1);
  });

  test('health passes but the model query fails: "offline", the failure logged and recorded once', async () => {
    const errorLog = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { probe, appState, recorded } = await loadPage({
      '/health': () => jsonResponse(200, {}),
      '/v1/models': () => jsonResponse(200, { data: [] }),
    });
    const result = await probe.probeRuntime();
    expect(result).toMatchObject({ status: 'offline', model: null, error: { code: 'MODEL_UNAVAILABLE' } });
    expect(appState.runtime.model).toBeNull();
    expect(appState.activeModel.id).toBe('runtime-offline');
    expect(recorded).toEqual([result.error]);
    expect(errorLog).toHaveBeenCalledWith('Errore rilevamento modello runtime:', result.error);
  });

  test('without recording nothing reaches the diagnostics', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { probe, recorded } = await loadPage({ '/health': () => jsonResponse(200, {}) });
    const result = await probe.probeRuntime({ recordDiagnostics: false });
    expect(result.status).toBe('offline');
    expect(recorded).toEqual([]);
  });

  test("an aborted probe fails with the abort and leaves the header alone", async () => {
    const { probe, appState } = await loadPage(served);
    const controller = new AbortController();
    const reason = new Error('fermato');
    controller.abort(reason);
    await expect(probe.probeRuntime({ signal: controller.signal })).rejects.toBe(reason);
    expect(appState.activeModel.id).toBe('qwen3-4b-instruct-2507');
    expect(appState.activeModel.badge).toBe('CONSIGLIATO M1');
  });

  test('mode "mock" takes the mock model and asks no server', async () => {
    history.replaceState(null, '', '/?runtime=mock');
    const { probe, appState, runtimeFacade, transport } = await loadPage(served);
    const mockModel = { id: 'qwen3-4b-instruct-2507', name: 'Qwen3 4B Instruct 2507', ownedBy: 'Vantor-mock' };
    runtimeFacade.setMockRuntime({ getModelInfo: async () => mockModel });
    expect(await probe.probeRuntime()).toEqual({ status: 'ready', model: mockModel, error: null });
    expect(appState.runtime).toEqual({ mode: 'mock', status: 'ready', endpoint: 'mock://local', model: mockModel });
    expect($('runtimeStatus').textContent).toBe('SIMULATO');
    expect(transport).not.toHaveBeenCalled();
  });
});

describe('after a failed chat request', () => {
  test.each([
    ['RUNTIME_LOADING', 'loading', 'Modello in caricamento', 'CARICAMENTO'],
    ['RUNTIME_OFFLINE', 'offline', 'Runtime non disponibile', 'OFFLINE'],
    ['RUNTIME_TIMEOUT', 'offline', 'Runtime non disponibile', 'OFFLINE'],
    ['MODEL_UNAVAILABLE', 'offline', 'Runtime non disponibile', 'OFFLINE'],
  ])('%s lowers the status to %s', async (code, status, header, label) => {
    const { probe, appState } = await loadPage(served);
    await probe.probeRuntime();
    probe.markRuntimeAfterError({ code });
    expect(appState.runtime).toMatchObject({ status, model: null });
    expect($('selectedModel').textContent).toBe(header);
    expect($('runtimeStatus').textContent).toBe(label);
  });

  test.each([['RUNTIME_HTTP_ERROR'], ['RUNTIME_STREAM_ERROR'], ['toString'], [undefined]])(
    'code %s changes nothing',
    async (code) => {
      const { probe, appState } = await loadPage(served);
      await probe.probeRuntime();
      probe.markRuntimeAfterError(code === undefined ? 'Errore nativo' : { code });
      expect(appState.runtime.status).toBe('ready');
      expect($('selectedModel').textContent).toBe('qwen3-4b-instruct-2507');
      expect($('runtimeStatus').textContent).toBe('PRONTO');
    },
  );
});

describe('model choice', () => {
  test.each([
    ['a stored catalogue id is kept and nothing is written', 'qwen2.5-7b-instruct', 'qwen2.5-7b-instruct', false],
    ['an id of an earlier runtime entry is replaced and written', 'runtime-offline', 'qwen3-4b-instruct-2507', true],
    ['no stored id: the recommended entry is written', null, 'qwen3-4b-instruct-2507', true],
  ])('%s', async (_name, stored, chosen, written) => {
    if (stored) localStorage.setItem(SELECTED_MODEL_KEY, stored);
    const { probe } = await loadPage();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    expect((await probe.chooseCatalogModel()).id).toBe(chosen);
    expect(setItem.mock.calls.length > 0).toBe(written);
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe(chosen);
  });

  test('a failed write keeps the choice in memory', async () => {
    const { probe } = await loadPage();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect((await probe.chooseCatalogModel()).id).toBe('qwen3-4b-instruct-2507');
  });

  test('before any probe the menu lists the catalogue; choosing stores the id and says so', async () => {
    const { probe, appState } = await loadPage();
    probe.renderModelMenu();
    const options = menuOptions();
    expect(options.map((option) => option.textContent)).toEqual([
      '●Qwen3 4B Instruct 2507CONSIGLIATO M1GGUF Q4_K_M · ~2.5 GB · M1 8 GB+',
      '○Qwen2.5 7B InstructPIÙ QUALITÀGGUF Q4_K_M · ~4.7 GB · M1 16 GB+',
    ]);
    $('modelMenu').classList.add('open');
    options[1].click();
    await vi.waitFor(() => expect($('toast').textContent).toBe('Modello selezionato: Qwen2.5 7B Instruct'), { timeout: 30000 });
    expect(appState.activeModel.id).toBe('qwen2.5-7b-instruct');
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe('qwen2.5-7b-instruct');
    expect($('selectedModel').textContent).toBe('Qwen2.5 7B Instruct');
    expect($('modelMenu').classList.contains('open')).toBe(false);
    expect(menuOptions()[1].classList.contains('selected')).toBe(true);
  });

  test('outside mode "llama" the menu offers the catalogue, in mode "llama" only the active model', async () => {
    const { probe } = await loadPage();
    const state = {
      runtime: { mode: 'unknown' },
      currentOS: 'linux',
      activeModel: null,
    };
    const ids = probe.menuModels(state).map((model) => model.id);
    expect(ids).toEqual(['qwen3-4b-instruct-2507', 'qwen2.5-7b-instruct']);
    expect(probe.menuModels({ ...state, runtime: { mode: 'llama' } })).toEqual([]);
  });

  test.each([
    [4.02e9, '4.0B · llama.cpp'],
    [1.3e10, '13B · llama.cpp'],
    [7.6e8, '0.8B · llama.cpp'],
    [null, 'llama.cpp · modello caricato'],
    [Number.NaN, 'llama.cpp · modello caricato'],
  ])('a served model of %s parameters reads %s', async (count, meta) => {
    const { probe } = await loadPage();
    expect(probe.runtimeModelMeta(count)).toBe(meta);
  });
});
