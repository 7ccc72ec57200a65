// @vitest-environment node
import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  RuntimeError,
  createLlamaRuntimeClient,
  createRuntimeConfig,
  createRuntimeFacade,
  effectiveMode,
  parseSseEvent,
  runtimeFetch,
  withEvidence,
} from '../../src/core/model_client.js';
import { createAppState } from '../../src/state/app_state.js';
import {
  MODELS_ANSWER,
  STALL,
  deltaEvent,
  fakeTransport,
  hangingTransport,
  jsonResponse,
  sseResponse,
} from './fake_transport.js';

function clientWith(routes, configure = () => {}) {
  const config = createRuntimeConfig();
  configure(config);
  const transport = typeof routes === 'function' ? routes : fakeTransport(routes);
  return { client: createLlamaRuntimeClient({ config, transport }), transport, config };
}

const modelsRoute = () => jsonResponse(200, MODELS_ANSWER);

async function collect(iterable) {
  const pieces = [];
  for await (const piece of iterable) pieces.push(piece);
  return pieces;
}

async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error('expected a failure');
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('health', () => {
  test('a base address with a trailing "/" still yields one "/" before the path', async () => {
    const { client, transport } = clientWith({ '/health': () => jsonResponse(200, { status: 'ok' }) }, (config) => {
      config.llama.baseUrl = 'http://127.0.0.1:8080/';
    });
    expect(await client.health()).toEqual({ status: 'ready', httpStatus: 200 });
    expect(transport.mock.calls[0][0]).toBe('http://127.0.0.1:8080/health');
    expect(transport.mock.calls[0][1].method).toBe('GET');
  });

  test('503 answers "loading" without reading the body', async () => {
    let read = false;
    const body = new ReadableStream({
      pull() {
        read = true;
      },
    }, { highWaterMark: 0 });
    const { client } = clientWith({ '/health': () => new Response(body, { status: 503 }) });
    expect(await client.health()).toEqual({ status: 'loading', httpStatus: 503 });
    expect(read).toBe(false);
  });

  test.each([
    ['500 with an error message', () => jsonResponse(500, { error: { code: 500, message: 'guasto interno' } }), 'RUNTIME_HTTP_ERROR', 'guasto interno', 500],
    ['a refused connection', null, 'RUNTIME_OFFLINE', 'Runtime locale non raggiungibile', null],
  ])('%s answers "offline" with the failure', async (_name, route, code, message, httpStatus) => {
    const { client } = clientWith(route ? { '/health': route } : {});
    const result = await client.health();
    expect(result.status).toBe('offline');
    expect(result.error).toBeInstanceOf(RuntimeError);
    expect(result.error).toMatchObject({ name: 'RuntimeError', code, message, httpStatus });
  });

  test('no answer within 3,000 ms is a connection timeout, even from a transport that ignores its signal', async () => {
    vi.useFakeTimers();
    for (const honourSignal of [true, false]) {
      const { client } = clientWith(hangingTransport({ honourSignal }));
      const pending = client.health();
      await vi.advanceTimersByTimeAsync(2999);
      let settled = false;
      pending.then(() => {
        settled = true;
      });
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      const result = await pending;
      expect(result.status).toBe('offline');
      expect(result.error).toMatchObject({ code: 'RUNTIME_TIMEOUT', message: 'Timeout durante la connessione al runtime locale' });
      expect(result.error.cause).toBeDefined();
    }
  });

  test.each([
    ['/health', (client) => client.health().then((result) => result.error), 3000],
    ['/v1/models', (client) => failureOf(client.getModelInfo()), 15000],
  ])('%s: headers that arrive late and a body that then stalls still time out on the one timer', async (path, call, limit) => {
    vi.useFakeTimers();
    const route = () => new Promise((resolve) => {
      setTimeout(() => resolve(sseResponse(['{"status"', STALL])), limit - 100);
    });
    const { client } = clientWith({ [path]: route });
    let error = null;
    const pending = call(client).then((value) => {
      error = value;
    });
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(error).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    await pending;
    expect(error).toMatchObject({ code: 'RUNTIME_TIMEOUT', message: 'Timeout durante la connessione al runtime locale' });
  });

  test("the caller's abort during the connection wait fails with the abort itself", async () => {
    const { client } = clientWith(hangingTransport());
    const controller = new AbortController();
    const pending = client.health({ signal: controller.signal });
    const reason = new DOMException('Richiesta annullata', 'AbortError');
    controller.abort(reason);
    expect(await failureOf(pending)).toBe(reason);
  });
});

