// The one module that calls the native bridge. A call is handed as a DOM
// event to the relay that the shell injects into an isolated world of the
// app's top frame; the relay forwards it to the native side and hands the
// answer back the same way. Event details are plain strings, the one kind of
// value both script worlds read alike.
//   call:  "vantor:call"  detail = JSON header {id, cmd, bytes} + "\n" + JSON arguments
//   reply: "vantor:reply" detail = id + "|" + ("o" answer JSON | "e" failure text)
const CALL_EVENT = 'vantor:call';
const REPLY_EVENT = 'vantor:reply';
let nextId = 1;
const pending = new Map();
let listening = false;

function onReply(event) {
  const detail = event.detail;
  if (typeof detail !== 'string') return;
  const bar = detail.indexOf('|');
  const id = Number(detail.slice(0, bar));
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  const kind = detail.charAt(bar + 1);
  const text = detail.slice(bar + 2);
  if (kind !== 'o') {
    call.reject(text);
    return;
  }
  try {
    call.resolve(JSON.parse(text));
  } catch (error) {
    call.reject(String(error));
  }
}

function ensureListening() {
  if (listening) return;
  window.addEventListener(REPLY_EVENT, onReply);
  listening = true;
}

/** Calls a native command by name; resolves with its answer, rejects with its failure text. */
export function invoke(cmd, args = {}) {
  ensureListening();
  const id = nextId++;
  const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  const payload = bytes ? 'null' : JSON.stringify(args ?? {});
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: `${JSON.stringify({ id, cmd, bytes })}\n${payload}` }));
  });
}
