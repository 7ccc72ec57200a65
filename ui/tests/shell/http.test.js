import { beforeEach, describe, expect, test, vi } from 'vitest';

// A fake of the shell's HTTP service behind the bridge: one request at a
// time, its body pieces handed out as the test releases them.
let service;

function b64(text) {
  return btoa(String.fromCharCode(...new TextEncoder().encode(text)));
}

function newService() {
  const waiting = [];
  const pieces = [];
  return {
    calls: [],
    head: { status: 200, statusText: 'OK', url: 'http://127.0.0.1:8080/v1/chat/completions', headers: [['content-type', 'text/event-stream']], rid: 1 },
    fetchError: null,
    sendError: null,
    sendGate: null,
    // Releases one piece (or null for the end) to a waiting or later read.
    push(piece) {
      const next = waiting.shift();
      if (next) next(piece);
      else pieces.push(piece);
    },
    read() {
      if (pieces.length > 0) return Promise.resolve(pieces.shift());
      return new Promise((resolve) => waiting.push(resolve));
    },
    pendingReads: () => waiting.length,
  };
}

vi.mock('../../src/shell/core.js', () => ({
  invoke: vi.fn(async (cmd, args) => {
    service.calls.push([cmd, args]);
    switch (cmd) {
      case 'plugin:http|fetch':
        if (service.fetchError) throw service.fetchError;
        return 1;
      case 'plugin:http|fetch_send':
        if (service.sendGate) await service.sendGate;
        if (service.sendError) throw service.sendError;
        return service.head;
      case 'plugin:http|fetch_read_body':
        return service.read();
      case 'plugin:http|fetch_cancel':
        service.sendError = 'Request cancelled';
        return null;
      case 'plugin:http|fetch_cancel_body':
        service.push(null);
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }),
}));

const { fetch } = await import('../../src/shell/http.js');

const commands = () => service.calls.map(([cmd]) => cmd.replace('plugin:http|', ''));

beforeEach(() => {
  service = newService();
});

describe('fetch', () => {
  test.each([
    ['a text body', { method: 'POST', body: '{"a":1}', headers: { 'Content-Type': 'application/json' } },
      { method: 'POST', headers: [['Content-Type', 'application/json']], data: '{"a":1}' }],
    ['bytes', { method: 'PUT', body: new Uint8Array([0, 255]) }, { method: 'PUT', headers: [], dataBase64: 'AP8=' }],
    ['form fields', { method: 'POST', body: new URLSearchParams({ q: 'a b' }) },
      { method: 'POST', headers: [['Content-Type', 'application/x-www-form-urlencoded;charset=UTF-8']], data: 'q=a+b' }],
    ['no body', {}, { method: 'GET', headers: [] }],
    ['a Headers object', { headers: new Headers([['Accept', 'text/event-stream']]) },
      { method: 'GET', headers: [['accept', 'text/event-stream']] }],
  ])('sends %s as the command expects it', async (_name, init, expected) => {
    service.push(null);
    await fetch('http://127.0.0.1:8080/x', init);
    expect(service.calls[0]).toEqual(['plugin:http|fetch',
      { clientConfig: { url: 'http://127.0.0.1:8080/x', ...expected } }]);
    expect(service.calls[1]).toEqual(['plugin:http|fetch_send', { rid: 1 }]);
  });

  test('the response carries status, headers and url', async () => {
    service.head = { status: 404, statusText: 'Not Found', url: 'http://127.0.0.1:8080/nope', headers: [['x-a', '1']], rid: 1 };
    service.push(b64('missing'));
    service.push(null);
    const response = await fetch(new URL('http://127.0.0.1:8080/nope'));
    expect(response.ok).toBe(false);
    expect(response.status).toBe(404);
    expect(response.statusText).toBe('Not Found');
    expect(response.headers.get('x-a')).toBe('1');
    expect(response.url).toBe('http://127.0.0.1:8080/nope');
    expect(await response.text()).toBe('missing');
  });

  test('server-sent events reach the reader piece by piece, before the response ends', async () => {
    const response = await fetch('http://127.0.0.1:8080/v1/chat/completions', { method: 'POST', body: '{}' });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    service.push(b64('data: {"i":0}\n\n'));
    const first = await reader.read();
    expect(decoder.decode(first.value)).toBe('data: {"i":0}\n\n');
    // The second piece has not been sent yet: the read waits for it.
    const second = reader.read();
    await vi.waitFor(() => expect(service.pendingReads()).toBe(1), { timeout: 30000 });
    service.push(b64('data: [DONE]\n\n'));
    expect(decoder.decode((await second).value)).toBe('data: [DONE]\n\n');
    service.push(null);
    expect((await reader.read()).done).toBe(true);
  });

  test('a UTF-8 character split across pieces decodes whole', async () => {
    const bytes = new TextEncoder().encode('città');
    service.push(btoa(String.fromCharCode(...bytes.slice(0, 4))));
    service.push(btoa(String.fromCharCode(...bytes.slice(4))));
    service.push(null);
    const response = await fetch('http://127.0.0.1:8080/x');
    expect(await response.text()).toBe('città');
  });

  test('a scope refusal rejects with the shell text and sends nothing', async () => {
    service.fetchError = 'url not allowed on the configured scope: http://127.0.0.2/';
    await expect(fetch('http://127.0.0.2/')).rejects.toThrow('url not allowed on the configured scope: http://127.0.0.2/');
    expect(commands()).toEqual(['fetch']);
  });

  test('an already aborted signal calls nothing', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(fetch('http://127.0.0.1:8080/', { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(service.calls).toEqual([]);
  });

  test('aborting while the request is being registered cancels it and sends nothing', async () => {
    const controller = new AbortController();
    const { invoke } = await import('../../src/shell/core.js');
    invoke.mockImplementationOnce(async (cmd, args) => {
      service.calls.push([cmd, args]);
      controller.abort();
      return 1;
    });
    await expect(fetch('http://127.0.0.1:8080/health', { signal: controller.signal })).rejects.toBeTruthy();
    const names = service.calls.map(([cmd]) => cmd);
    expect(names).toContain('plugin:http|fetch_cancel');
    expect(names).not.toContain('plugin:http|fetch_send');
  });

  test('aborting before the head cancels the request', async () => {
    let release;
    service.sendGate = new Promise((resolve) => { release = resolve; });
    const controller = new AbortController();
    const pending = fetch('http://127.0.0.1:8080/', { signal: controller.signal });
    await vi.waitFor(() => expect(commands()).toContain('fetch_send'), { timeout: 30000 });
    controller.abort();
    release();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(commands()).toContain('fetch_cancel');
  });

  test('aborting while the body streams cancels the body and errors the reader', async () => {
    const controller = new AbortController();
    const response = await fetch('http://127.0.0.1:8080/', { signal: controller.signal });
    const reader = response.body.getReader();
    const waiting = reader.read();
    await vi.waitFor(() => expect(service.pendingReads()).toBe(1), { timeout: 30000 });
    controller.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError' });
    expect(commands()).toContain('fetch_cancel_body');
  });

  test('cancelling the stream cancels the body', async () => {
    const response = await fetch('http://127.0.0.1:8080/');
    await response.body.cancel();
    expect(commands()).toEqual(['fetch', 'fetch_send', 'fetch_cancel_body']);
  });

  test('a failure while streaming errors the reader', async () => {
    const response = await fetch('http://127.0.0.1:8080/');
    service.read = () => Promise.reject('Failure when receiving data from the peer');
    await expect(response.text()).rejects.toThrow('Failure when receiving data from the peer');
  });

  test('a response without a body status has a null body', async () => {
    service.head = { status: 204, statusText: 'No Content', url: 'http://127.0.0.1:8080/', headers: [], rid: 1 };
    const response = await fetch('http://127.0.0.1:8080/');
    expect(response.body).toBeNull();
    expect(commands()).toEqual(['fetch', 'fetch_send', 'fetch_cancel_body']);
  });
});