describe('model information', () => {
  test('reads the first served model and keeps it for the chat', async () => {
    const { client } = clientWith({ '/v1/models': modelsRoute });
    expect(await client.getModelInfo()).toEqual({
      id: 'qwen3-4b-instruct-2507',
      name: 'qwen3-4b-instruct-2507',
      ownedBy: 'llamacpp',
      sizeBytes: 2497280256,
      parameterCount: 4022468096,
      trainingContext: 262144,
      rawMeta: MODELS_ANSWER.data[0].meta,
    });
  });

  test.each([
    ['org/famiglia/modello.gguf', 'modello.gguf'],
    ['C:\\modelli\\qwen.gguf\\', 'qwen.gguf'],
    ['solo-id', 'solo-id'],
    ['///', '///'],
  ])('the id %s is named %s', async (id, name) => {
    const { client } = clientWith({ '/v1/models': () => jsonResponse(200, { data: [{ id }] }) });
    const info = await client.getModelInfo();
    expect(info).toMatchObject({ id, name, ownedBy: null, sizeBytes: null, parameterCount: null, rawMeta: null });
  });

  test('meta figures that are not finite numbers become null', async () => {
    const answer = { data: [{ id: 'm', meta: { size: '12', n_params: null, n_ctx_train: 4096 } }] };
    const { client } = clientWith({ '/v1/models': () => jsonResponse(200, answer) });
    expect(await client.getModelInfo()).toMatchObject({ sizeBytes: null, parameterCount: null, trainingContext: 4096 });
  });

  test.each([
    ['404 with an error message', jsonResponse(404, { error: { message: 'Modello assente' } }), 'MODEL_UNAVAILABLE', 'Modello assente', 404],
    ['404 with an empty body', () => new Response('', { status: 404 }), 'MODEL_UNAVAILABLE', 'Modello o endpoint non disponibile', 404],
    ['503 with an empty body', () => new Response(null, { status: 503 }), 'RUNTIME_LOADING', 'Il modello è ancora in caricamento', 503],
    ['503 with a message', jsonResponse(503, { message: 'Loading model' }), 'RUNTIME_LOADING', 'Loading model', 503],
    ['502 with a text body', () => new Response('  gateway rotto \n', { status: 502 }), 'RUNTIME_HTTP_ERROR', 'gateway rotto', 502],
    ['500 with other JSON', jsonResponse(500, { detail: 1 }), 'RUNTIME_HTTP_ERROR', '{"detail":1}', 500],
    ['500 with an empty body', () => new Response('', { status: 500 }), 'RUNTIME_HTTP_ERROR', 'Errore HTTP 500 dal runtime locale', 500],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 }), 'RUNTIME_BAD_RESPONSE', 'Risposta /v1/models non valida', null],
    ['an empty model list', jsonResponse(200, { data: [] }), 'MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale', null],
    ['a first model without id', jsonResponse(200, { data: [{ id: '' }, { id: 'b' }] }), 'MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale', null],
    ['no list at all', jsonResponse(200, null), 'MODEL_UNAVAILABLE', 'Nessun modello caricato nel runtime locale', null],
  ])('%s fails with %s', async (_name, answer, code, message, httpStatus) => {
    const route = typeof answer === 'function' ? answer : () => answer.clone();
    const { client } = clientWith({ '/v1/models': route });
    const error = await failureOf(client.getModelInfo());
    expect(error).toBeInstanceOf(RuntimeError);
    expect(error).toMatchObject({ code, message, httpStatus });
  });

  test('the model list waits 15,000 ms for its headers', async () => {
    vi.useFakeTimers();
    const { client } = clientWith(hangingTransport());
    const pending = failureOf(client.getModelInfo());
    await vi.advanceTimersByTimeAsync(14999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ code: 'RUNTIME_TIMEOUT', message: 'Timeout durante la connessione al runtime locale' });
  });

  test('a list whose connection breaks while it arrives fails as offline', async () => {
    const { client } = clientWith({ '/v1/models': () => sseResponse(['{"data":[', new TypeError('terminated')]) });
    expect(await failureOf(client.getModelInfo())).toMatchObject({ code: 'RUNTIME_OFFLINE', message: 'Runtime locale non raggiungibile' });
  });

  test('a body that stalls after the headers cannot hold the caller', async () => {
    vi.useFakeTimers();
    const { client } = clientWith({ '/v1/models': () => sseResponse([STALL]) });
    const pending = failureOf(client.getModelInfo());
    await vi.advanceTimersByTimeAsync(15000);
    expect(await pending).toMatchObject({ code: 'RUNTIME_TIMEOUT' });
  });
});

