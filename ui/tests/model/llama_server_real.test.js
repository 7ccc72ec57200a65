// The model client against the real llama-server that the set-up builds,
// serving a tiny model made for the test, over real HTTP on a free loopback
// port. Skipped when the server has not been built (failed under CI).
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { createLlamaRuntimeClient, createRuntimeConfig } from '../../src/core/model_client.js';
import { ROOT, freePort, makeTinyModel, startProcess, stopProcess } from './server_process.js';

const SERVER = join(ROOT, 'build', 'llama-server');
const SOURCE = join(ROOT, 'build', 'runtime-sidecar', 'llama.cpp');
const ALIAS = 'vantor-prova/modello-minuscolo';
const CONTEXT = 256;

const available = existsSync(SERVER) && existsSync(join(SOURCE, 'gguf-py'));
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let folder;
let model;
let server = null;
let port;

// As the managed runtime starts it, with a small context and two threads.
function startServer() {
  server = startProcess(SERVER, ['-m', model, '-c', String(CONTEXT), '--host', '127.0.0.1', '--port', String(port),
    '--alias', ALIAS, '-t', '2']);
}

function clientFor() {
  const config = createRuntimeConfig();
  config.llama.baseUrl = `http://127.0.0.1:${port}`;
  return createLlamaRuntimeClient({ config });
}

async function untilReady(client) {
  const seen = [];
  for (let attempt = 0; attempt < 3000; attempt += 1) {
    const { status } = await client.health();
    if (seen.at(-1) !== status) seen.push(status);
    if (status === 'ready') break;
    await sleep(5);
  }
  return seen;
}

const context = (question) => ({ payload: [{ role: 'system', content: 'Sei Vantor.' }, { role: 'user', content: question }] });

// CI always runs the set-up that builds the server, so there a missing one fails.
describe.skipIf(!available && !process.env.CI)('against the real llama-server with a tiny model', () => {
  beforeAll(async () => {
    expect(available, `${SERVER} is missing: scripts/setup builds it`).toBe(true);
    folder = mkdtempSync(join(tmpdir(), 'vantor-real-model-'));
    model = join(folder, 'tiny.gguf');
    const made = makeTinyModel(SOURCE, model);
    expect(made.status, made.stderr).toBe(0);
    port = await freePort();
    startServer();
  }, 60000);
  afterAll(async () => {
    await stopProcess(server);
    rmSync(folder, { recursive: true, force: true });
  });

  // The server listens before it loads the model and answers 503 meanwhile;
  // the tiny model's load takes tens of milliseconds, and the health checks
  // follow each other a few milliseconds apart. A machine busy enough to
  // hold this process back for the whole load shows only "ready": the
  // server is then started again, a few times at most, until the load is seen.
  test('health answers "loading" (503) while the model loads, then "ready"; the model list names the alias', async () => {
    const client = clientFor();
    let statuses = [];
    for (let start = 0; start < 5; start += 1) {
      if (start > 0) {
        await stopProcess(server);
        startServer();
      }
      statuses = (await untilReady(client)).filter((status) => status !== 'offline');
      expect([['loading', 'ready'], ['ready']]).toContainEqual(statuses);
      if (statuses[0] === 'loading') break;
    }
    expect(statuses).toEqual(['loading', 'ready']);
    expect(await client.getModelInfo()).toMatchObject({ id: ALIAS, name: 'modello-minuscolo', ownedBy: 'llamacpp' });
  }, 300000);

  test('a streamed answer arrives in pieces with usage and timings in the last event', async () => {
    const client = clientFor();
    await untilReady(client);
    const metrics = [];
    const pieces = [];
    for await (const piece of client.stream(context('Ciao'), [], { onMetrics: (m) => metrics.push(m) })) {
      pieces.push(piece);
    }
    expect(pieces.length).toBeGreaterThan(1);
    const last = metrics.at(-1);
    expect(last.usage).toMatchObject({ completion_tokens: expect.any(Number), prompt_tokens: expect.any(Number) });
    expect(last.timings).toMatchObject({ predicted_n: expect.any(Number), predicted_per_second: expect.any(Number) });
    expect(last.generatedTokens).toBe(last.usage.completion_tokens);
    expect(last.tokensPerSecond).toBeGreaterThan(0);
  }, 60000);

  // This server refuses a prompt that does not fit before it starts the
  // stream (HTTP 400 with its JSON error), so no "error:" line is involved;
  // the fake server covers a failure in the middle of a stream.
  test('a question longer than the context fails with the server\'s own text', async () => {
    const client = clientFor();
    await untilReady(client);
    const pieces = [];
    let failure;
    try {
      for await (const piece of client.stream(context('parola '.repeat(CONTEXT * 2)), [])) pieces.push(piece);
    } catch (error) {
      failure = error;
    }
    expect(pieces).toEqual([]);
    expect(failure).toMatchObject({ code: 'RUNTIME_HTTP_ERROR', httpStatus: 400 });
    expect(failure.message).toMatch(/^request \(\d+ tokens\) exceeds the available context size \(256 tokens\)/);
  }, 60000);
});
