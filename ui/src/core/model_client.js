// The page's only road to the model server (llama-server): readiness, the
// served model and the streamed chat completion, plus the facade through which
// every other module reaches the client of the current mode.
//
// Every request is bounded: a connection timer covers the wait for the
// response headers, and while an answer streams each body read is raced
// against a first-token or idle timer. Each request links its own abort
// controller to the caller's signal, so a caller's stop aborts the transfer
// and reaches the caller unconverted (the request lifecycle tells a stop from
// a failure by its own signal); every other failure is a `RuntimeError`.
//
// No DOM here. The transport is injected (`createLlamaRuntimeClient`), so
// tests drive the client with a fake or with Node's own fetch.
import { isNative, loadHttpBinding } from '../bridge.js';
import { appState } from '../state/app_state.js';

export const LOCAL_ENDPOINT = 'http://127.0.0.1:8080';
export const MANAGED_ENDPOINT = 'http://127.0.0.1:18080';
export const MOCK_ENDPOINT = 'mock://local';
const ALLOWED_ENDPOINTS = new Set([LOCAL_ENDPOINT, MANAGED_ENDPOINT]);

/** The runtime configuration, one object for the page's lifetime; only `llama.baseUrl` changes. */
export function createRuntimeConfig() {
  return {
    mode: 'llama',
    llama: {
      baseUrl: LOCAL_ENDPOINT,
      healthEndpoint: '/health',
      modelsEndpoint: '/v1/models',
      chatEndpoint: '/v1/chat/completions',
      temperature: 0.7,
      topP: 0.8,
      maxTokens: 512,
      contextWindow: 4096,
      timeouts: {
        healthMs: 3000,
        connectMs: 15000,
        firstTokenMs: 180000,
        streamIdleMs: 120000,
      },
    },
  };
}

export const runtimeConfig = createRuntimeConfig();

export const MESSAGES = Object.freeze({
  CONNECT_TIMEOUT: 'Timeout durante la connessione al runtime locale',
  FIRST_TOKEN_TIMEOUT: 'Timeout in attesa del primo token',
  IDLE_TIMEOUT: 'Il runtime non sta più producendo token',
  OFFLINE: 'Runtime locale non raggiungibile',
  LOADING: 'Il modello è ancora in caricamento',
  NOT_FOUND: 'Modello o endpoint non disponibile',
  NO_MODEL: 'Nessun modello caricato nel runtime locale',
  BAD_MODELS: 'Risposta /v1/models non valida',
  NO_STREAM: 'Il runtime non ha restituito uno stream leggibile',
  BAD_STREAM: 'Stream del runtime non valido',
  STREAM_ERROR: 'Errore durante la generazione',
  STREAM_CUT: 'Il runtime ha chiuso lo stream prima della fine della risposta',
  FETCH_UNAVAILABLE: "API Fetch non disponibile nell'ambiente corrente",
  SHELL_UNAVAILABLE: 'Il servizio HTTP della shell non è disponibile nel browser',
  SHELL_HTTP_UNAVAILABLE: 'Il plug-in HTTP della shell non è disponibile',
});

// The longest answer the page takes, in characters (UTF-16 code units). The
// page asks for at most 512 tokens, a few thousand characters; a server that
// streams far more (a runaway or hostile one, or an answer that never ends)
// is cut here, and the text received so far is kept as a failed answer.
export const ANSWER_CHAR_LIMIT = 100_000;
export const ANSWER_TOO_LONG = 'ANSWER_TOO_LONG';
export const ANSWER_TOO_LONG_MESSAGE = 'Risposta interrotta: superato il limite di 100.000 caratteri';
const EVENT_CHAR_LIMIT = 8 * ANSWER_CHAR_LIMIT;

export const EVIDENCE_HEADING = 'Evidenze documentali autorizzate per questa richiesta:';
const EVIDENCE_SEPARATOR = '\n\n---\n\n';

