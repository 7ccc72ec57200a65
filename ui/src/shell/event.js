// Native events reach the page as "vantor:event" DOM events from the shell's
// relay; the detail is the event name, "\n", and the payload's JSON text.
const handlers = new Map();
let listening = false;

function onEvent(event) {
  const detail = event.detail;
  if (typeof detail !== 'string') return;
  const cut = detail.indexOf('\n');
  const name = detail.slice(0, cut);
  const list = handlers.get(name);
  if (!list) return;
  let payload;
  try {
    payload = JSON.parse(detail.slice(cut + 1));
  } catch {
    return;
  }
  for (const handler of [...list]) handler({ event: name, payload });
}

/** Listens to a named native event; resolves to a function that stops listening. */
export async function listen(name, handler) {
  if (!listening) {
    window.addEventListener('vantor:event', onEvent);
    listening = true;
  }
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name).add(handler);
  return () => {
    const list = handlers.get(name);
    if (list) list.delete(handler);
  };
}
