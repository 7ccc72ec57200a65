// Sections converted in a worker with a deadline: what converts in time comes
// back as HTML, what does not ends its worker, and the sections after it are
// converted by a fresh one.
import { afterEach, describe, expect, test } from 'vitest';
import { CONVERSION_DEADLINE_MS, createWorkerConverter } from '../../src/renderers/answer/section_converter.js';
import { endNodeWorkers, spawnNodeWorker } from './node_worker.js';

afterEach(endNodeWorkers);

const rows = (count, row) => Array.from({ length: count }, (_, n) => row(n)).join('\n');

function converted(converter, source) {
  return new Promise((resolve) => converter.convert({ source, links: {}, define: false }, resolve));
}

// Ordinary answers that a cost estimate once turned into escaped text.
const ORDINARY = [
  ['a 150-row table of bold and italic cells', `| Rata | Mese | Importo |\n|---|---|---|\n${rows(150, (n) => `| **Rata ${n}** | *mese anno* | 905,00 € |`)}`, '<strong>Rata 149</strong>'],
  ['a 5-column table of 100 rows', `| a | b | c | d | e |\n|---|---|---|---|---|\n${rows(100, (n) => `| ${n} | x | y | z | w |`)}`, '<td>99</td>'],
  ['a 300-line listing indented 4 spaces', rows(300, (n) => `    riga_${n} = *valore*`), 'riga_299 = *valore*'],
  ['a 300-line fence in a nested list item', `- voce\n  - sotto\n\n    \`\`\`\n${rows(300, (n) => `    x_${n} = **y**`)}\n    \`\`\``, 'x_299 = **y**'],
  ['a 300-line fence in a quote', `> \`\`\`\n${rows(300, (n) => `> x_${n} = **y**`)}\n> \`\`\``, 'x_299 = **y**'],
  ['200 items of a term in bold', rows(200, (n) => `- **Termine ${n}**: la sua definizione.`), '<strong>Termine 199</strong>'],
  ['101 numbered links with descriptions', rows(101, (n) => `${n + 1}. [Documento ${n}](https://example.com/archivio/${'x'.repeat(60)}/${n}) — descrizione del documento`), 'Documento 100</a>'],
];

// Texts the converter takes seconds over, or fails on.
const HOSTILE = [
  ['a word then 90,000 spaces', `parola${' '.repeat(90000)}`],
  ['"[](" then 90,000 spaces', `[](${' '.repeat(90000)}`],
  ['a definition then two runs of 45,000 spaces', `[x]:${' '.repeat(45000)}\n${' '.repeat(45000)}`],
  ['quotes nested 50,000 deep', `${'> '.repeat(50000)}x`],
];

describe('the worker converter', () => {
  test.each(ORDINARY)('%s converts within the deadline', async (_name, source, expected) => {
    const converter = createWorkerConverter({ spawn: spawnNodeWorker, deadlineMs: CONVERSION_DEADLINE_MS });
    const result = await converted(converter, source);
    expect(result.html).toContain(expected);
  });

  test.each(HOSTILE)('%s misses its deadline or fails; the section after it converts in a fresh worker', async (_name, source) => {
    const misses = [];
    const converter = createWorkerConverter({ spawn: spawnNodeWorker, deadlineMs: CONVERSION_DEADLINE_MS, onMiss: (job) => misses.push(job.source) });
    const after = converted(converter, '**dopo**');
    const [hostile, next] = await Promise.all([converted(converter, source), after]);
    expect(hostile?.html ?? null).toBe(null);
    expect(next.html).toBe('<p><strong>dopo</strong></p>\n');
  });

  test('definitions are reported when asked for, and links known from other sections are used', async () => {
    const converter = createWorkerConverter({ spawn: spawnNodeWorker });
    const result = await new Promise((resolve) => converter.convert(
      { source: 'Vedi [a] e [b].\n\n[a]: https://example.com/a', links: { b: { href: 'https://example.com/b', title: null } }, define: true },
      resolve,
    ));
    expect(result.found).toEqual({ a: { href: 'https://example.com/a', title: undefined } });
    expect(result.html).toContain('<a href="https://example.com/a">a</a> e <a href="https://example.com/b">b</a>');
  });

  test('a worker that cannot start fails its jobs instead of holding them', async () => {
    const failing = () => {
      const worker = { onmessage: null, onerror: null, terminate() {} };
      worker.postMessage = () => queueMicrotask(() => worker.onerror?.({ message: 'non caricato', preventDefault() {} }));
      return worker;
    };
    const converter = createWorkerConverter({ spawn: failing });
    expect(await Promise.all([converted(converter, 'uno'), converted(converter, 'due')])).toEqual([null, null]);
  });

  test('a job whose owner is gone before it is posted is dropped', async () => {
    const converter = createWorkerConverter({ spawn: spawnNodeWorker });
    const sent = [];
    for (let n = 0; n < 20; n += 1) {
      converter.convert({ source: `voce ${n}`, links: {}, define: false }, () => sent.push(n), { live: () => n % 2 === 0 || n < 8 });
    }
    await converted(converter, 'ultimo');
    expect(sent).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18]);
  });
});