/** A failure of the model client: `code`, Italian `message`, `httpStatus` (or null) and the wrapped `cause`. */
export class RuntimeError extends Error {
  constructor(code, message, { httpStatus = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'RuntimeError';
    this.code = code;
    this.httpStatus = httpStatus;
  }
}

/** `baseUrl` with one trailing "/" removed, followed by the path. */
export function endpointUrl(baseUrl, path) {
  const base = baseUrl.endsWith('/') ? baseUrl.slice(0, -1) : baseUrl;
  return base + path;
}

function isFiniteNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

function isObject(value) {
  return value !== null && typeof value === 'object';
}

function abortReasonOf(signal) {
  return signal.reason ?? new DOMException('Richiesta annullata', 'AbortError');
}

// ---------------------------------------------------------------------------
// Transport

let shellFetchLoad = null;

// The shell's HTTP fetch, loaded once; a failed load is remembered, not retried.
function loadShellFetch() {
  if (!isNative()) return Promise.reject(new RuntimeError('SHELL_UNAVAILABLE', MESSAGES.SHELL_UNAVAILABLE));
  shellFetchLoad ??= loadHttpBinding().then((binding) => {
    if (typeof binding?.fetch !== 'function') {
      throw new RuntimeError('SHELL_HTTP_UNAVAILABLE', MESSAGES.SHELL_HTTP_UNAVAILABLE);
    }
    return binding.fetch;
  });
  return shellFetchLoad;
}

/**
 * Sends one request: through the shell's HTTP service inside the desktop
 * shell (the page's policy admits no direct connection), else through the
 * page's own fetch.
 */
export async function runtimeFetch(url, init) {
  if (isNative()) {
    const shellFetch = await loadShellFetch();
    return shellFetch(url, init);
  }
  if (typeof globalThis.fetch !== 'function') {
    throw new RuntimeError('FETCH_UNAVAILABLE', MESSAGES.FETCH_UNAVAILABLE);
  }
  return globalThis.fetch(url, init);
}

// An abort controller that follows the caller's signal, with the same reason.
function linkedController(signal) {
  const controller = new AbortController();
  if (!signal) return { controller, unlink: () => {} };
  if (signal.aborted) {
    controller.abort(signal.reason);
    return { controller, unlink: () => {} };
  }
  const follow = () => controller.abort(signal.reason);
  signal.addEventListener('abort', follow, { once: true });
  return { controller, unlink: () => signal.removeEventListener('abort', follow) };
}

// Settles when the signal aborts; `stop` removes the listener on the other paths.
function whenAborted(signal) {
  let stop = () => {};
  const promise = new Promise((_resolve, reject) => {
    if (signal.aborted) {
      reject(abortReasonOf(signal));
      return;
    }
    const onAbort = () => reject(abortReasonOf(signal));
    signal.addEventListener('abort', onAbort, { once: true });
    stop = () => signal.removeEventListener('abort', onAbort);
  });
  promise.catch(() => {});
  return { promise, stop };
}

function discardBody(response) {
  try {
    response?.body?.cancel?.()?.catch?.(() => {});
  } catch {
    // A body that cannot be cancelled is left to the collector.
  }
}

function mapConnectFailure(error, callerSignal, timedOut) {
  if (callerSignal?.aborted) return error;
  if (timedOut) return new RuntimeError('RUNTIME_TIMEOUT', MESSAGES.CONNECT_TIMEOUT, { cause: error });
  if (error instanceof RuntimeError) return error;
  return new RuntimeError('RUNTIME_OFFLINE', MESSAGES.OFFLINE, { cause: error });
}

// ---------------------------------------------------------------------------
// Server-sent events and the evidence message

/**
 * Parses the text of one event. Answers { text, done }: `text` is the piece of
 * answer it carries (or null), `done` marks "[DONE]". Reports usage and
 * timings to `onMetrics` before testing for an error member, so a failing
 * event still reports its figures; reports the reason the server gives for
 * ending the answer ("stop", or "length" at the token limit) to `onFinish`.
 */
export function parseSseEvent(eventText, onMetrics, onFinish) {
  const lines = eventText.split(/\r?\n/);
  const failure = lines.find((line) => line.startsWith('error:'));
  if (failure !== undefined) throw new RuntimeError('RUNTIME_STREAM_ERROR', streamErrorText(failure.slice(6)));
  const data = lines
    .filter((line) => line.startsWith('data:'))
    .map((line) => line.slice(5).replace(/^\s+/, ''))
    .join('\n')
    .trim();
  if (data === '') return { text: null, done: false };
  if (data === '[DONE]') return { text: null, done: true };
  let event;
  try {
    event = JSON.parse(data);
  } catch (error) {
    throw new RuntimeError('RUNTIME_BAD_RESPONSE', MESSAGES.BAD_STREAM, { cause: error });
  }
  if (!isObject(event)) return { text: null, done: false };
  const usage = isObject(event.usage) ? event.usage : null;
  const timings = isObject(event.timings) ? event.timings : null;
  if ((usage || timings) && typeof onMetrics === 'function') {
    onMetrics(generationMetrics(usage, timings));
  }
  if (event.error !== undefined && event.error !== null) {
    const message = typeof event.error?.message === 'string' && event.error.message ? event.error.message : MESSAGES.STREAM_ERROR;
    throw new RuntimeError('RUNTIME_STREAM_ERROR', message);
  }
  const choice = event.choices?.[0];
  if (typeof choice?.finish_reason === 'string' && typeof onFinish === 'function') onFinish(choice.finish_reason);
  const content = choice?.delta?.content;
  return { text: typeof content === 'string' ? content : null, done: false };
}

// llama-server reports a failure during generation with an "error:" line
// (instead of a "data:" event) carrying a JSON error object; its message is
// the server's own text.
function streamErrorText(rest) {
  const text = rest.trim();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return text || MESSAGES.STREAM_ERROR;
  }
  const message = value?.message ?? value?.error?.message;
  if (typeof message === 'string' && message !== '') return message;
  return typeof value === 'string' && value !== '' ? value : MESSAGES.STREAM_ERROR;
}