describe('event parsing', () => {
  test.each([
    ['comment and event lines alone', ': ping\nevent: message\nid: 4', { text: null, done: false }],
    ['the end marker', 'data: [DONE]', { text: null, done: true }],
    ['a delta without content', 'data: {"choices":[{"delta":{"role":"assistant","content":null}}]}', { text: null, done: false }],
    ['two data lines joined by a line break', 'data: {"choices":[{"delta":\r\ndata:{"content":"ciao"}}]}', { text: 'ciao', done: false }],
    ['a JSON value that is not an object', 'data: 42', { text: null, done: false }],
  ])('%s', (_name, text, expected) => {
    expect(parseSseEvent(text)).toEqual(expected);
  });

  test('data that is neither empty, the end marker nor JSON is refused', () => {
    expect(() => parseSseEvent('data: {rotto')).toThrow(expect.objectContaining({ code: 'RUNTIME_BAD_RESPONSE', message: 'Stream del runtime non valido' }));
  });

  test.each([
    ['usage tokens first', { usage: { completion_tokens: 7 }, timings: { predicted_n: 9, predicted_per_second: 41.5 } }, 7, 41.5],
    ['timings when usage has no count', { usage: { completion_tokens: '7' }, timings: { predicted_n: 9 } }, 9, null],
    ['nothing finite', { usage: { total_tokens: 3 } }, null, null],
  ])('metrics: %s', (_name, event, generatedTokens, tokensPerSecond) => {
    const onMetrics = vi.fn();
    parseSseEvent(`data: ${JSON.stringify({ choices: [], ...event })}`, onMetrics);
    expect(onMetrics).toHaveBeenCalledWith({
      generatedTokens,
      tokensPerSecond,
      usage: event.usage ?? null,
      timings: event.timings ?? null,
    });
  });

  test('an error event reports its metrics before it fails', () => {
    const onMetrics = vi.fn();
    const event = 'data: {"error":{"message":"memoria esaurita"},"timings":{"predicted_n":3}}';
    expect(() => parseSseEvent(event, onMetrics)).toThrow(expect.objectContaining({ code: 'RUNTIME_STREAM_ERROR', message: 'memoria esaurita' }));
    expect(onMetrics).toHaveBeenCalledOnce();
    expect(() => parseSseEvent('data: {"error":{}}')).toThrow('Errore durante la generazione');
  });
});

