// A fetch-shaped transport answered from a table of paths, and bodies that
// arrive piece by piece, for driving the model client without a server.
import { vi } from 'vitest';

const encoder = new TextEncoder();

/** Marks a point where the body stops sending (the read never completes). */
export const STALL = Symbol('stall');

/**
 * A body stream giving one piece per read: texts are encoded as UTF-8,
 * byte arrays pass unchanged, STALL never answers, an Error fails the read.
 * `log` records reads and the cancel.
 */
export function bodyOf(pieces, log = { reads: 0, cancelled: false }) {
  const queue = [...pieces];
  const stream = new ReadableStream(
    {
      pull(controller) {
        log.reads += 1;
        if (queue.length === 0) {
          controller.close();
          return undefined;
        }
        const piece = queue.shift();
        if (piece === STALL) return new Promise(() => {});
        if (piece instanceof Error) {
          controller.error(piece);
          return undefined;
        }
        controller.enqueue(typeof piece === 'string' ? encoder.encode(piece) : piece);
        return undefined;
      },
      cancel() {
        log.cancelled = true;
      },
    },
    { highWaterMark: 0 },
  );
  return { stream, log };
}

export function jsonResponse(status, value) {
  return new Response(typeof value === 'string' ? value : JSON.stringify(value), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

/** A server-sent events answer made of the given pieces; `log` sees reads and the cancel. */
export function sseResponse(pieces, log) {
  const body = bodyOf(pieces, log);
  return new Response(body.stream, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

/** One "data:" event of a streamed chunk carrying `content`. */
export function deltaEvent(content, newline = '\n') {
  return `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}${newline}${newline}`;
}

export const MODELS_ANSWER = {
  object: 'list',
  data: [{ id: 'qwen3-4b-instruct-2507', owned_by: 'llamacpp', meta: { size: 2497280256, n_params: 4022468096, n_ctx_train: 262144 } }],
};

/**
 * A transport over a table { path: (init, url) => Response | Promise }; a
 * missing path fails as a refused connection. Calls are recorded on the
 * returned mock.
 */
export function fakeTransport(routes) {
  return vi.fn(async (url, init) => {
    const path = new URL(url).pathname;
    const route = routes[path];
    if (!route) throw new TypeError('fetch failed');
    return route(init, url);
  });
}

/** A transport whose requests never get an answer unless their signal aborts. */
export function hangingTransport({ honourSignal = true } = {}) {
  return vi.fn(
    (_url, init) =>
      new Promise((_resolve, reject) => {
        if (!honourSignal) return;
        init.signal.addEventListener('abort', () => reject(init.signal.reason), { once: true });
      }),
  );
}
