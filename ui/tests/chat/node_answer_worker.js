// The page's conversion worker run in a Node worker thread, for the tests:
// the same module, given the worker globals it uses.
import { parentPort } from 'node:worker_threads';

globalThis.self = {
  postMessage: (message) => parentPort.postMessage(message),
  set onmessage(handler) {
    parentPort.on('message', (data) => handler({ data }));
  },
};
await import('../../src/renderers/answer/answer_worker.js');