describe('evidence message', () => {
  const question = { role: 'user', content: 'Domanda?' };
  const history = [
    { role: 'system', content: 'Regole', extra: 'tolto' },
    { role: 'user', content: 'Prima' },
    { role: 'assistant', content: 'Risposta' },
    question,
  ];

  test('goes right before the question, labelled and numbered', () => {
    const results = [
      { snippet: { docName: 'Contratto.docx', docId: 'doc-1', page: 4, text: '  Penale del 10%.  ' } },
      { snippet: { docName: '', docId: 'doc-2', page: 0, text: 'Durata annuale.' } },
      { snippet: { text: '   ' } },
      { docName: '', docId: '', page: null, text: 'Testo senza nome.' },
    ];
    const messages = withEvidence(history, results);
    expect(messages.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'system', 'user']);
    expect(messages[0]).toEqual({ role: 'system', content: 'Regole' });
    expect(messages[3].content).toBe(
      'Evidenze documentali autorizzate per questa richiesta:\n\n' +
        '[Contratto.docx, pagina 4]\nPenale del 10%.\n\n---\n\n' +
        '[doc-2]\nDurata annuale.\n\n---\n\n' +
        '[Fonte 3]\nTesto senza nome.',
    );
    expect(messages[4]).toEqual(question);
  });

  test.each([
    ['only blank passages leave the list unchanged', history, [{ snippet: { text: ' ' } }, { text: 42 }], history.length, -1],
    ['without a user message the evidence comes last', [{ role: 'system', content: 'Regole' }], [{ text: 'Passo' }], 2, 1],
    ['a missing payload gives the evidence alone', undefined, [{ text: 'Passo' }], 1, 0],
  ])('%s', (_name, payload, results, length, evidenceAt) => {
    const messages = withEvidence(payload, results);
    expect(messages).toHaveLength(length);
    expect(messages.findIndex((m) => m.content?.startsWith?.('Evidenze'))).toBe(evidenceAt);
  });
});

