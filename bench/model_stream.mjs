// First token and tokens per second of a streamed answer from the real
// llama-server (built by scripts/setup) serving the tiny test model: through
// the page's model client, and through curl with the same request on the
// same server. Prints medians.
//
//   node bench/model_stream.mjs [rounds, default 5] [max tokens, default 256]
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { createLlamaRuntimeClient, createRuntimeConfig } from '../ui/src/core/model_client.js';
import { ROOT as root, freePort, makeTinyModel, startProcess, stopProcess } from '../ui/tests/model/server_process.js';

const server = join(root, 'build', 'llama-server');
const source = join(root, 'build', 'runtime-sidecar', 'llama.cpp');
const rounds = Number(process.argv[2] ?? 5);
const maxTokens = Number(process.argv[3] ?? 256);
const threads = 2;

if (!existsSync(server)) {
  console.error('build/llama-server is missing: run scripts/setup');
  process.exit(1);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const folder = mkdtempSync(join(tmpdir(), 'vantor-bench-stream-'));
const model = join(folder, 'tiny.gguf');
const made = makeTinyModel(source, model);
if (made.status !== 0) {
  console.error(made.stderr);
  process.exit(1);
}

const port = await freePort();
const baseUrl = `http://127.0.0.1:${port}`;
const child = startProcess(server, ['-m', model, '-c', '2048', '--host', '127.0.0.1', '--port', String(port), '--alias', 'bench', '-t', String(threads)]);

const config = createRuntimeConfig();
config.llama.baseUrl = baseUrl;
config.llama.maxTokens = maxTokens;
const client = createLlamaRuntimeClient({ config });
for (let i = 0; i < 2000 && (await client.health()).status !== 'ready'; i += 1) await sleep(10);

const context = { payload: [{ role: 'system', content: 'Sei Vantor.' }, { role: 'user', content: 'Raccontami una storia lunga.' }] };
const body = JSON.stringify({
  model: 'bench',
  messages: context.payload,
  temperature: config.llama.temperature,
  top_p: config.llama.topP,
  max_tokens: maxTokens,
  stream: true,
  stream_options: { include_usage: true },
});

// One answer through the page's client: first piece, pieces, end.
async function throughClient() {
  const start = performance.now();
  let first = null;
  let pieces = 0;
  let serverRate = null;
  for await (const piece of client.stream(context, [], { onMetrics: (m) => { serverRate = m.tokensPerSecond; } })) {
    void piece;
    if (first === null) first = performance.now();
    pieces += 1;
  }
  return { start, first, end: performance.now(), pieces, serverRate };
}

// The same request through curl, reading its output as it streams.
function throughCurl() {
  return new Promise((done, fail) => {
    const start = performance.now();
    let first = null;
    let pieces = 0;
    let serverRate = null;
    let buffer = '';
    const curl = spawn('curl', ['-sN', '--noproxy', '*', '-H', 'Content-Type: application/json', '-d', body, `${baseUrl}/v1/chat/completions`]);
    curl.stdout.setEncoding('utf8');
    curl.stdout.on('data', (text) => {
      buffer += text;
      const events = buffer.split('\n\n');
      buffer = events.pop();
      for (const event of events) {
        const data = event.replace(/^data: /, '');
        if (data === '[DONE]') continue;
        const parsed = JSON.parse(data);
        if (parsed.timings?.predicted_per_second) serverRate = parsed.timings.predicted_per_second;
        if (typeof parsed.choices?.[0]?.delta?.content === 'string' && parsed.choices[0].delta.content !== '') {
          if (first === null) first = performance.now();
          pieces += 1;
        }
      }
    });
    curl.once('error', fail);
    curl.once('exit', () => done({ start, first, end: performance.now(), pieces, serverRate }));
  });
}

function summary(name, runs) {
  const firstMs = median(runs.map((r) => r.first - r.start));
  const rate = median(runs.map((r) => ((r.pieces - 1) * 1000) / (r.end - r.first)));
  const pieces = median(runs.map((r) => r.pieces));
  const serverRate = median(runs.map((r) => r.serverRate ?? 0));
  console.log(`${name.padEnd(18)} first token ${firstMs.toFixed(1).padStart(7)} ms   ${rate.toFixed(0).padStart(6)} tokens/s   (${pieces} pieces; server says ${serverRate.toFixed(0)} tokens/s)`);
}

try {
  await throughClient(); // warm-up
  const clientRuns = [];
  const curlRuns = [];
  for (let round = 0; round < rounds; round += 1) {
    clientRuns.push(await throughClient());
    curlRuns.push(await throughCurl());
  }
  console.log(`real llama-server, tiny model, ${threads} threads, up to ${maxTokens} tokens, ${rounds} rounds (medians)`);
  summary("page's client", clientRuns);
  summary('curl', curlRuns);
} finally {
  await stopProcess(child);
  rmSync(folder, { recursive: true, force: true });
}
