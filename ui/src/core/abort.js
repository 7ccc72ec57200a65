// The chat request owns one abort controller; every step of the core tests
// its signal and fails with the caller's own abort reason, unchanged, so the
// request lifecycle can tell a user's stop from a failure.

export function throwIfAborted(signal) {
  if (!signal || !signal.aborted) return;
  if (typeof signal.throwIfAborted === 'function') signal.throwIfAborted();
  throw signal.reason ?? new DOMException('Richiesta annullata', 'AbortError');
}
