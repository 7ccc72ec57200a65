// Switches the chat to the managed model server on 18080, starting it when
// it is stopped or adopting the one that is already running.
//
// The switch holds only when the native side reports the server ready on
// exactly the managed endpoint and the page's own probe of that endpoint
// sees the same model. Any failure after the first native call rolls back in
// reverse order: the client returns to its previous endpoint (and probes it),
// and a server that this activation started is stopped. A server that was
// already running is never stopped here. The activation flag is set for the
// whole run, so no chat request can begin meanwhile, and cleared on every path.
import { isNative, getManagedRuntimeStatus, startManagedRuntime, stopManagedRuntime, waitManagedRuntimeReady } from './bridge.js';
import { MANAGED_ENDPOINT, runtimeFacade } from './core/model_client.js';
import { isRequestActive, renderStatus, setActivationRunning } from './request_state.js';
import { probeRuntime } from './runtime_probe.js';

export const ACTIVATION_MESSAGES = Object.freeze({
  NOT_NATIVE: "Runtime gestito disponibile solo nell'app desktop",
  MOCK: 'Attivazione non disponibile in modalità mock',
  BUSY: 'Attendi la conclusione della richiesta AI prima di cambiare modello',
  STARTING: 'Motore già in fase di avvio',
  NOT_READY: 'Il modello gestito non risulta pronto',
  NOT_CONFIRMED: 'La chat non ha confermato il modello gestito',
});

function isManagedReady(ready) {
  return (
    ready?.status === 'ready' &&
    ready.endpoint === MANAGED_ENDPOINT &&
    typeof ready.modelId === 'string' &&
    ready.modelId !== ''
  );
}

async function rollBack(marks) {
  if (marks.switched) {
    try {
      runtimeFacade.setLlamaEndpoint(marks.previous);
      await probeRuntime({ recordDiagnostics: false });
    } catch (error) {
      console.error('Errore ripristino runtime precedente:', error);
    }
  }
  if (marks.started) {
    try {
      await stopManagedRuntime();
    } catch (error) {
      console.error('Errore arresto runtime dopo attivazione fallita:', error);
    }
  }
}

async function startOrAdopt(marks) {
  const current = await getManagedRuntimeStatus();
  if (current?.status === 'stopped') {
    await startManagedRuntime();
    marks.started = true;
    return;
  }
  if (current?.status !== 'process_started') throw new Error(ACTIVATION_MESSAGES.STARTING);
}

/** Starts or adopts the managed server and moves the chat to it; gives the confirming probe's result. */
export async function activateManagedRuntime() {
  if (!isNative()) throw new Error(ACTIVATION_MESSAGES.NOT_NATIVE);
  if (runtimeFacade.getMode() !== 'llama') throw new Error(ACTIVATION_MESSAGES.MOCK);
  if (isRequestActive()) throw new Error(ACTIVATION_MESSAGES.BUSY);

  const marks = { previous: runtimeFacade.getEndpoint(), started: false, switched: false };
  setActivationRunning(true);
  renderStatus();
  try {
    await startOrAdopt(marks);
    const ready = await waitManagedRuntimeReady();
    if (!isManagedReady(ready)) throw new Error(ACTIVATION_MESSAGES.NOT_READY);
    runtimeFacade.setLlamaEndpoint(MANAGED_ENDPOINT);
    marks.switched = marks.previous !== MANAGED_ENDPOINT;
    const probe = await probeRuntime({ recordDiagnostics: false });
    if (probe.status !== 'ready' || probe.model?.id !== ready.modelId) {
      throw new Error(ACTIVATION_MESSAGES.NOT_CONFIRMED);
    }
    return probe;
  } catch (failure) {
    await rollBack(marks);
    throw failure;
  } finally {
    setActivationRunning(false);
    renderStatus();
  }
}