describe('streamed chat', () => {
  const context = { payload: [{ role: 'system', content: 'Sei Vantor.' }, { role: 'user', content: 'Ciao' }] };

  function chatClient(pieces, { log, models = modelsRoute, configure } = {}) {
    return clientWith(
      { '/v1/models': models, '/v1/chat/completions': () => sseResponse(pieces, log) },
      configure,
    );
  }

  test('sends the request in the fixed form and yields each piece as it is parsed', async () => {
    const { client, transport } = chatClient([deltaEvent('Buon'), deltaEvent('giorno'), 'data: [DONE]\n\n']);
    const pieces = await collect(client.stream(context, [{ snippet: { docName: 'A', text: 'passo' } }]));
    expect(pieces).toEqual(['Buon', 'giorno']);
    const [url, init] = transport.mock.calls[1];
    expect(url).toBe('http://127.0.0.1:8080/v1/chat/completions');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', Accept: 'text/event-stream' });
    const body = JSON.parse(init.body);
    expect(Object.keys(body)).toEqual(['model', 'messages', 'temperature', 'top_p', 'max_tokens', 'stream', 'stream_options']);
    expect(body).toMatchObject({
      model: 'qwen3-4b-instruct-2507',
      temperature: 0.7,
      top_p: 0.8,
      max_tokens: 512,
      stream: true,
      stream_options: { include_usage: true },
    });
    expect(body.messages.map((m) => m.role)).toEqual(['system', 'system', 'user']);
  });

  test('asks for the model list once; later streams use the kept id', async () => {
    const { client, transport } = clientWith({
      '/v1/models': modelsRoute,
      '/v1/chat/completions': () => sseResponse([deltaEvent('x'), 'data: [DONE]\n\n']),
    });
    await collect(client.stream(context, []));
    await collect(client.stream(context, []));
    expect(transport.mock.calls.map(([url]) => new URL(url).pathname)).toEqual([
      '/v1/models', '/v1/chat/completions', '/v1/chat/completions',
    ]);
    client.clearModelCache();
    await collect(client.stream(context, []));
    expect(transport).toHaveBeenCalledTimes(5);
  });

  const accented = 'Perché è già così';
  const lfStream = `${deltaEvent('Perché ')}${deltaEvent('è già così')}data: [DONE]\n\n`;
  const crlfStream = `${deltaEvent('Perché ', '\r\n')}${deltaEvent('è già così', '\r\n')}data: [DONE]\r\n\r\n`;
  const bytesOf = (text) => [...new TextEncoder().encode(text)].map((byte) => new Uint8Array([byte]));

  test.each([
    ['LF framing in one read', [lfStream]],
    ['CR LF framing in one read', [crlfStream]],
    ['LF framing one byte per read (characters split across reads)', bytesOf(lfStream)],
    ['CR LF framing one byte per read', bytesOf(crlfStream)],
  ])('%s gives the same text', async (_name, pieces) => {
    const { client } = chatClient(pieces);
    expect((await collect(client.stream(context, []))).join('')).toBe(accented);
  });

  const LIMIT = 100000;
  test.each([
    ['two pieces that pass the limit', [deltaEvent('x'.repeat(60000)), deltaEvent('y'.repeat(60000))],
      'x'.repeat(60000) + 'y'.repeat(40000)],
    ['a piece whose last character would be cut in half', [deltaEvent('a'.repeat(LIMIT - 1) + '😀')], 'a'.repeat(LIMIT - 1)],
    ['an answer that never ends', Array.from({ length: 30 }, () => deltaEvent('z'.repeat(4000))), 'z'.repeat(LIMIT)],
    ['an event that never ends', ['data: {"choices":[{"delta":{"content":"', ...Array.from({ length: 250 }, () => 'w'.repeat(4000))], ''],
  ])('%s: the answer ends at its length limit with the text before it', async (_name, events, expected) => {
    const log = { reads: 0, cancelled: false };
    const { client } = chatClient([...events, 'data: [DONE]\n\n'], { log });
    const pieces = [];
    const error = await failureOf(collect({
      async* [Symbol.asyncIterator]() {
        for await (const piece of client.stream(context, [])) {
          pieces.push(piece);
          yield piece;
        }
      },
    }));
    expect(error).toBeInstanceOf(RuntimeError);
    expect(error).toMatchObject({ code: 'ANSWER_TOO_LONG', message: 'Risposta interrotta: superato il limite di 100.000 caratteri' });
    expect(pieces.join('')).toBe(expected);
    expect(log.cancelled).toBe(true);
  });

  test('the end marker stops reading: later events are skipped and the body is cancelled', async () => {
    const log = { reads: 0, cancelled: false };
    const { client } = chatClient([`${deltaEvent('a')}data: [DONE]\n\ndata: {rotto\n\n`, deltaEvent('mai')], { log });
    expect(await collect(client.stream(context, []))).toEqual(['a']);
    expect(log.cancelled).toBe(true);
  });

  test('a body ending without the end marker or a final blank line still yields its last event, then fails as cut off', async () => {
    const { client } = chatClient([deltaEvent('uno'), 'data: {"choices":[{"delta":{"content":"due"}}]}']);
    const received = [];
    const error = await failureOf((async () => {
      for await (const piece of client.stream(context, [])) received.push(piece);
    })());
    expect(received).toEqual(['uno', 'due']);
    expect(error).toMatchObject({ code: 'RUNTIME_STREAM_ERROR', message: 'Il runtime ha chiuso lo stream prima della fine della risposta' });
  });

  test.each([
    ['a final end marker without a blank line', [deltaEvent('uno'), 'data: [DONE]'], ['uno']],
    ['a body with no text and no end marker', ['data: {"choices":[],"usage":{"completion_tokens":0}}\n\n'], []],
  ])('%s is a complete answer', async (_name, pieces, expected) => {
    const { client } = chatClient(pieces);
    expect(await collect(client.stream(context, []))).toEqual(expected);
  });

  test('usage-only events report metrics and yield nothing', async () => {
    const onMetrics = vi.fn();
    const { client } = chatClient([
      deltaEvent('ok'),
      'data: {"choices":[],"usage":{"completion_tokens":5},"timings":{"predicted_per_second":30}}\n\n',
      'data: [DONE]\n\n',
    ]);
    expect(await collect(client.stream(context, [], { onMetrics, extra: true }))).toEqual(['ok']);
    expect(onMetrics).toHaveBeenCalledWith(expect.objectContaining({ generatedTokens: 5, tokensPerSecond: 30 }));
  });

  test.each([
    ['an error event', [deltaEvent('parte'), 'data: {"error":{"message":"errore simulato"}}\n\n'], 'RUNTIME_STREAM_ERROR', 'errore simulato'],
    ['an "error:" line of the server', [deltaEvent('parte'), 'error: {"code":500,"message":"contesto pieno","type":"server_error"}\n\n'], 'RUNTIME_STREAM_ERROR', 'contesto pieno'],
    ['an "error:" line that is not JSON', [deltaEvent('parte'), 'error: qualcosa non va\n\n'], 'RUNTIME_STREAM_ERROR', 'qualcosa non va'],
    ['an empty "error:" line', [deltaEvent('parte'), 'error:\n\n'], 'RUNTIME_STREAM_ERROR', 'Errore durante la generazione'],
    ['a body cut off after text', [deltaEvent('parte')], 'RUNTIME_STREAM_ERROR', 'Il runtime ha chiuso lo stream prima della fine della risposta'],
    ['invalid event data', [deltaEvent('parte'), 'data: {rotto\n\n'], 'RUNTIME_BAD_RESPONSE', 'Stream del runtime non valido'],
    ['a broken connection', [deltaEvent('parte'), new TypeError('terminated')], 'RUNTIME_OFFLINE', 'Runtime locale non raggiungibile'],
  ])('%s ends the stream after the pieces already given', async (_name, pieces, code, message) => {
    const log = { reads: 0, cancelled: false };
    const { client } = chatClient(pieces, { log });
    const received = [];
    const error = await failureOf((async () => {
      for await (const piece of client.stream(context, [])) received.push(piece);
    })());
    expect(received).toEqual(['parte']);
    expect(error).toMatchObject({ code, message });
  });

  test('an answer without a readable body fails', async () => {
    const { client } = clientWith({ '/v1/models': modelsRoute, '/v1/chat/completions': () => new Response(null, { status: 200 }) });
    expect(await failureOf(collect(client.stream(context, [])))).toMatchObject({
      code: 'RUNTIME_BAD_RESPONSE',
      message: 'Il runtime non ha restituito uno stream leggibile',
    });
  });

  test('a failing model query or chat answer ends the stream with its error', async () => {
    const noModels = clientWith({ '/v1/models': () => jsonResponse(200, { data: [] }) });
    expect(await failureOf(collect(noModels.client.stream(context, [])))).toMatchObject({ code: 'MODEL_UNAVAILABLE' });
    const loading = clientWith({ '/v1/models': modelsRoute, '/v1/chat/completions': () => jsonResponse(503, { error: { message: 'Loading model' } }) });
    expect(await failureOf(collect(loading.client.stream(context, [])))).toMatchObject({ code: 'RUNTIME_LOADING', message: 'Loading model', httpStatus: 503 });
  });

  test('empty pieces keep the first-token limit; after a piece the idle limit applies and the request is aborted', async () => {
    vi.useFakeTimers();
    const emptyThenStall = chatClient([deltaEvent(''), STALL]);
    const first = failureOf(collect(emptyThenStall.client.stream(context, [])));
    await vi.advanceTimersByTimeAsync(120000);
    let settled = false;
    first.then(() => {
      settled = true;
    });
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(await first).toMatchObject({ code: 'RUNTIME_TIMEOUT', message: 'Timeout in attesa del primo token' });

    const log = { reads: 0, cancelled: false };
    const pieceThenStall = chatClient([deltaEvent('uno'), STALL], { log });
    const received = [];
    const idle = failureOf((async () => {
      for await (const piece of pieceThenStall.client.stream(context, [])) received.push(piece);
    })());
    await vi.advanceTimersByTimeAsync(120000);
    expect(await idle).toMatchObject({ code: 'RUNTIME_TIMEOUT', message: 'Il runtime non sta più producendo token' });
    expect(received).toEqual(['uno']);
    const chatInit = pieceThenStall.transport.mock.calls[1][1];
    expect(chatInit.signal.aborted).toBe(true);
    expect(log.cancelled).toBe(true);
  });

  test("the caller's abort while a piece is awaited fails with the abort reason and cancels the body", async () => {
    const log = { reads: 0, cancelled: false };
    const { client, transport } = chatClient([deltaEvent('uno'), STALL], { log });
    const controller = new AbortController();
    const reason = new DOMException('Richiesta annullata', 'AbortError');
    const iterator = client.stream(context, [], { signal: controller.signal })[Symbol.asyncIterator]();
    expect(await iterator.next()).toEqual({ value: 'uno', done: false });
    const next = iterator.next();
    controller.abort(reason);
    expect(await failureOf(next)).toBe(reason);
    expect(log.cancelled).toBe(true);
    expect(transport.mock.calls[1][1].signal.aborted).toBe(true);
  });

  // Pieces that came in one read (a busy page reads late) are not handed
  // out once the caller has stopped.
  test("the caller's abort between two pieces of one read ends the sequence with the abort reason", async () => {
    const log = { reads: 0, cancelled: false };
    const { client } = chatClient([deltaEvent('uno') + deltaEvent('due'), STALL], { log });
    const controller = new AbortController();
    const reason = new DOMException('Richiesta annullata', 'AbortError');
    const iterator = client.stream(context, [], { signal: controller.signal })[Symbol.asyncIterator]();
    expect(await iterator.next()).toEqual({ value: 'uno', done: false });
    controller.abort(reason);
    expect(await failureOf(iterator.next())).toBe(reason);
    expect(log.cancelled).toBe(true);
  });

  test('an already aborted signal fails before any request', async () => {
    const { client, transport } = chatClient([deltaEvent('x')]);
    const controller = new AbortController();
    controller.abort(new Error('fermato'));
    expect((await failureOf(collect(client.stream(context, [], { signal: controller.signal })))).message).toBe('fermato');
    expect(transport).not.toHaveBeenCalled();
  });

  test('leaving the sequence early cancels the body', async () => {
    const log = { reads: 0, cancelled: false };
    const { client } = chatClient([deltaEvent('uno'), deltaEvent('due'), STALL], { log });
    for await (const piece of client.stream(context, [])) {
      expect(piece).toBe('uno');
      break;
    }
    expect(log.cancelled).toBe(true);
  });
});

