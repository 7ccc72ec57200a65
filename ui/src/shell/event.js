// Native events reach the page as window messages posted by the shell's relay.
const handlers = new Map();
let listening = false;

function onMessage(event) {
  if (event.source !== window) return;
  const message = event.data;
  if (!message || message.vantor !== 'event') return;
  const list = handlers.get(message.name);
  if (!list) return;
  let payload;
  try {
    payload = JSON.parse(message.payload);
  } catch {
    return;
  }
  for (const handler of [...list]) handler({ event: message.name, payload });
}

/** Listens to a named native event; resolves to a function that stops listening. */
export async function listen(name, handler) {
  if (!listening) {
    window.addEventListener('message', onMessage);
    listening = true;
  }
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name).add(handler);
  return () => {
    const list = handlers.get(name);
    if (list) list.delete(handler);
  };
}
