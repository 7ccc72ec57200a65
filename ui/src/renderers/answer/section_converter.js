// Where answers' sections are converted from Markdown. The converter's worst
// case is not linear in its input (a run of spaces inside a line costs with
// the square of the run), and a model's answer is untrusted text, so the page
// never converts on its window's thread: a worker converts one section at a
// time, and a section whose conversion outlives CONVERSION_DEADLINE_MS ends
// that worker. The section is then shown as escaped text, and a fresh worker
// takes the sections still waiting. How much a conversion costs is thus
// measured where it runs, never estimated.
//
// States of the worker converter: no worker (none started yet, or the last
// one ended) → a worker with up to IN_FLIGHT jobs posted to it, the oldest of
// which it is converting. The deadline always covers the oldest posted job:
// it is set when that job becomes the oldest (posted to an idle worker, or the
// one before it answered), since the worker takes the next message as soon as
// it has answered the one before; a worker that is still loading has its
// deadline set once it says it is ready, or fails after START_LIMIT_MS. Jobs not yet posted wait in order; one whose
// owner no longer needs it is dropped before it is posted.
import { convertSection } from './section_convert.js';

/**
 * How long one section's conversion may take in the worker, wall time. The
 * ordinary answers that took longest in the web view (a numbered list of 101
 * links, 0.17 s; a table of 200 rows, 45 ms) convert within it with room for
 * a machine busy with other work, and nothing waits on it: the page's
 * thread goes on meanwhile, and a request ends without waiting for it.
 */
export const CONVERSION_DEADLINE_MS = 1_000;

// Jobs posted to the worker at once: enough that it never waits for the
// page between two, few enough that a job dropped by its owner (an answer no
// longer shown) is rarely converted.
const IN_FLIGHT = 8;

// How long a worker may take to load before its jobs fail: a worker that
// never loads (its script refused) must not hold the answer's sections.
const START_LIMIT_MS = 10_000;

/**
 * A converter that runs each job at once on the caller's thread, with the
 * configured converter `marked`: for the page's tests (which run without a
 * worker) and for a page that has none. `done` is called before `convert`
 * returns.
 */
export function createInlineConverter(marked) {
  return {
    immediate: true,
    convert(job, done) {
      done(convertSection(job, marked));
    },
  };
}

/**
 * A converter over workers that `spawn` makes (each answers { id, result }
 * for every { id, ...job } it is sent). `convert(job, done, { live })` calls
 * `done(result)` later, or `done(null)` when the conversion missed its
 * deadline or the worker failed; `live()` answering false drops a job not
 * yet posted (and `done` is then never called).
 */
export function createWorkerConverter({
  spawn,
  deadlineMs = CONVERSION_DEADLINE_MS,
  setTimer = (callback, ms) => setTimeout(callback, ms),
  clearTimer = (handle) => clearTimeout(handle),
  onMiss = () => {},
}) {
  let worker = null;
  let ready = false;
  let timer = null;
  let nextId = 1;
  let reported = false;
  const waiting = [];
  const posted = [];

  function arm() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    if (posted.length > 0) timer = ready ? setTimer(missed, deadlineMs) : setTimer(() => failed({ message: 'worker not loaded' }), START_LIMIT_MS);
  }

  // Ends the worker; its oldest job gets `null`, the others wait again in
  // front of the queue for the next worker.
  function abandon() {
    if (timer !== null) clearTimer(timer);
    timer = null;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
    worker = null;
    ready = false;
    const head = posted.shift();
    waiting.unshift(...posted.splice(0));
    return head;
  }

  function missed() {
    timer = null;
    if (!worker || posted.length === 0) return;
    const head = abandon();
    onMiss(head.job);
    fill();
    head.done(null);
  }

  function received(message) {
    if (message?.ready) {
      ready = true;
      arm();
      return;
    }
    const head = posted[0];
    if (!head || message?.id !== head.id) return;
    posted.shift();
    arm();
    fill();
    head.done(message.result ?? null);
  }

  function failed(event) {
    // A worker that fails to start or throws: its oldest job fails, the
    // others go to a fresh worker.
    event?.preventDefault?.();
    if (!worker) return;
    const head = abandon();
    if (head) {
      if (!reported) console.error('Conversione della risposta non riuscita:', event?.message ?? event);
      reported = true;
      fill();
      head.done(null);
    }
  }

  function start() {
    worker = spawn();
    worker.onmessage = (event) => received(event.data);
    worker.onerror = failed;
  }

  function fill() {
    while (posted.length < IN_FLIGHT && waiting.length > 0) {
      const entry = waiting.shift();
      if (!entry.live()) continue;
      if (!worker) {
        try {
          start();
        } catch (error) {
          // No worker can be made (refused by the page's policy): the
          // section is shown as escaped text, never converted here.
          worker = null;
          if (!reported) console.error('Conversione della risposta non riuscita:', error);
          reported = true;
          entry.done(null);
          continue;
        }
      }
      posted.push(entry);
      worker.postMessage({ id: entry.id, ...entry.job });
      if (posted.length === 1) arm();
    }
  }

  return {
    convert(job, done, { live = () => true } = {}) {
      waiting.push({ id: nextId, job, done, live });
      nextId += 1;
      fill();
    },
  };
}

/** A new conversion worker of the page's own origin. */
export function spawnAnswerWorker() {
  return new Worker(new URL('./answer_worker.js', import.meta.url));
}
