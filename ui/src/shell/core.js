// The one module that calls the native bridge. A call travels as a window
// message to the relay that the shell injects into the app's top frame; the
// relay forwards it to the native side and posts the answer back.
const ORIGIN = globalThis.location ? globalThis.location.origin : '';
let nextId = 1;
const pending = new Map();
let listening = false;

function onMessage(event) {
  if (event.source !== window) return;
  const message = event.data;
  if (!message || message.vantor !== 'reply') return;
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if ('ok' in message) {
    try {
      call.resolve(message.ok === undefined ? null : JSON.parse(message.ok));
    } catch (error) {
      call.reject(String(error));
    }
  } else {
    call.reject(message.err);
  }
}

function ensureListening() {
  if (listening) return;
  window.addEventListener('message', onMessage);
  listening = true;
}

/** Calls a native command by name; resolves with its answer, rejects with its failure text. */
export function invoke(cmd, args = {}) {
  ensureListening();
  const id = nextId++;
  const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  const payload = bytes ? null : JSON.stringify(args ?? {});
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.postMessage({ vantor: 'call', id, cmd, args: payload, bytes }, ORIGIN || '*');
  });
}

/** True when the page runs inside the desktop shell. */
export function isShell() {
  return ORIGIN === 'app://localhost';
}
