#!/usr/bin/env python3
"""Re-index of a folder source at start-up, in the real window, next to `cat`.

Makes a folder of 1,000 .txt/.md files (10 MB in all) and 100 DOCX files,
adds it as a source through the folder dialog (the DOCX imports fill the
text cache), then restarts the app several times. At each start the page
re-indexes the source silently; the figure is the time from the page's
"interactive" mark (set right after the re-index is started) to the
`lastIndexedAt` it stores when the index ends. Then `cat` reads the same
1,100 files with a warm page cache. Prints figures only; asserts nothing.

Usage: xvfb-run -a bench/folder_reindex_bench.py [--starts N]   (after scripts/build)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
from chat_helpers import wait_for  # noqa: E402
from webdriver import CALL_HELPER, AppSession  # noqa: E402
from word_docx import write_word_docx  # noqa: E402

TEXT_FILES = 1000
TEXT_BYTES = 10 * 1024 * 1024
DOCX_FILES = 100
WORDS = ('contratto locazione canone deposito scadenza rinnovo polizza archivio procedura verifica '
         'fattura pagamento clausola recesso penale immobile conduttore locatore registro').split()


def paragraph(seed, length):
    words = []
    i = seed
    while sum(len(w) + 1 for w in words) < length:
        words.append(WORDS[(i * 7 + len(words) * 3) % len(WORDS)])
        i += 1
    return ' '.join(words) + '.'


def make_folder(folder):
    per_file = TEXT_BYTES // TEXT_FILES
    for i in range(TEXT_FILES):
        sub = os.path.join(folder, f'gruppo-{i % 10}')
        os.makedirs(sub, exist_ok=True)
        name = f'nota-{i}.md' if i % 2 else f'nota-{i}.txt'
        parts = []
        while sum(len(p) + 2 for p in parts) < per_file:
            parts.append(paragraph(i + len(parts), 400))
        with open(os.path.join(sub, name), 'w') as out:
            out.write('\n\n'.join(parts)[:per_file])
    docx_folder = os.path.join(folder, 'documenti')
    os.makedirs(docx_folder)
    for i in range(DOCX_FILES):
        write_word_docx(os.path.join(docx_folder, f'Documento {i}.docx'), f'Documento {i}',
                        [paragraph(i + k, 300) for k in range(20)],
                        table=[['Voce', 'Importo'], [f'Canone {i}', f'{i * 10} euro']])


def files_of(folder):
    found = []
    for base, _dirs, names in os.walk(folder):
        found.extend(os.path.join(base, name) for name in names)
    return sorted(found)


STORED = "return JSON.parse(localStorage.getItem('pexa-chat-orlume-v1') || '[]')[0] || null"
INTERACTIVE = ("const m = performance.getEntriesByName('vantor-interactive')[0];"
               "return m ? performance.timeOrigin + m.startTime : null;")


def add_source(app, folder):
    wait_for(lambda: app.execute(INTERACTIVE), 60)
    app.execute("document.getElementById('addOrlumeBtn').click()")
    app.execute("document.getElementById('chooseOrlumeFolder').click()")
    wait_for(lambda: app.execute("return document.getElementById('folderPath').value") == folder, 30)
    started = time.time()
    app.execute("document.getElementById('confirmOrlume').click()")
    source = wait_for(lambda: (lambda s: s if s and s['status'] != 'indexing' else None)(app.execute(STORED)), 600)
    return source, time.time() - started


# The shell's own per-file costs, one call after the other as the scan makes
# them: the text reads and the warm DOCX imports alone.
CALLS = CALL_HELPER + """
const [calls, done] = arguments;
(async () => {
  const t0 = performance.now();
  for (const [cmd, args] of calls) {
    const [kind, text] = await window.vantorCall(cmd, JSON.stringify(args));
    if (kind !== 'ok') return text;
  }
  return (performance.now() - t0) / 1000;
})().then(done);
"""


def shell_call_seconds(app, calls):
    answer = app.execute_async(CALLS, calls, timeout=600)
    if isinstance(answer, str):
        raise RuntimeError(answer)
    return answer


def cat_seconds(paths, rounds=5):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        with open(os.devnull, 'wb') as sink:
            subprocess.run(['xargs', '-0', 'cat'], input=b'\0'.join(p.encode() for p in paths), stdout=sink, check=True)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--starts', type=int, default=5)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix='vantor-bench-')
    try:
        folder = os.path.join(home, 'Archivio')
        os.makedirs(folder)
        make_folder(folder)
        paths = files_of(folder)
        total = sum(os.path.getsize(p) for p in paths)
        pick = os.path.join(home, 'pick')
        with open(pick, 'w') as out:
            out.write(folder)
        env = {'VANTOR_TEST_PICK_FILE': pick}

        app = AppSession(home=home, extra_env=env)
        source, first = add_source(app, folder)
        app.close()
        print(f'folder: {len(paths)} files, {total / 1e6:.1f} MB ({TEXT_FILES} .txt/.md, {DOCX_FILES} DOCX)')
        print(f"first index (DOCX imports fill the cache): {first:.2f} s, status {source['status']}, "
              f"{source['files']} documents")

        figures = []
        for _ in range(args.starts):
            before = source['lastIndexedAt']
            app = AppSession(home=home, extra_env=env)
            try:
                source = wait_for(lambda: (lambda s: s if s and s['lastIndexedAt'] != before
                                           and s['status'] != 'indexing' else None)(app.execute(STORED)), 600)
                interactive = app.execute(INTERACTIVE)
                figures.append((source['lastIndexedAt'] - interactive) / 1000)
            finally:
                app.close()
        print(f"start-up re-index (warm DOCX cache), {args.starts} starts: median {statistics.median(figures):.3f} s, "
              f"min {min(figures):.3f} s, max {max(figures):.3f} s; status {source['status']}, "
              f"{source['files']} documents")

        app = AppSession(home=home, extra_env=env)
        try:
            wait_for(lambda: app.execute(INTERACTIVE), 60)
            texts = [p for p in paths if not p.endswith('.docx')]
            docx = [p for p in paths if p.endswith('.docx')]
            reads = shell_call_seconds(app, [['plugin:fs|read_text_file', {'path': p}] for p in texts])
            imports = shell_call_seconds(app, [['import_docx_for_orlume', {'path': p, 'sourceId': source['id']}]
                                               for p in docx])
        finally:
            app.close()
        print(f'of which the shell alone: {len(texts)} text reads {reads:.3f} s, '
              f'{len(docx)} warm DOCX imports {imports:.3f} s (one call after the other)')

        cat = cat_seconds(paths)
        print(f'cat of the same {len(paths)} files (warm page cache), median of 5: {cat:.3f} s')
        print(f'ratio re-index / cat: {statistics.median(figures) / cat:.1f}x (target: within 5x under Xvfb)')
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    main()
