// Prints chunking throughput and retrieval latency of the chat core under
// Node. Usage: node bench/core/bench.mjs
import { performance } from 'node:perf_hooks';
import { runBenchmarks } from './workload.js';

console.log(`Node ${process.version}`);
await runBenchmarks({ now: () => performance.now(), print: (line) => console.log(line) });
