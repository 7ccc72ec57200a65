// The model client and the start-up probe against the fake llama-server over
// real HTTP on 127.0.0.1:8080. Skipped when the fake server has not been
// built or when something else holds the port.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { createLlamaRuntimeClient, createRuntimeConfig } from '../../src/core/model_client.js';
import { startProcess, stopProcess } from './server_process.js';

const here = dirname(fileURLToPath(import.meta.url));
const SERVER = resolve(here, '../../../build/tests/fake-llama-server/fake-llama-server');
const PORT = 8080;
const ALIAS = 'vantor-prova/modello-di-prova';
const REPLY = 'Ciao, questa è una prova già completa del server locale.';

// Free means nobody listens: a refused connection. (A bind test would be
// fooled by the TIME_WAIT connections that an earlier fake server leaves.)
function portIsFree(port) {
  return new Promise((resolvePort) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.setTimeout(2000);
    socket.once('connect', () => {
      socket.destroy();
      resolvePort(false);
    });
    socket.once('timeout', () => {
      socket.destroy();
      resolvePort(false);
    });
    socket.once('error', (error) => resolvePort(error.code === 'ECONNREFUSED'));
  });
}

const available = existsSync(SERVER) && (await portIsFree(PORT));

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let folder;
let server = null;

async function startServer(modeLines) {
  const modeFile = join(folder, `mode-${Date.now()}.txt`);
  writeFileSync(modeFile, `${modeLines.join('\n')}\n`);
  server = startProcess(SERVER, ['--port', String(PORT), '--alias', ALIAS, '--fake-mode-file', modeFile]);
}

async function stopServer() {
  const child = server;
  server = null;
  await stopProcess(child);
}

function newClient() {
  return createLlamaRuntimeClient({ config: createRuntimeConfig() });
}

// Health answers, each status once, until `until` is seen; bounded by a time
// that only a stuck server reaches, however busy the machine.
async function healthSequence(client, until = 'ready') {
  const seen = [];
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const { status } = await client.health();
    if (seen.at(-1) !== status) seen.push(status);
    if (status === until) break;
    await sleep(50);
  }
  return seen;
}

async function startReady(modeLines) {
  await startServer(modeLines);
  const statuses = await healthSequence(newClient());
  expect(statuses.at(-1)).toBe('ready');
  return statuses;
}

const context = { payload: [{ role: 'system', content: 'Sei Vantor.' }, { role: 'user', content: 'Ciao' }] };

describe.skipIf(!available)('against the fake llama-server on 127.0.0.1:8080', () => {
  beforeAll(() => {
    folder = mkdtempSync(join(tmpdir(), 'vantor-model-'));
  });
  afterEach(async () => {
    await stopServer();
    vi.restoreAllMocks();
  });
  afterAll(() => {
    rmSync(folder, { recursive: true, force: true });
  });

  test('loading then ready, the served model, and a streamed answer with its figures', async () => {
    // The load ends when the test says so, once it has seen the loading state.
    const loaded = join(folder, `loaded-${Date.now()}`);
    await startServer([`loaded-when ${loaded}`, `reply ${REPLY}`]);
    const client = newClient();
    const loading = await healthSequence(client, 'loading');
    expect(loading.filter((status) => status !== 'offline')).toEqual(['loading']);
    writeFileSync(loaded, '');
    expect([['loading', 'ready'], ['ready']]).toContainEqual(await healthSequence(client));

    expect(await client.getModelInfo()).toMatchObject({ id: ALIAS, name: 'modello-di-prova', ownedBy: 'llamacpp' });
    const metrics = [];
    const pieces = [];
    for await (const piece of client.stream(context, [{ snippet: { docName: 'A.md', text: 'passo' } }], { onMetrics: (m) => metrics.push(m) })) {
      pieces.push(piece);
    }
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.join('')).toBe(REPLY);
    expect(metrics.at(-1)).toMatchObject({ generatedTokens: pieces.length, tokensPerSecond: 40 });
  });

  test('an error in the middle of the answer ends the stream after the pieces already sent', async () => {
    await startReady(['mode error-mid-stream', `reply ${REPLY}`]);
    const pieces = [];
    let failure;
    try {
      for await (const piece of newClient().stream(context, [])) pieces.push(piece);
    } catch (error) {
      failure = error;
    }
    expect(failure).toMatchObject({ code: 'RUNTIME_STREAM_ERROR', message: 'errore simulato durante la generazione' });
    expect(pieces.length).toBeGreaterThan(0);
    expect(REPLY.startsWith(pieces.join(''))).toBe(true);
  });

  test("a caller's stop during a slow answer ends it at once with the stop", async () => {
    await startReady(['mode slow-stream', 'token-ms 400', `reply ${REPLY}`]);
    const controller = new AbortController();
    const reason = new DOMException('Richiesta annullata', 'AbortError');
    const pieces = [];
    let failure;
    try {
      for await (const piece of newClient().stream(context, [], { signal: controller.signal })) {
        pieces.push(piece);
        controller.abort(reason);
      }
    } catch (error) {
      failure = error;
    }
    expect(failure).toBe(reason);
    expect(pieces).toHaveLength(1);
  });

  test('start-up with the server ready shows "PRONTO" and the served model', async () => {
    await startReady(['load-ms 0']);
    const html = readFileSync(resolve(here, '../../index.html'), 'utf8');
    vi.resetModules();
    document.body.innerHTML = html.match(/<body>([\s\S]*)<\/body>/)[1];
    window.matchMedia = () => ({ matches: false, addEventListener: () => {} });
    const { startApp } = await import('../../src/app.js');
    await startApp();
    expect(document.getElementById('runtimeStatus').textContent).toBe('PRONTO');
    expect(document.getElementById('selectedModel').textContent).toBe('modello-di-prova');
    expect(document.getElementById('selectedMeta').textContent).toBe('4.0B · llama.cpp');
  });
});
