// A conversion worker for the page's tests: the page's own worker module in
// a real thread of its own (Node's), behind the few members of a web
// worker that the page's converter uses.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

const MODULE = join(dirname(fileURLToPath(import.meta.url)), 'node_answer_worker.js');

const spawned = new Set();

export function spawnNodeWorker() {
  const thread = new Worker(MODULE);
  const worker = {
    onmessage: null,
    onerror: null,
    postMessage: (message) => thread.postMessage(message),
    terminate: () => {
      spawned.delete(thread);
      thread.terminate();
    },
  };
  thread.on('message', (data) => worker.onmessage?.({ data }));
  thread.on('error', (error) => worker.onerror?.({ message: error.message }));
  spawned.add(thread);
  return worker;
}

/** Ends every thread still running. */
export async function endNodeWorkers() {
  const threads = [...spawned];
  spawned.clear();
  await Promise.all(threads.map((thread) => thread.terminate()));
}
