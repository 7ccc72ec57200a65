// Entry of the bundle that bench/markdown_cost.py runs inside the app's web
// view. For each shape of shapes.js: the time the page's conversion worker
// takes over the whole text and over its largest section (what the
// deadline is compared with), and what showing it costs the page's main
// thread (sanitising and drawing the sections as they come back): the time
// until it is all shown, the main thread's share of it, its longest stall,
// and whether a section missed the deadline and was escaped.
import { loadRenderLibraries } from '../../ui/src/render_libs.js';
import { splitSections } from '../../ui/src/renderers/answer/section_scanner.js';
import { createStreamingAnswer, setAnswerConverter } from '../../ui/src/renderers/markdown.js';
import { CONVERSION_DEADLINE_MS, createWorkerConverter } from '../../ui/src/renderers/answer/section_converter.js';
import { SHAPES } from './shapes.js';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The page's own worker script, as its start-up bundle names it.
async function workerUrl() {
  const page = await (await fetch('/index.html')).text();
  for (const [, script] of page.matchAll(/<script[^>]*src="([^"]+)"/g)) {
    const found = /assets\/answer_worker-[\w-]+\.js/.exec(await (await fetch(script)).text());
    if (found) return `/${found[0]}`;
  }
  throw new Error('the page names no conversion worker');
}

// A worker that converts without a deadline, to time each conversion.
function timingWorker(url) {
  const worker = new Worker(url);
  let next = 1;
  const waiting = new Map();
  worker.onmessage = ({ data }) => waiting.get(data.id)?.({ ms: data.ms, failed: data.result.html === null });
  const ready = new Promise((resolve) => {
    const first = worker.onmessage;
    worker.onmessage = (event) => {
      if (event.data.ready) {
        worker.onmessage = first;
        resolve();
      }
    };
  });
  return {
    ready,
    convert(source) {
      const id = next;
      next += 1;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        worker.postMessage({ id, source, links: {}, define: false });
      });
    },
    end: () => worker.terminate(),
  };
}

// The median of up to `runs` timings, fewer when one is long.
async function timed(work, runs = 3) {
  const times = [];
  let failed = false;
  for (let run = 0; run < runs; run += 1) {
    const result = await work();
    times.push(result.ms);
    failed ||= result.failed;
    if (result.ms > 300) break;
  }
  return { ms: median(times), failed };
}

window.markdownCostBench = async function markdownCostBench() {
  await loadRenderLibraries();
  const url = await workerUrl();
  let misses = 0;
  setAnswerConverter(createWorkerConverter({ spawn: () => new Worker(url), onMiss: () => { misses += 1; } }));
  const timer = timingWorker(url);
  await timer.ready;
  for (const text of Object.values(SHAPES)) if (text.length < 12000) await timer.convert(text);
  const holder = document.createElement('div');
  document.body.append(holder);
  const rows = [];
  for (const [name, text] of Object.entries(SHAPES)) {
    const sections = splitSections(text).map(({ start, end }) => text.slice(start, end));
    const whole = (await timed(() => timer.convert(text))).ms;
    let largest = 0;
    let failed = false;
    for (const section of sections) {
      const result = await timed(() => timer.convert(section), 1);
      largest = Math.max(largest, result.ms);
      failed ||= result.failed;
    }
    // Shown whole as the page shows the end of a streamed answer (the same
    // rendering as an answer reopened, with its drawing measured), with a
    // timer watching the main thread meanwhile.
    misses = 0;
    performance.clearMeasures('vantor-answer-render');
    const stall = { last: performance.now(), max: 0, running: true };
    const tick = () => {
      const now = performance.now();
      stall.max = Math.max(stall.max, now - stall.last);
      stall.last = now;
      if (stall.running) setTimeout(tick, 1);
    };
    setTimeout(tick, 1);
    const start = performance.now();
    const answer = createStreamingAnswer(holder);
    answer.finish(text);
    const call = performance.now() - start;
    await answer.settled();
    const shown = performance.now() - start;
    stall.running = false;
    const drawn = performance.getEntriesByName('vantor-answer-render').reduce((sum, entry) => sum + entry.duration, 0);
    rows.push({ name, characters: text.length, sections: sections.length, whole, largest, shown,
      main: call + drawn, stall: Math.max(stall.max, call), escaped: misses > 0 || failed });
    holder.replaceChildren();
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  timer.end();
  holder.remove();
  return { deadline: CONVERSION_DEADLINE_MS, rows };
};
