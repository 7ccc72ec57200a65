// What the tests and the benchmark that run a model server share: a free
// loopback port, the server as a child process, its stop, and the tiny model.
import { spawn, spawnSync } from 'node:child_process';
import net from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** A loopback port that nobody listened on a moment ago. */
export function freePort() {
  return new Promise((done, fail) => {
    const probe = net.createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

/** Starts `program` with `args`, its output dropped; `exited` settles at its end. */
export function startProcess(program, args) {
  const child = spawn(program, args, { stdio: 'ignore' });
  child.exited = new Promise((done) => child.once('exit', done));
  return child;
}

/** Asks the process to end, and kills it if it has not within five seconds. */
export async function stopProcess(child) {
  if (!child) return;
  child.kill('SIGTERM');
  await Promise.race([child.exited, sleep(5000)]);
  child.kill('SIGKILL');
}

/** Writes the tiny test model (see tests/fixtures/make_tiny_model.py); answers the generator's result. */
export function makeTinyModel(llamaSource, out) {
  return spawnSync('/usr/bin/python3', [join(ROOT, 'tests', 'fixtures', 'make_tiny_model.py'), llamaSource, out], { encoding: 'utf8' });
}