describe('runtime facade', () => {
  function facadeWith({ mode = 'llama', phase = 'idle' } = {}) {
    const config = createRuntimeConfig();
    const state = createAppState();
    state.request.phase = phase;
    const transport = fakeTransport({ '/v1/models': modelsRoute, '/health': () => jsonResponse(200, {}) });
    const llama = createLlamaRuntimeClient({ config, transport });
    const facade = createRuntimeFacade({ config, clients: { llama, mock: null }, state, mode: () => mode });
    return { facade, config, state, transport, llama };
  }

  test.each([
    ['mode "mock"', { mode: 'mock' }, 'http://127.0.0.1:18080', 'Cambio endpoint non disponibile in modalità mock'],
    ['a running request', { phase: 'generating' }, 'http://127.0.0.1:18080', 'Non è possibile cambiare modello durante una richiesta attiva'],
    ['the managed address with a trailing "/"', {}, 'http://127.0.0.1:18080/', 'Endpoint runtime non autorizzato'],
    ['another spelling of the address', {}, 'http://localhost:18080', 'Endpoint runtime non autorizzato'],
    ['an outside address', {}, 'http://10.0.0.1:8080', 'Endpoint runtime non autorizzato'],
  ])('refuses the endpoint switch with %s', (_name, setup, address, message) => {
    const { facade, config } = facadeWith(setup);
    expect(() => facade.setLlamaEndpoint(address)).toThrow(message);
    expect(config.llama.baseUrl).toBe('http://127.0.0.1:8080');
  });

  test('switching forgets the served model and resets the runtime record; the same address changes nothing', async () => {
    const { facade, state, transport } = facadeWith();
    await facade.getModelInfo();
    state.runtime = { mode: 'llama', status: 'ready', endpoint: 'http://127.0.0.1:8080', model: { id: 'x' } };
    expect(facade.setLlamaEndpoint('http://127.0.0.1:8080')).toBe('http://127.0.0.1:8080');
    expect(state.runtime.status).toBe('ready');

    expect(facade.setLlamaEndpoint('http://127.0.0.1:18080')).toBe('http://127.0.0.1:18080');
    expect(facade.getEndpoint()).toBe('http://127.0.0.1:18080');
    expect(state.runtime).toEqual({ mode: 'llama', status: 'unknown', endpoint: 'http://127.0.0.1:18080', model: null });
    transport.mockClear();
    await facade.health();
    expect(transport.mock.calls[0][0]).toBe('http://127.0.0.1:18080/health');
  });

  test('the same address keeps the model cache filled', async () => {
    const { facade, transport, llama } = facadeWith();
    await llama.getModelInfo();
    facade.setLlamaEndpoint('http://127.0.0.1:8080');
    transport.mockClear();
    // A stream would ask for the model list again only with an empty cache.
    const iterator = facade.stream({ payload: [] }, [])[Symbol.asyncIterator]();
    await failureOf(iterator.next());
    expect(transport.mock.calls.map(([url]) => new URL(url).pathname)).toEqual(['/v1/chat/completions']);
  });

  test('mode "mock" reports its own endpoint and hands calls to the mock client', async () => {
    const { facade } = facadeWith({ mode: 'mock' });
    expect(facade.getEndpoint()).toBe('mock://local');
    await expect(facade.health()).rejects.toThrow('Runtime non supportato: mock');
    facade.setMockRuntime({ health: async () => ({ status: 'ready', runtime: 'mock' }) });
    expect(await facade.health()).toEqual({ status: 'ready', runtime: 'mock' });
  });

  test('an unknown configured mode is refused', async () => {
    const { facade } = facadeWith({ mode: 'remoto' });
    await expect(facade.getModelInfo()).rejects.toThrow('Runtime non supportato: remoto');
    expect(() => facade.stream({}, [])).toThrow('Runtime non supportato: remoto');
  });

  test.each([
    ['?runtime=mock', 'mock'],
    ['?runtime=mock&x=1', 'mock'],
    ['?runtime=MOCK', 'llama'],
    ['?runtime=llama', 'llama'],
    ['', 'llama'],
  ])('the page address %j runs in mode %s', (search, mode) => {
    expect(effectiveMode(createRuntimeConfig(), search)).toBe(mode);
  });
});

describe('transport choice', () => {
  test('outside the shell without a fetch function a request fails as unavailable', async () => {
    vi.stubGlobal('fetch', undefined);
    await expect(runtimeFetch('http://127.0.0.1:8080/health', {})).rejects.toMatchObject({
      code: 'FETCH_UNAVAILABLE',
      message: "API Fetch non disponibile nell'ambiente corrente",
    });
    const client = createLlamaRuntimeClient({ config: createRuntimeConfig() });
    expect((await client.health()).error).toMatchObject({ code: 'FETCH_UNAVAILABLE' });
  });

  test("outside the shell the page's own fetch carries the request", async () => {
    const fetch = vi.fn(async () => jsonResponse(200, {}));
    vi.stubGlobal('fetch', fetch);
    const client = createLlamaRuntimeClient({ config: createRuntimeConfig() });
    expect((await client.health()).status).toBe('ready');
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:8080/health', expect.objectContaining({ method: 'GET' }));
  });
});
