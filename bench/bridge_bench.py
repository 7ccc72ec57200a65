"""Prints (never asserts) the bridge's round-trip times, the time from the
app's exec to its first answered bridge call, and the resident memory of the
idle app with its web processes. Run: xvfb-run -a python3 bench/bridge_bench.py"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
from webdriver import CALL_HELPER, AppSession, process_tree  # noqa: E402

# A page-side stand-in for the bridge: the same call and reply events, answered
# at once by a handler in the page that does nothing else. What the real bridge
# takes beyond this is the bridge's own cost.
NULL_HANDLER = """
  if (!window.vantorNullCall) {
    window.addEventListener('bench:call', (event) => {
      const d = event.detail, cut = d.indexOf('\\n'), header = JSON.parse(d.slice(0, cut));
      Promise.resolve().then(() => window.dispatchEvent(new CustomEvent('bench:reply', { detail: header.id + '|o{}' })));
    });
    const waiting = new Map();
    window.addEventListener('bench:reply', (event) => {
      const d = event.detail, bar = d.indexOf('|'), id = Number(d.slice(0, bar));
      const done = waiting.get(id);
      waiting.delete(id);
      done([d.charAt(bar + 1) === 'o' ? 'ok' : 'err', JSON.parse(d.slice(bar + 2))]);
    });
    let next = 1;
    window.vantorNullCall = (cmd, args) => new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      window.dispatchEvent(new CustomEvent('bench:call', { detail: JSON.stringify({ id, cmd, bytes: false }) + '\\n' + args }));
    });
  }
"""

ROUND_TRIPS = CALL_HELPER + NULL_HANDLER + """
  const [count, parallel, cmd, done] = arguments;
  const times = [];
  const call = cmd === null ? window.vantorNullCall : window.vantorCall;
  const one = () => { const t = performance.now(); return call(cmd ?? 'none', '{}')
    .then(() => times.push(performance.now() - t)); };
  const first = performance.now();
  const run = parallel
    ? Promise.all(Array.from({ length: count }, one))
    : (async () => { for (let i = 0; i < count; i++) await one(); })();
  run.then(() => done({ times, total: performance.now() - first }));
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def process_tree_rss_kib(root_pid):
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f'/proc/{pid}/status') as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    app = AppSession()
    try:
        answered = app.execute_async(CALL_HELPER + """
          const done = arguments[0];
          window.vantorCall('get_system_diagnostics', '{}').then(() => done(Date.now()));
        """)
        with open(app.start_file) as f:
            exec_ms = int(f.read()) / 1e6
        print(f'exec to first answered bridge call: {answered - exec_ms:.0f} ms')

        runs = [('sequential', False, 'get_system_diagnostics'), ('parallel', True, 'get_system_diagnostics'),
                # The same trip with a command that reads nothing, to show the bridge's own share.
                ('sequential', False, 'get_managed_runtime_status'), ('parallel', True, 'get_managed_runtime_status'),
                # The page-side handler that does nothing, for comparison.
                ('sequential', False, None), ('parallel', True, None)]
        for label, parallel, cmd in runs:
            answer = app.execute_async(ROUND_TRIPS, 1000, parallel, cmd, timeout=120)
            times = answer['times']
            # The page's clock ticks in whole milliseconds, so the mean over the
            # whole run is the finer figure for sequential calls.
            name = cmd or 'page-side null handler'
            print(f'{name} {label:10s} 1000 calls: median {statistics.median(times):.1f} ms, '
                  f'p99 {percentile(times, 99):.1f} ms, total {answer["total"]:.0f} ms '
                  f'(mean {answer["total"] / 1000:.3f} ms per call)')

        time.sleep(2)
        app_pid = app.app_pid()
        if app_pid:
            print(f'idle resident memory (app + web processes): {process_tree_rss_kib(app_pid) / 1024:.0f} MiB')
    finally:
        app.close()
        app.cleanup()


if __name__ == '__main__':
    main()
