// Where answers' sections are converted from Markdown. The converter's worst
// case is not linear in its input (a run of spaces inside a line costs with
// the square of the run), and a model's answer is untrusted text, so the page
// never converts on its window's thread: a worker converts one section at a
// time, and a section whose conversion outlives CONVERSION_DEADLINE_MS ends
// that worker. The section is then shown as escaped text, and a fresh worker
// takes the sections still waiting. How much a conversion costs is thus
// measured where it runs, never estimated.
//
// Each job belongs to an answer with a rank: a later answer has a higher one
// (the one being streamed, the one just opened), and the answers shown
// together (a conversation drawn whole) share one. Work of the highest rank
// goes to the front lane and everything else to the back lane, each lane a
// worker of its own, so an answer never waits for the conversions of one
// shown before it, however slow they are. When a higher rank arrives while
// the front lane is busy, that lane goes on with its work as the back lane
// and the new rank gets a fresh front lane; the back lane's own work, if it
// had any, is ended and waits to be posted again. Within a lane, jobs are
// posted highest rank first, then in the order they came.
//
// States of a lane: loading (its worker started, not yet ready) → ready,
// with up to IN_FLIGHT jobs posted to it, the oldest of which it is
// converting → ended (its oldest job missed its deadline, or its worker
// failed). The deadline always covers the oldest posted job: it is set when
// that job becomes the oldest (posted to an idle worker, or the one before it
// answered), since the worker takes the next message as soon as it has
// answered the one before; a loading worker's jobs wait for it to be ready.
// A worker that does not load within START_LIMIT_MS, or fails before it is
// ready, means no worker can be had: the converter gives up for good, and
// every job waiting, posted or still to come fails at once, so that answers
// show as escaped text without waiting for anything. Jobs not yet posted
// whose owner no longer needs them are dropped.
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

// How long a worker may take to load before the converter gives up: a fresh
// worker loads in tens of milliseconds, one that never loads must not hold
// the answers' sections.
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
 * A converter over workers that `spawn` makes (each answers { ready } once
 * loaded, then { id, result } for every { id, ...job } it is sent).
 * `convert(job, done, { live, rank })` calls `done(result)` later, or
 * `done(null)` when the conversion missed its deadline or no worker can be
 * had; `live()` answering false drops a job not yet posted (and `done` is
 * then never called). `warm()` starts a worker ahead of the first job.
 */
