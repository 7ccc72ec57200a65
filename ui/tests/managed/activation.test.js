import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { LOCAL, MANAGED, deferred, fakeNative, loadWithFake } from './fake_native.js';

const MODEL = 'vantor-managed-a1b2c3';

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.doUnmock('../../src/bridge.js');
  vi.restoreAllMocks();
  history.replaceState(null, '', '/');
});

describe('activateManagedRuntime: success', () => {
  test.each([
    ['a stopped server is started', 'stopped', ['get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready']],
    ['a running server is adopted', 'process_started', ['get_managed_runtime_status', 'wait_managed_runtime_ready']],
  ])('%s, the chat moves to 18080 and the header shows the served model', async (_name, status, expectedCalls) => {
    const fake = fakeNative({
      served: { [LOCAL]: 'altro', [MANAGED]: MODEL },
      commands: { get_managed_runtime_status: () => ({ status }) },
    });
    const { activation, appState, controls, requestState, runtimeFacade } = await loadWithFake(fake);
    const result = await activation.activateManagedRuntime();
    expect(result).toMatchObject({ status: 'ready', model: { id: MODEL }, error: null });
    expect(fake.calls).toEqual(expectedCalls);
    expect(runtimeFacade.getEndpoint()).toBe(MANAGED);
    expect(appState.runtime).toMatchObject({ endpoint: MANAGED, status: 'ready' });
    expect(appState.activeModel).toMatchObject({ id: MODEL, badge: 'RUNTIME' });
    expect(controls.selectedModel.textContent).toBe(MODEL);
    expect(controls.runtimeStatus.textContent).toBe('PRONTO');
    expect(requestState.isRequestActive()).toBe(false);
    expect(controls.composer.disabled).toBe(false);
  });

  test('while it runs the activation flag holds: composer disabled, a second activation and a request refused', async () => {
    const ready = deferred();
    const fake = fakeNative({ served: { [MANAGED]: MODEL }, commands: { wait_managed_runtime_ready: () => ready.promise } });
    const { activation, controls, requestState } = await loadWithFake(fake);
    const running = activation.activateManagedRuntime();
    await vi.waitFor(() => expect(fake.calls).toContain('wait_managed_runtime_ready'), { timeout: 30000 });
    expect(requestState.isRequestActive()).toBe(true);
    expect(requestState.isRequestRunning()).toBe(false);
    expect(controls.composer.disabled).toBe(true);
    expect(controls.send.textContent).toBe('↑');
    expect(requestState.startRequest('chat-1')).toBeUndefined();
    await expect(activation.activateManagedRuntime()).rejects.toThrow(
      'Attendi la conclusione della richiesta AI prima di cambiare modello',
    );
    ready.resolve({ status: 'ready', endpoint: MANAGED, modelId: MODEL });
    await running;
    expect(requestState.isRequestActive()).toBe(false);
    expect(controls.composer.disabled).toBe(false);
  });
});