// Workers that do nothing until told: each keeps the messages it is sent,
// says it is ready and answers a job when the test asks.
function heldWorkers() {
  const workers = [];
  const spawn = () => {
    const worker = {
      onmessage: null, onerror: null, sent: [], ended: false,
      postMessage(message) {
        worker.sent.push(message);
      },
      terminate() {
        worker.ended = true;
      },
      ready() {
        worker.onmessage?.({ data: { ready: true } });
      },
      answer(source) {
        const { id } = worker.sent.find((message) => message.source === source);
        worker.onmessage?.({ data: { id, result: { html: `<p>${source}</p>`, found: null } } });
      },
    };
    workers.push(worker);
    return worker;
  };
  return { workers, spawn, sources: (index) => workers[index].sent.map((message) => message.source) };
}

// Timers the test runs by hand: `run()` fires every one still set.
function handTimers() {
  const set = new Map();
  let next = 1;
  return {
    setTimer: (callback, ms) => {
      set.set(next, { callback, ms });
      next += 1;
      return next - 1;
    },
    clearTimer: (handle) => set.delete(handle),
    run(ms) {
      for (const [handle, timer] of [...set]) {
        if (timer.ms !== ms) continue;
        set.delete(handle);
        timer.callback();
      }
    },
  };
}

describe('answers in turn', () => {
  function convertAll(converter, rank, sources, done) {
    for (const source of sources) converter.convert({ source, links: {}, define: false }, (result) => done.push([source, result?.html ?? null]), { rank });
  }

  test('a later answer goes to a worker of its own while an earlier one\'s conversions run on', () => {
    const { workers, spawn, sources } = heldWorkers();
    const timers = handTimers();
    const converter = createWorkerConverter({ spawn, ...timers });
    const done = [];
    convertAll(converter, 1, ['a1', 'a2', 'a3'], done);
    workers[0].ready();
    convertAll(converter, 2, ['b1', 'b2'], done);
    expect(workers.length).toBe(2);
    workers[1].ready();
    expect([sources(0), sources(1)]).toEqual([['a1', 'a2', 'a3'], ['b1', 'b2']]);
    workers[1].answer('b1');
    expect(done).toEqual([['b1', '<p>b1</p>']]);

    // A third answer while both are busy: the oldest work is ended and
    // waits, the second answer's goes on as the back lane.
    convertAll(converter, 3, ['c1'], done);
    expect([workers[0].ended, workers[1].ended, workers.length]).toEqual([true, false, 3]);
    workers[2].ready();
    workers[2].answer('c1');
    workers[1].answer('b2');
    expect(sources(1)).toEqual(['b1', 'b2', 'a1', 'a2', 'a3']);
    for (const source of ['a1', 'a2', 'a3']) workers[1].answer(source);
    expect(done.map(([source]) => source)).toEqual(['b1', 'c1', 'b2', 'a1', 'a2', 'a3']);
  });

  test('an idle worker takes the later answer; nothing is ended', () => {
    const { workers, spawn, sources } = heldWorkers();
    const converter = createWorkerConverter({ spawn, ...handTimers() });
    const done = [];
    convertAll(converter, 1, ['a1'], done);
    workers[0].ready();
    workers[0].answer('a1');
    convertAll(converter, 2, ['b1'], done);
    expect([workers.length, sources(0), workers[0].ended]).toEqual([1, ['a1', 'b1'], false]);
  });

  test('a worker that never loads: every job fails at its start limit, at once, and later ones fail without a new worker', () => {
    const { workers, spawn } = heldWorkers();
    const timers = handTimers();
    const converter = createWorkerConverter({ spawn, startLimitMs: 5000, ...timers });
    const done = [];
    convertAll(converter, 1, ['a1', 'a2', 'a3', 'a4'], done);
    convertAll(converter, 2, ['b1'], done);
    expect(done).toEqual([]);
    expect(workers.length).toBe(2);
    timers.run(5000);
    // The later answer first, then the earlier one's in order.
    expect(done).toEqual([['b1', null], ['a1', null], ['a2', null], ['a3', null], ['a4', null]]);
    convertAll(converter, 3, ['c1'], done);
    expect([done.at(-1), workers.length]).toEqual([['c1', null], 2]);
  });

  test('with real workers, an ordinary section of a later answer comes back before the costly ones of an earlier answer', async () => {
    const converter = createWorkerConverter({ spawn: spawnNodeWorker });
    const order = [];
    const costly = HOSTILE.slice(0, 3).map(([, source], n) => new Promise((resolve) => converter.convert(
      { source, links: {}, define: false }, () => resolve(order.push(`costly ${n}`)), { rank: 1 },
    )));
    const ordinary = new Promise((resolve) => converter.convert(
      { source: '**dopo**', links: {}, define: false }, (result) => resolve(order.push(result.html)), { rank: 2 },
    ));
    await Promise.all([...costly, ordinary]);
    expect(order[0]).toBe('<p><strong>dopo</strong></p>\n');
  });
});