// The first `room` characters of a piece, without splitting a surrogate pair.
function withinLimit(text, room) {
  let end = Math.max(0, room);
  const unit = text.charCodeAt(end - 1);
  if (end > 0 && unit >= 0xd800 && unit <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

function generationMetrics(usage, timings) {
  let generatedTokens = null;
  if (isFiniteNumber(usage?.completion_tokens)) generatedTokens = usage.completion_tokens;
  else if (isFiniteNumber(timings?.predicted_n)) generatedTokens = timings.predicted_n;
  return {
    generatedTokens,
    tokensPerSecond: isFiniteNumber(timings?.predicted_per_second) ? timings.predicted_per_second : null,
    usage,
    timings,
  };
}

/** The system message carrying the retrieved passages, or null when none has text. */
export function buildEvidenceMessage(results) {
  const items = [];
  for (const result of results ?? []) {
    const item = result?.snippet ?? result;
    if (typeof item?.text !== 'string' || item.text.trim() === '') continue;
    const number = items.length + 1;
    let label = item.docName || item.docId || `Fonte ${number}`;
    if (item.page !== null && item.page !== undefined && item.page !== 0) label += `, pagina ${item.page}`;
    items.push(`[${label}]\n${item.text.trim()}`);
  }
  if (items.length === 0) return null;
  return { role: 'system', content: `${EVIDENCE_HEADING}\n\n${items.join(EVIDENCE_SEPARATOR)}` };
}

/**
 * The message list sent to the model: the context's messages with the
 * evidence message directly before the last user message (the question), or
 * last when there is none.
 */
export function withEvidence(payload, results) {
  const messages = (Array.isArray(payload) ? payload : []).map((message) => ({
    role: message?.role,
    content: message?.content,
  }));
  const evidence = buildEvidenceMessage(results);
  if (!evidence) return messages;
  const lastUser = messages.findLastIndex((message) => message.role === 'user');
  if (lastUser < 0) messages.push(evidence);
  else messages.splice(lastUser, 0, evidence);
  return messages;
}

// ---------------------------------------------------------------------------
// The llama-server client

/** The model's display name: the last non-empty component of its id. */
export function modelNameFromId(id) {
  const parts = String(id).split(/[\\/]/).filter((part) => part !== '');
  return parts.at(-1) || String(id) || 'Modello llama.cpp';
}

function modelInfoFrom(entry) {
  const id = String(entry.id);
  const meta = isObject(entry.meta) ? entry.meta : null;
  const number = (value) => (isFiniteNumber(value) ? value : null);
  return {
    id,
    name: modelNameFromId(id),
    ownedBy: entry.owned_by ?? null,
    sizeBytes: number(meta?.size),
    parameterCount: number(meta?.n_params),
    trainingContext: number(meta?.n_ctx_train),
    rawMeta: meta,
  };
}

/**
 * A llama-server client over `config` (a runtime configuration) and
 * `transport` (a fetch-shaped function; `runtimeFetch` in the page).
 */
export function createLlamaRuntimeClient({ config = runtimeConfig, transport = runtimeFetch } = {}) {
  const llama = () => config.llama;
  let modelCache = null;

  function url(path) {
    return endpointUrl(llama().baseUrl, path);
  }

  // Reads the whole body as text within `limitMs`, so a server that sends
  // its headers and then stalls cannot hold the page; the caller's abort ends
  // the wait at once. Both abort the request through its linked controller.
  async function readBody(response, limitMs, callerSignal, link) {
    const abort = callerSignal ? whenAborted(callerSignal) : null;
    let timer;
    const timeout = new Promise((_resolve, reject) => {
      timer = setTimeout(() => {
        link.controller.abort();
        reject(new RuntimeError('RUNTIME_TIMEOUT', MESSAGES.CONNECT_TIMEOUT));
      }, limitMs);
    });
    try {
      return await Promise.race([response.text(), timeout, ...(abort ? [abort.promise] : [])]);
    } finally {
      clearTimeout(timer);
      abort?.stop();
    }
  }

  // The error text of a failed answer: its JSON error message, message or
  // JSON text, else the body trimmed; an unreadable body gives "".
  async function errorTextOf(response, limitMs, callerSignal, link) {
    let raw;
    try {
      raw = await readBody(response, limitMs, callerSignal, link);
    } catch (error) {
      if (callerSignal?.aborted) throw error;
      return '';
    }
    let parsed;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return String(raw).trim();
    }
    if (typeof parsed?.error?.message === 'string' && parsed.error.message) return parsed.error.message;
    if (typeof parsed?.message === 'string' && parsed.message) return parsed.message;
    return JSON.stringify(parsed);
  }

  async function checkResponse(response, limitMs, callerSignal, link) {
    const { status } = response;
    if (status >= 200 && status < 300) return response;
    const text = await errorTextOf(response, limitMs, callerSignal, link);
    if (status === 503) throw new RuntimeError('RUNTIME_LOADING', text || MESSAGES.LOADING, { httpStatus: status });
    if (status === 404) throw new RuntimeError('MODEL_UNAVAILABLE', text || MESSAGES.NOT_FOUND, { httpStatus: status });
    throw new RuntimeError('RUNTIME_HTTP_ERROR', text || `Errore HTTP ${status} dal runtime locale`, { httpStatus: status });
  }

  // Sends a request and runs `then` on its response, both under the
  // connection timer and linked to the caller's signal; the timer ends when
  // `then` is done. A transport that ignores its signal cannot hold the
  // caller: every wait is raced against the linked controller, and a late
  // response is discarded.
  async function underTimer(requestUrl, init, limitMs, callerSignal, link, then) {
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      link.controller.abort();
    }, limitMs);
    const abort = whenAborted(link.controller.signal);
    let sent;
    try {
      sent = Promise.resolve().then(() => transport(requestUrl, { ...init, signal: link.controller.signal }));
      const response = await Promise.race([sent, abort.promise]);
      return await Promise.race([then(response), abort.promise]);
    } catch (error) {
      sent?.then(discardBody, () => {});
      throw mapConnectFailure(error, callerSignal, timedOut);
    } finally {
      clearTimeout(timer);
      abort.stop();
    }
  }

  // The chat request: the timer covers the wait for the headers only; the
  // body is read under the first-token and idle timers.
  function sendWithTimer(requestUrl, init, limitMs, callerSignal, link) {
    return underTimer(requestUrl, init, limitMs, callerSignal, link, (response) => response);
  }

  // A GET whose timer runs until `read` has read the body: a server that
  // sends its headers and then stalls times out like one that never answers.
  // `read` gets the response while the request is still linked to the
  // caller's signal, so reading its body stays abortable.
  async function getWithTimeout(requestUrl, limitMs, callerSignal, read) {
    const link = linkedController(callerSignal);
    try {
      return await underTimer(requestUrl, { method: 'GET' }, limitMs, callerSignal, link, (response) => read(response, link));
    } finally {
      link.unlink();
    }
  }

  async function health({ signal } = {}) {
    const { healthEndpoint, timeouts } = llama();
    try {
      return await getWithTimeout(url(healthEndpoint), timeouts.healthMs, signal, async (response, link) => {
        if (response.status === 503) {
          discardBody(response);
          return { status: 'loading', httpStatus: 503 };
        }
        await checkResponse(response, timeouts.healthMs, signal, link);
        await readBody(response, timeouts.healthMs, signal, link);
        return { status: 'ready', httpStatus: response.status };
      });
    } catch (error) {
      if (signal?.aborted) throw error;
      return { status: 'offline', error };
    }
  }

  async function getModelInfo({ signal } = {}) {
    const { modelsEndpoint, timeouts } = llama();
    const raw = await getWithTimeout(url(modelsEndpoint), timeouts.connectMs, signal, async (response, link) => {
      await checkResponse(response, timeouts.connectMs, signal, link);
      try {
        return await readBody(response, timeouts.connectMs, signal, link);
      } catch (error) {
        if (signal?.aborted || error instanceof RuntimeError) throw error;
        // The connection broke while the list arrived.
        throw new RuntimeError('RUNTIME_OFFLINE', MESSAGES.OFFLINE, { cause: error });
      }
    });
    let parsed;
    try {
      parsed = JSON.parse(raw);
    } catch (error) {
      throw new RuntimeError('RUNTIME_BAD_RESPONSE', MESSAGES.BAD_MODELS, { cause: error });
    }
    const first = Array.isArray(parsed?.data) ? parsed.data[0] : undefined;
    if (!isObject(first) || !first.id) throw new RuntimeError('MODEL_UNAVAILABLE', MESSAGES.NO_MODEL);
    modelCache = modelInfoFrom(first);
    return modelCache;
  }

  function chatBody(modelId, context, results) {
    const { temperature, topP, maxTokens } = llama();
    return JSON.stringify({
      model: modelId,
      messages: withEvidence(context?.payload, results),
      temperature,
      top_p: topP,
      max_tokens: maxTokens,
      stream: true,
      stream_options: { include_usage: true },
    });
  }

  // One body read, raced against the caller's abort and the phase's timer.
  async function readChunk(reader, limitMs, firstPhase, link, callerSignal) {
    let timer;
    const timeout = new Promise((_resolve, reject) => {
      timer = setTimeout(() => {
        link.controller.abort();
        const message = firstPhase ? MESSAGES.FIRST_TOKEN_TIMEOUT : MESSAGES.IDLE_TIMEOUT;
        reject(new RuntimeError('RUNTIME_TIMEOUT', message));
      }, limitMs);
    });
    const abort = callerSignal ? whenAborted(callerSignal) : null;
    try {
      return await Promise.race([reader.read(), timeout, ...(abort ? [abort.promise] : [])]);
    } catch (error) {
      if (callerSignal?.aborted || error instanceof RuntimeError) throw error;
      // The connection broke while the answer streamed.
      throw new RuntimeError('RUNTIME_OFFLINE', MESSAGES.OFFLINE, { cause: error });
    } finally {
      clearTimeout(timer);
      abort?.stop();
    }
  }

  async function* stream(context, results, options = {}) {
    const { signal, onMetrics, onFinish } = options ?? {};
    if (signal?.aborted) throw abortReasonOf(signal);
    const modelId = modelCache ? modelCache.id : (await getModelInfo({ signal })).id;
    const { chatEndpoint, timeouts } = llama();
    const link = linkedController(signal);
    let reader = null;
    try {
      const init = {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: chatBody(modelId, context, results),
      };
      const response = await sendWithTimer(url(chatEndpoint), init, timeouts.connectMs, signal, link);
      await checkResponse(response, timeouts.connectMs, signal, link);
      if (typeof response.body?.getReader !== 'function') {
        throw new RuntimeError('RUNTIME_BAD_RESPONSE', MESSAGES.NO_STREAM);
      }
      reader = response.body.getReader();
      const decoder = new TextDecoder('utf-8');
      let buffer = '';
      let produced = false;
      let ended = false;
      let received = 0;
      // One piece of the answer; past the length limit the part that fits is
      // handed out and the stream ends.
      function* answerPiece(text) {
        if (text.length > ANSWER_CHAR_LIMIT - received) {
          const piece = withinLimit(text, ANSWER_CHAR_LIMIT - received);
          if (piece) yield piece;
          throw new RuntimeError(ANSWER_TOO_LONG, ANSWER_TOO_LONG_MESSAGE);
        }
        received += text.length;
        yield text;
      }
      while (!ended) {
        if (signal?.aborted) throw abortReasonOf(signal);
        const limit = produced ? timeouts.streamIdleMs : timeouts.firstTokenMs;
        const { done, value } = await readChunk(reader, limit, !produced, link, signal);
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        const events = buffer.split(/\r?\n\r?\n/);
        buffer = events.pop();
        // An event that never ends would grow without bound; no event of an
        // answer within the limit comes near this size, escapes included.
        if (buffer.length > EVENT_CHAR_LIMIT) throw new RuntimeError(ANSWER_TOO_LONG, ANSWER_TOO_LONG_MESSAGE);
        for (const eventText of events) {
          // Several events can come in one read; none is handed out after
          // the caller has stopped.
          if (signal?.aborted) throw abortReasonOf(signal);
          const event = parseSseEvent(eventText, onMetrics, onFinish);
          if (event.text) {
            produced = true;
            yield* answerPiece(event.text);
          }
          if (event.done) {
            ended = true;
            break;
          }
        }
      }
      // A body that ends without a final blank line still carries its last
      // event; after "[DONE]" the unfinished tail is skipped like the rest.
      if (!ended) {
        buffer += decoder.decode();
        if (buffer.trim() !== '') {
          if (signal?.aborted) throw abortReasonOf(signal);
          const event = parseSseEvent(buffer, onMetrics, onFinish);
          if (event.text) {
            produced = true;
            yield* answerPiece(event.text);
          }
          ended = event.done;
        }
      }
      // An answer whose body ends without "[DONE]" was cut off (the server
      // died or the connection dropped between events): the text so far is
      // kept by the caller, but it is never a complete answer.
      if (!ended && produced) throw new RuntimeError('RUNTIME_STREAM_ERROR', MESSAGES.STREAM_CUT);
    } finally {
      if (reader) {
        try {
          reader.cancel().catch(() => {});
        } catch {
          // The stream is finished either way.
        }
      }
      link.unlink();
    }
  }

  return {
    clearModelCache() {
      modelCache = null;
    },
    health,
    getModelInfo,
    stream,
  };
}