describe('activateManagedRuntime: failures and their rollbacks', () => {
  // Each row: the runtime status, the ready answer, what 18080 serves, the
  // failure, the commands called, whether 8080 was probed again, the endpoint after.
  const notReady = 'Il modello gestito non risulta pronto';
  test.each([
    {
      name: 'a start in progress: nothing started, nothing stopped',
      status: 'starting',
      failure: 'Motore già in fase di avvio',
      calls: ['get_managed_runtime_status'],
    },
    {
      name: 'ready on localhost instead of 127.0.0.1: the started server is stopped',
      ready: { status: 'ready', endpoint: 'http://localhost:18080', modelId: MODEL },
      failure: notReady,
      calls: ['get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready', 'stop_managed_runtime'],
    },
    {
      name: 'ready with a trailing slash',
      ready: { status: 'ready', endpoint: `${MANAGED}/`, modelId: MODEL },
      failure: notReady,
      calls: ['get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready', 'stop_managed_runtime'],
    },
    {
      name: 'ready without a model id',
      ready: { status: 'ready', endpoint: MANAGED, modelId: '' },
      failure: notReady,
      calls: ['get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready', 'stop_managed_runtime'],
    },
    {
      name: 'the confirming probe sees another model: back to 8080, probed, stopped',
      served18080: 'un-altro-modello',
      failure: 'La chat non ha confermato il modello gestito',
      calls: ['get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready', 'stop_managed_runtime'],
      reprobed: true,
    },
    {
      name: 'the confirming probe finds nothing on 18080, adopted server: back to 8080, never stopped',
      status: 'process_started',
      served18080: null,
      failure: 'La chat non ha confermato il modello gestito',
      calls: ['get_managed_runtime_status', 'wait_managed_runtime_ready'],
      reprobed: true,
    },
    {
      name: 'the start fails: its native text, nothing to stop',
      start: () => Promise.reject('Avvio llama-server: file mancante'),
      failure: 'Avvio llama-server: file mancante',
      calls: ['get_managed_runtime_status', 'start_managed_runtime'],
    },
    {
      name: 'the readiness wait fails after a start: its native text, the server stopped',
      wait: () => Promise.reject('llama-server terminato (codice 1)'),
      failure: 'llama-server terminato (codice 1)',
      calls: ['get_managed_runtime_status', 'start_managed_runtime', 'wait_managed_runtime_ready', 'stop_managed_runtime'],
    },
  ])('$name', async ({ status = 'stopped', ready, served18080 = MODEL, failure, calls, reprobed = false, start, wait }) => {
    const commands = {
      get_managed_runtime_status: () => ({ status }),
      wait_managed_runtime_ready: () => ready ?? { status: 'ready', endpoint: MANAGED, modelId: MODEL },
    };
    if (start) commands.start_managed_runtime = start;
    if (wait) commands.wait_managed_runtime_ready = wait;
    const fake = fakeNative({ served: { [LOCAL]: 'locale-8080', [MANAGED]: served18080 }, commands });
    const { activation, appState, requestState, runtimeFacade } = await loadWithFake(fake);
    const outcome = activation.activateManagedRuntime();
    await expect(outcome).rejects.toSatisfy((error) => (error?.message ?? error) === failure);
    expect(fake.calls).toEqual(calls);
    expect(runtimeFacade.getEndpoint()).toBe(LOCAL);
    const localProbes = fake.requests.filter((url) => url === `${LOCAL}/health`);
    expect(localProbes.length).toBe(reprobed ? 1 : 0);
    if (reprobed) expect(appState.activeModel).toMatchObject({ id: 'locale-8080', badge: 'RUNTIME' });
    expect(requestState.isRequestActive()).toBe(false);
  });

  test('the rollback returns the chat to 8080 and probes it before it stops the started server', async () => {
    const fake = fakeNative({
      served: { [LOCAL]: 'locale-8080', [MANAGED]: 'un-altro-modello' },
      commands: { wait_managed_runtime_ready: () => ({ status: 'ready', endpoint: MANAGED, modelId: MODEL }) },
    });
    const { activation } = await loadWithFake(fake);
    await expect(activation.activateManagedRuntime()).rejects.toThrow('La chat non ha confermato il modello gestito');
    expect(fake.timeline.slice(fake.timeline.indexOf(`${MANAGED}/health`))).toEqual([
      `${MANAGED}/health`,
      `${MANAGED}/v1/models`,
      `${LOCAL}/health`,
      `${LOCAL}/v1/models`,
      'stop_managed_runtime',
    ]);
  });

  test('a failing stop during the rollback is logged and the first failure still reaches the caller', async () => {
    const fake = fakeNative({
      served: { [MANAGED]: MODEL },
      commands: {
        wait_managed_runtime_ready: () => ({ status: 'loading', endpoint: MANAGED, modelId: MODEL }),
        stop_managed_runtime: () => Promise.reject('kill fallito'),
      },
    });
    const { activation } = await loadWithFake(fake);
    await expect(activation.activateManagedRuntime()).rejects.toThrow('Il modello gestito non risulta pronto');
    expect(console.error).toHaveBeenCalledWith('Errore arresto runtime dopo attivazione fallita:', 'kill fallito');
  });
});

describe('activateManagedRuntime: refused before any native call', () => {
  test.each([
    ['outside the desktop shell', { native: false }, () => {}, "Runtime gestito disponibile solo nell'app desktop"],
    ['in mock mode', {}, () => history.replaceState(null, '', '/?runtime=mock'), 'Attivazione non disponibile in modalità mock'],
  ])('%s', async (_name, options, prepare, message) => {
    const fake = fakeNative(options);
    const { activation } = await loadWithFake(fake);
    prepare();
    await expect(activation.activateManagedRuntime()).rejects.toThrow(message);
    expect(fake.calls).toEqual([]);
  });

  test('during a chat request', async () => {
    const fake = fakeNative();
    const { activation, requestState } = await loadWithFake(fake);
    requestState.startRequest('chat-1');
    await expect(activation.activateManagedRuntime()).rejects.toThrow(
      'Attendi la conclusione della richiesta AI prima di cambiare modello',
    );
    expect(fake.calls).toEqual([]);
  });
});
