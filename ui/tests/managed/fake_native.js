// The page's markup and a fake native side for the panel and the activation:
// the bridge module is replaced by one whose model commands answer from a
// small scripted state, and the model servers on 8080 and 18080 are answered
// by a transport keyed on the endpoint.
import { vi } from 'vitest';
import { bodyHtml } from '../core/fixtures.js';

export const LOCAL = 'http://127.0.0.1:8080';
export const MANAGED = 'http://127.0.0.1:18080';

/** A promise with its settle functions, for holding a native call open. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * `served` maps an endpoint to the model id its server reports (a missing
 * endpoint refuses connections). `native` scripts the model commands: each
 * is a function of the call, and every call is logged by name in `calls`.
 */
export function fakeNative({ native = true, served = {}, commands = {} } = {}) {
  const calls = [];
  const requests = [];
  // Native commands and server requests in the order they happened.
  const timeline = [];
  const progressListeners = new Set();
  let unlistened = 0;
  const command = (name, fallback) => async (...args) => {
    calls.push(args.length ? [name, ...args] : name);
    timeline.push(name);
    return (commands[name] ?? fallback)(...args);
  };
  const transport = vi.fn(async (url) => {
    const { origin, pathname } = new URL(url);
    requests.push(`${origin}${pathname}`);
    timeline.push(`${origin}${pathname}`);
    const modelId = served[origin];
    if (!modelId) throw new TypeError('fetch failed');
    const body = pathname === '/health' ? { status: 'ok' } : { object: 'list', data: [{ id: modelId, meta: { n_params: 4.02e9 } }] };
    return new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
  const bridge = {
    isNative: () => native,
    loadHttpBinding: async () => ({ fetch: transport }),
    getManagedRuntimeStatus: command('get_managed_runtime_status', () => ({ status: 'stopped', endpoint: MANAGED, pid: null })),
    startManagedRuntime: command('start_managed_runtime', () => ({ status: 'process_started', endpoint: MANAGED, pid: 42 })),
    stopManagedRuntime: command('stop_managed_runtime', () => ({ status: 'stopped', endpoint: MANAGED, pid: null })),
    waitManagedRuntimeReady: command('wait_managed_runtime_ready', () => ({ status: 'ready', endpoint: MANAGED, modelId: served[MANAGED] })),
    getManagedModels: command('get_managed_models', () => []),
    installManagedModel: command('install_managed_model', () => null),
    cancelManagedModel: command('cancel_managed_model', () => true),
    onModelDownloadProgress: async (callback) => {
      calls.push('listen');
      progressListeners.add(callback);
      return () => {
        unlistened += 1;
        progressListeners.delete(callback);
      };
    },
  };
  return {
    bridge,
    calls,
    requests,
    timeline,
    served,
    emit: (payload) => {
      for (const listener of [...progressListeners]) listener(payload);
    },
    listeners: () => progressListeners.size,
    unlistened: () => unlistened,
  };
}

/** Fresh page modules over the markup, with the bridge replaced by the fake's. */
export async function loadWithFake(fake) {
  vi.resetModules();
  document.body.innerHTML = bodyHtml;
  vi.doMock('../../src/bridge.js', async (importOriginal) => ({ ...(await importOriginal()), ...fake.bridge }));
  const { captureControls, controls } = await import('../../src/controls.js');
  captureControls(document);
  const dom = await import('../../src/dom.js');
  dom.setToastElement(controls.toast);
  const { appState } = await import('../../src/state/app_state.js');
  const requestState = await import('../../src/request_state.js');
  const { runtimeFacade } = await import('../../src/core/model_client.js');
  const activation = await import('../../src/managed_activation.js');
  const panel = await import('../../src/renderers/model_manager.js');
  return { controls, appState, requestState, runtimeFacade, activation, panel };
}

/** Lets every settled promise run its continuations. */
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}