export const llamaRuntimeClient = createLlamaRuntimeClient();

// ---------------------------------------------------------------------------
// The facade

/** "mock" when the page's address carries runtime=mock, else the configured mode. */
export function effectiveMode(config = runtimeConfig, search = globalThis.location?.search ?? '') {
  try {
    if (new URLSearchParams(search).get('runtime') === 'mock') return 'mock';
  } catch {
    // An address without a readable query runs in the configured mode.
  }
  return config.mode;
}

/**
 * The facade over the client of the effective mode. `clients` holds the
 * llama client and, once the development mock registers itself, the mock;
 * `state` is the page state whose request phase and runtime record the
 * endpoint switch reads and updates.
 */
export function createRuntimeFacade({
  config = runtimeConfig,
  clients = { llama: llamaRuntimeClient, mock: null },
  state = appState,
  mode = () => effectiveMode(config),
} = {}) {
  function clientFor(method) {
    const current = mode();
    const client = clients[current];
    if ((current !== 'llama' && current !== 'mock') || !client || typeof client[method] !== 'function') {
      throw new Error(`Runtime non supportato: ${current}`);
    }
    return client;
  }

  return {
    getMode: () => mode(),
    getEndpoint: () => (mode() === 'mock' ? MOCK_ENDPOINT : config.llama.baseUrl),
    setLlamaEndpoint(address) {
      if (mode() !== 'llama') throw new Error('Cambio endpoint non disponibile in modalità mock');
      if (state.request.phase !== 'idle') throw new Error('Non è possibile cambiare modello durante una richiesta attiva');
      if (!ALLOWED_ENDPOINTS.has(address)) throw new Error('Endpoint runtime non autorizzato');
      if (address === config.llama.baseUrl) return address;
      config.llama.baseUrl = address;
      clients.llama?.clearModelCache?.();
      state.runtime.endpoint = address;
      state.runtime.model = null;
      state.runtime.status = 'unknown';
      return address;
    },
    async health(options) {
      return clientFor('health').health(options);
    },
    async getModelInfo(options) {
      return clientFor('getModelInfo').getModelInfo(options);
    },
    stream(context, results, options) {
      return clientFor('stream').stream(context, results, options);
    },
    /** Installs the development mock client (it keeps its own module). */
    setMockRuntime(client) {
      clients.mock = client;
    },
  };
}

export const runtimeFacade = createRuntimeFacade();