export function createWorkerConverter({
  spawn,
  deadlineMs = CONVERSION_DEADLINE_MS,
  startLimitMs = START_LIMIT_MS,
  setTimer = (callback, ms) => setTimeout(callback, ms),
  clearTimer = (handle) => clearTimeout(handle),
  onMiss = () => {},
}) {
  const lanes = { front: null, back: null };
  let topRank = -Infinity;
  let nextId = 1;
  let reported = false;
  let unavailable = false;
  const waiting = createWaitingJobs();
  let filling = false;
  let refill = false;

  const byTurn = (one, other) => other.rank - one.rank || one.id - other.id;

  function report(error) {
    if (!reported) console.error('Conversione della risposta non riuscita:', error?.message ?? error);
    reported = true;
  }

  function clearLaneTimer(lane) {
    if (lane.timer !== null) clearTimer(lane.timer);
    lane.timer = null;
  }

  // A loading lane keeps its start limit; a ready one has a deadline while
  // it holds a job.
  function arm(lane) {
    if (!lane.ready) return;
    clearLaneTimer(lane);
    if (lane.posted.length > 0) lane.timer = setTimer(() => missed(lane), deadlineMs);
  }

  function startLane() {
    const lane = { worker: spawn(), ready: false, timer: null, posted: [] };
    lane.worker.onmessage = (event) => received(lane, event.data);
    lane.worker.onerror = (event) => failed(lane, event);
    lane.timer = setTimer(() => failed(lane, { message: 'worker not loaded' }), startLimitMs);
    return lane;
  }

  const isCurrent = (lane) => lane !== null && (lanes.front === lane || lanes.back === lane);

  // Ends the lane's worker; answers the jobs it held, oldest first.
  function end(lane) {
    clearLaneTimer(lane);
    lane.worker.onmessage = null;
    lane.worker.onerror = null;
    lane.worker.terminate();
    if (lanes.front === lane) lanes.front = null;
    if (lanes.back === lane) lanes.back = null;
    return lane.posted.splice(0);
  }

  function missed(lane) {
    lane.timer = null;
    if (!isCurrent(lane) || lane.posted.length === 0) return;
    const [head, ...rest] = end(lane);
    waiting.putBack(rest);
    onMiss(head.job);
    fill();
    head.done(null);
  }

  function received(lane, message) {
    if (message?.ready) {
      lane.ready = true;
      arm(lane);
      return;
    }
    const head = lane.posted[0];
    if (!head || message?.id !== head.id) return;
    lane.posted.shift();
    arm(lane);
    fill();
    head.done(message.result ?? null);
  }

  // No worker can be had: everything fails now, and whatever comes later
  // fails at once.
  function giveUp() {
    unavailable = true;
    const held = [lanes.front, lanes.back].filter((lane) => lane !== null).flatMap(end);
    const dropped = waiting.takeAll().filter((entry) => entry.live());
    for (const entry of [...held, ...dropped].sort(byTurn)) entry.done(null);
  }

  function failed(lane, event) {
    // A worker that fails to start gives the converter up; one that throws
    // later fails its oldest job, and the others go to a fresh worker.
    event?.preventDefault?.();
    if (!isCurrent(lane)) return;
    report(event);
    if (!lane.ready) {
      giveUp();
      return;
    }
    const [head, ...rest] = end(lane);
    waiting.putBack(rest);
    fill();
    head?.done(null);
  }

  // A new highest rank: the front lane serves it. A front lane busy with
  // the work before goes on with it as the back lane.
  function promote(rank) {
    topRank = rank;
    const busy = lanes.front;
    if (busy === null || busy.posted.length === 0) return;
    const { back } = lanes;
    if (back !== null && back.posted.length === 0) {
      lanes.front = back;
      lanes.back = busy;
      return;
    }
    if (back !== null) waiting.putBack(end(back));
    lanes.back = busy;
    lanes.front = null;
  }

  function post(name, entry) {
    lanes[name] ??= startLane();
    const lane = lanes[name];
    lane.posted.push(entry);
    lane.worker.postMessage({ id: entry.id, ...entry.job });
    if (lane.posted.length === 1) arm(lane);
  }

  // Posts the waiting jobs in their turn while their lane has room: the
  // jobs of the highest rank to the front lane, the others to the back
  // lane. Only the jobs posted, and those dropped on the way, are visited.
  function fillOnce() {
    for (const rank of waiting.ranks()) {
      const name = rank >= topRank ? 'front' : 'back';
      for (let entry = waiting.first(rank); entry !== undefined; entry = waiting.first(rank)) {
        if (!entry.live()) {
          waiting.shift(rank);
          continue;
        }
        if ((lanes[name]?.posted.length ?? 0) >= IN_FLIGHT) break;
        try {
          post(name, entry);
        } catch (error) {
          // No worker can be made (refused by the page's policy).
          report(error);
          giveUp();
          return;
        }
        waiting.shift(rank);
      }
    }
  }

  function fill() {
    if (filling) {
      refill = true;
      return;
    }
    filling = true;
    try {
      do {
        refill = false;
        if (!unavailable) fillOnce();
      } while (refill);
    } finally {
      filling = false;
    }
  }

  return {
    convert(job, done, { live = () => true, rank = 0 } = {}) {
      if (unavailable) {
        if (live()) done(null);
        return;
      }
      if (rank > topRank) promote(rank);
      waiting.add({ id: nextId, job, done, live, rank });
      nextId += 1;
      fill();
    },
    warm() {
      if (unavailable || lanes.front !== null) return;
      try {
        lanes.front = startLane();
      } catch (error) {
        report(error);
        giveUp();
      }
    },
  };
}

// The jobs waiting to be posted: a queue for each rank, in the order they
// came, so that taking the next job costs the same however many wait.
function createWaitingJobs() {
  const queues = new Map();
  const queueOf = (rank) => {
    if (!queues.has(rank)) queues.set(rank, { entries: [], head: 0 });
    return queues.get(rank);
  };
  return {
    add(entry) {
      queueOf(entry.rank).entries.push(entry);
    },
    /** Puts back jobs taken from a lane: they go before the later ones of their rank. */
    putBack(entries) {
      for (const entry of entries) {
        const queue = queueOf(entry.rank);
        const rest = queue.entries.slice(queue.head);
        let at = 0;
        while (at < rest.length && rest[at].id < entry.id) at += 1;
        rest.splice(at, 0, entry);
        queue.entries = rest;
        queue.head = 0;
      }
    },
    /** The ranks that have jobs waiting, highest first. */
    ranks() {
      for (const [rank, queue] of queues) if (queue.head >= queue.entries.length) queues.delete(rank);
      return [...queues.keys()].sort((one, other) => other - one);
    },
    first(rank) {
      const queue = queues.get(rank);
      return queue?.entries[queue.head];
    },
    shift(rank) {
      const queue = queues.get(rank);
      queue.head += 1;
      // The taken ones are let go now and then, not at every job.
      if (queue.head > 64 && queue.head * 2 > queue.entries.length) {
        queue.entries = queue.entries.slice(queue.head);
        queue.head = 0;
      }
    },
    /** Every job waiting, taken out. */
    takeAll() {
      const all = [...queues.values()].flatMap((queue) => queue.entries.slice(queue.head));
      queues.clear();
      return all;
    },
  };
}

/** A new conversion worker of the page's own origin. */
export function spawnAnswerWorker() {
  return new Worker(new URL('./answer_worker.js', import.meta.url));
}
