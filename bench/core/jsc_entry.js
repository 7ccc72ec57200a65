// Entry of the benchmark bundle run by jsc_runner: the runner provides
// `benchNow` (monotonic milliseconds) and `benchPrint`.
import { runBenchmarks } from './workload.js';

runBenchmarks({ now: () => globalThis.benchNow(), print: (line) => globalThis.benchPrint(line) })
  .catch((error) => globalThis.benchPrint(`benchmark failed: ${error && error.stack ? error.stack : error}`));
