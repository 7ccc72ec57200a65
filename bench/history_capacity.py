"""Prints (never asserts) how many realistic Italian conversations (one
question, an answer of 300 to 3,000 words) the real web view's storage holds
under the conversations key, written as plain JSON and written with every
character above U+00FF escaped as the page writes it, and what each way of
writing costs for the whole history.
Run: xvfb-run -a python3 bench/history_capacity.py [runs]"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'e2e'))
from italian_history import history  # noqa: E402
from webdriver import AppSession  # noqa: E402

CANDIDATES = 600

# The page's own module that writes the stored text, run in the page as it is.
STORED_JSON = os.path.join(os.path.dirname(__file__), '..', 'ui', 'src', 'state', 'stored_json.js')


def measure_script():
    with open(STORED_JSON, encoding='utf-8') as f:
        module = f.read().replace('export function', 'function')
    return module + """
  const [list, encoding] = arguments;
  const key = 'pexa-chat-conversations-v1';
  const encode = encoding === 'escaped' ? storedJson : (value) => JSON.stringify(value);
  const fits = (n) => {
    localStorage.clear();
    try { localStorage.setItem(key, encode(list.slice(0, n))); return true; } catch { return false; }
  };
  let low = 0, high = list.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (fits(mid)) low = mid; else high = mid - 1;
  }
  const whole = list.slice(0, low);
  const started = performance.now();
  const text = encode(whole);
  const encodeMs = performance.now() - started;
  localStorage.clear();
  return { fit: low, characters: text.length, encodeMs };
"""


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    conversations = history(CANDIDATES)
    script = measure_script()
    app = AppSession()
    try:
        figures = {'plain': [], 'escaped': []}
        for _ in range(runs):
            for encoding in figures:
                figures[encoding].append(app.execute(script, conversations, encoding))
        for encoding, results in figures.items():
            fit = sorted({r['fit'] for r in results})
            times = [r['encodeMs'] for r in results]
            print(f'{encoding:8} conversations that fit: {"/".join(map(str, fit))} '
                  f'({results[0]["characters"]:,} characters); writing them: '
                  f'{min(times):.1f}–{max(times):.1f} ms (median {statistics.median(times):.1f})')
    finally:
        app.close()
        app.cleanup()


if __name__ == '__main__':
    main()
