// Long work done a few milliseconds at a time between the page's other
// tasks, so that none of them waits long for it: a click, a key or a frame
// of the window runs between two slices.

// The longest stretch of such work before the page's other tasks run.
export const SLICE_MS = 4;

/** A task queued behind every task already waiting, without the minimum delay of nested timers. */
export function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/**
 * Runs `step(deadline)` until it answers true (done), letting the page's
 * other tasks run between calls; `step` does what it can before `deadline`
 * on `clock` and answers false when there is more. Answers once done.
 */
export async function runInSlices(step, { yieldTask = nextTask, clock = () => performance.now() } = {}) {
  while (!step(clock() + SLICE_MS)) await yieldTask();
}
