// fetch through the shell's HTTP service: the page's only way to the local
// model server (its content security policy admits no direct connection).
// The shell reaches http://127.0.0.1 and http://localhost only, and refuses
// anything else with "url not allowed on the configured scope: <url>".
//
// The body is a ReadableStream fed by one fetch_read_body call per piece,
// so server-sent events reach the reader as the server sends them. An
// AbortSignal cancels the request (fetch_cancel) or, once the response has
// arrived, its body (fetch_cancel_body).
import { invoke } from './core.js';

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function abortReason(signal) {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function headerPairs(headers) {
  if (!headers) return [];
  if (headers instanceof Headers) return [...headers.entries()];
  if (Array.isArray(headers)) return headers.map(([name, value]) => [String(name), String(value)]);
  return Object.entries(headers).map(([name, value]) => [name, String(value)]);
}

function hasHeader(pairs, name) {
  return pairs.some(([key]) => key.toLowerCase() === name);
}

function bytesToBase64(bytes) {
  let binary = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(binary);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The request body as the command takes it: text as `data`, bytes as
// `dataBase64`.
async function encodeBody(body, headers) {
  if (body === undefined || body === null) return {};
  if (typeof body === 'string') return { data: body };
  if (body instanceof URLSearchParams) {
    if (!hasHeader(headers, 'content-type')) headers.push(['Content-Type', 'application/x-www-form-urlencoded;charset=UTF-8']);
    return { data: body.toString() };
  }
  if (body instanceof ArrayBuffer) return { dataBase64: bytesToBase64(new Uint8Array(body)) };
  if (ArrayBuffer.isView(body)) {
    return { dataBase64: bytesToBase64(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)) };
  }
  if (typeof Blob !== 'undefined' && body instanceof Blob) {
    if (body.type && !hasHeader(headers, 'content-type')) headers.push(['Content-Type', body.type]);
    return { dataBase64: bytesToBase64(new Uint8Array(await body.arrayBuffer())) };
  }
  throw new TypeError('Unsupported request body');
}

function requestUrl(input) {
  if (input instanceof URL) return input.href;
  if (typeof input === 'string') return input;
  if (input && typeof input.url === 'string') return input.url;
  return String(input);
}

function failure(error) {
  return error instanceof Error ? error : new Error(String(error));
}

/** A fetch-shaped call: resolves to a Response whose body streams as the server sends it. */
export async function fetch(input, init = {}) {
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortReason(signal);

  const headers = headerPairs(init.headers);
  const body = await encodeBody(init.body, headers);
  const clientConfig = {
    method: init.method ?? 'GET',
    url: requestUrl(input),
    headers,
    ...body,
  };
  if (init.connectTimeout) clientConfig.connectTimeout = init.connectTimeout;

  let rid;
  try {
    rid = await invoke('plugin:http|fetch', { clientConfig });
  } catch (error) {
    throw failure(error);
  }

  // One state for the abort handler and the body: which call ends the request.
  let phase = 'sending';
  let controller = null;
  const onAbort = () => {
    if (phase === 'sending') {
      invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    } else if (phase === 'streaming') {
      invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
      phase = 'done';
      controller?.error(abortReason(signal));
    }
  };
  signal?.addEventListener('abort', onAbort, { once: true });
  const stopListening = () => signal?.removeEventListener('abort', onAbort);
  // An abort while the request was being registered fired before anyone
  // listened: cancel the native request now instead of sending it.
  if (signal?.aborted) {
    onAbort();
    stopListening();
    phase = 'done';
    throw abortReason(signal);
  }

  let head;
  try {
    head = await invoke('plugin:http|fetch_send', { rid });
  } catch (error) {
    stopListening();
    phase = 'done';
    if (signal?.aborted) throw abortReason(signal);
    throw failure(error);
  }
  if (signal?.aborted) {
    stopListening();
    phase = 'done';
    invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
    throw abortReason(signal);
  }
  phase = 'streaming';

  let stream = null;
  if (!NULL_BODY_STATUSES.has(head.status)) {
    stream = new ReadableStream({
      start(streamController) {
        controller = streamController;
      },
      async pull(streamController) {
        if (phase !== 'streaming') return;
        let piece;
        try {
          piece = await invoke('plugin:http|fetch_read_body', { rid });
        } catch (error) {
          if (phase !== 'streaming') return;
          phase = 'done';
          stopListening();
          streamController.error(failure(error));
          return;
        }
        if (phase !== 'streaming') return;
        if (piece === null) {
          phase = 'done';
          stopListening();
          streamController.close();
          return;
        }
        streamController.enqueue(base64ToBytes(piece));
      },
      cancel() {
        if (phase !== 'streaming') return undefined;
        phase = 'done';
        stopListening();
        return invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
      },
      // A piece is asked for only when the reader wants one: nothing is
      // read ahead of the page.
    }, { highWaterMark: 0 });
  } else {
    phase = 'done';
    stopListening();
    invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
  }

  const responseHeaders = new Headers();
  for (const [name, value] of head.headers ?? []) {
    try {
      responseHeaders.append(name, value);
    } catch {
      // A header the web platform cannot hold is left out, as a browser would.
    }
  }
  const response = new Response(stream, {
    status: head.status,
    statusText: head.statusText ?? '',
    headers: responseHeaders,
  });
  Object.defineProperty(response, 'url', { value: head.url, enumerable: true });
  return response;
}
