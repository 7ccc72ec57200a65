#!/usr/bin/env python3
"""The cost of the indexing pulse, and the re-index of a folder source at
start-up, in the real window, next to `cat`.

First the CPU of one pulsing status dot: the window with a source left
"indexing" (its dot pulses) against the same window under reduced motion (its
dot stays still), each measured over a window of --cpu-seconds after the page
has settled, as the CPU time of the app's process tree (the app, its web and
network processes) plus the X server when it is an Xvfb, in cores. The two
alternate for --cpu-rounds rounds, so a machine that grows busy meanwhile
weighs on both.

Then the re-index. It makes a folder of 1,000 .txt/.md files (10 MB in all) and 100 DOCX files,
adds it as a source through the folder dialog (the DOCX imports fill the
text cache), then restarts the app several times, with the pulse and under
reduced motion in turn. At each start the page re-indexes the source
silently while its dot pulses (or not); the figure is the time from the
page's "interactive" mark (set right after the re-index is started) to the
`lastIndexedAt` it stores when the index ends. Then `cat` reads the same
1,100 files with a warm page cache. Prints figures only; asserts nothing.

Usage (after scripts/build):
  unshare -n bash -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1920x1080x24" \
      bench/folder_reindex_bench.py [--starts N] [--cpu-seconds S] [--cpu-rounds N]'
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
from test_indexing_pulse import SOURCE as INDEXING_SOURCE  # noqa: E402
from webdriver import CALL_HELPER, AppSession, process_tree  # noqa: E402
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


# GTK's "enable animations" off: the page sees prefers-reduced-motion and its
# dot stays still.
REDUCED_MOTION = '[Settings]\ngtk-enable-animations=false\n'


def set_reduced_motion(home, reduced):
    path = os.path.join(home, 'config', 'gtk-3.0', 'settings.ini')
    if reduced:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as out:
            out.write(REDUCED_MOTION)
    elif os.path.exists(path):
        os.remove(path)


def xvfb_pid():
    """The X server of this display when it is an Xvfb (as under xvfb-run), or None."""
    display = os.environ.get('DISPLAY', '')
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/cmdline', 'rb') as f:
                argv = f.read().split(b'\0')
        except OSError:
            continue
        if os.path.basename(argv[0]) == b'Xvfb' and len(argv) > 1 and argv[1].decode() == display:
            return int(entry)
    return None


def cpu_seconds(pids):
    """User and system CPU time the processes have used so far."""
    ticks = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf('SC_CLK_TCK')


DOT = """
const dot = document.querySelector('#orlumeList .orlume-status.indexing');
return dot ? { animations: dot.getAnimations().length } : null;
"""
# Long enough for the reload's own drawing and the start-up probes to end.
SETTLE_SECONDS = 3


def dot_cores(reduced, seconds, xvfb):
    """Cores used by the window showing one indexing dot, pulsing or (reduced) still."""
    home = tempfile.mkdtemp(prefix='vantor-bench-')
    try:
        set_reduced_motion(home, reduced)
        app = AppSession(home=home)
        try:
            wait_for(lambda: app.execute(INTERACTIVE), 60)
            app.execute("localStorage.setItem('pexa-chat-orlume-v1', arguments[0]); location.reload();",
                        json.dumps([INDEXING_SOURCE]))
            dot = wait_for(lambda: app.execute(DOT), 60)
            if not dot or dot['animations'] != (0 if reduced else 1):
                raise RuntimeError(f'the indexing dot is not {"still" if reduced else "pulsing"}: {dot}')
            time.sleep(SETTLE_SECONDS)
            app_pid = app.app_pid()
            if app_pid is None:
                raise RuntimeError('the app process was not found')
            pids = process_tree(app_pid) + ([xvfb] if xvfb else [])
            used, started = cpu_seconds(pids), time.monotonic()
            time.sleep(seconds)
            return (cpu_seconds(pids) - used) / (time.monotonic() - started)
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def spread(values, unit, digits):
    return (f'median {statistics.median(values):.{digits}f}{unit}, min {min(values):.{digits}f}{unit}, '
            f'max {max(values):.{digits}f}{unit}')


def print_pulse_cpu(seconds, rounds):
    xvfb = xvfb_pid()
    counted = 'the app\'s process tree + Xvfb' if xvfb else 'the app\'s process tree (the X server is no Xvfb: not counted)'
    pulsing, still = [], []
    for _ in range(rounds):
        pulsing.append(dot_cores(False, seconds, xvfb))
        still.append(dot_cores(True, seconds, xvfb))
        print(f'  round: pulsing {pulsing[-1]:.3f}, still {still[-1]:.3f}, above still {pulsing[-1] - still[-1]:.3f} '
              f'cores (load average {os.getloadavg()[0]:.1f})', flush=True)
    above = [p - s for p, s in zip(pulsing, still)]
    print(f'one pulsing indexing dot, CPU of {counted} over {seconds:.0f} s, {rounds} rounds:')
    print(f'  pulsing: {spread(pulsing, " cores", 3)}')
    print(f'  still (reduced motion): {spread(still, " cores", 3)}')
    print(f'  above the still window: {spread(above, " cores", 3)} (target: at most 0.15)', flush=True)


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
    parser.add_argument('--starts', type=int, default=5, help='starts with the pulse, and as many without')
    parser.add_argument('--cpu-seconds', type=float, default=20)
    parser.add_argument('--cpu-rounds', type=int, default=3)
    args = parser.parse_args()

    print(f'machine: {os.cpu_count()} logical CPUs, load average {os.getloadavg()[0]:.1f} at the start', flush=True)
    print_pulse_cpu(args.cpu_seconds, args.cpu_rounds)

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

        figures = {False: [], True: []}
        for _ in range(args.starts):
            for reduced in (False, True):
                set_reduced_motion(home, reduced)
                before = source['lastIndexedAt']
                app = AppSession(home=home, extra_env=env)
                try:
                    source = wait_for(lambda: (lambda s: s if s and s['lastIndexedAt'] != before
                                               and s['status'] != 'indexing' else None)(app.execute(STORED)), 600)
                    interactive = app.execute(INTERACTIVE)
                    figures[reduced].append((source['lastIndexedAt'] - interactive) / 1000)
                finally:
                    app.close()
        set_reduced_motion(home, False)
        pulse, still = statistics.median(figures[False]), statistics.median(figures[True])
        print(f"start-up re-index (warm DOCX cache), {args.starts} starts each; status {source['status']}, "
              f"{source['files']} documents:")
        print(f'  with the pulse: {spread(figures[False], " s", 3)}')
        print(f'  under reduced motion: {spread(figures[True], " s", 3)}')
        print(f'  ratio pulse / reduced motion: {pulse / still:.2f}x (target: within 1.3x)', flush=True)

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
        print(f'ratio re-index with the pulse / cat: {pulse / cat:.1f}x (target: within 5x under Xvfb)')
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    main()
