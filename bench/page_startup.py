#!/usr/bin/env python3
"""Page start-up with a large stored history, measured in WebKitGTK.

Builds the page, serves it on loopback, opens it in WebKitGTK's MiniBrowser
through WebKitWebDriver, stores 1,000 conversations of 20 messages each and
reloads the page several times. For every load it reads two marks the page
sets: the first script, and the page interactive (controls bound). Prints
figures only; it asserts nothing.

Usage: bench/page_startup.py [--loads N]   (needs xvfb-run when there is no DISPLAY)
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UI = os.path.join(ROOT, 'ui')
BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'

SEED = r"""
const conversations = [];
for (let c = 0; c < 1000; c += 1) {
  const messages = [];
  for (let m = 0; m < 20; m += 1) {
    const user = m % 2 === 0;
    // Lean records: WebKit allows an origin about 5 MB of local storage, and
    // 1,000 x 20 messages with full traces and citations would not fit.
    messages.push(user
      ? { role: 'user', text: `Penale di recesso nel contratto ${c}, punto ${m}?`, timestamp: 1700000000000 + m }
      : { role: 'assistant', text: `La penale è il **10%** del canone (art. ${m}).`, timestamp: 1700000000000 + m,
          status: 'complete', trace: [], citations: [], citation: null, contextMeta: { policy: 'standard', historyCount: 4, sourceIds: [] } });
  }
  conversations.push({ id: `chat-${c}`, title: `Conversazione ${c}`, preview: 'Risposta', updatedAt: 1700000000000 + c, messages });
}
const text = JSON.stringify(conversations);
try {
  localStorage.setItem('pexa-chat-conversations-v1', text);
} catch (error) {
  return `${error.name}: ${error.message} (${text.length} characters)`;
}
return text.length;
"""

MEASURE = r"""
const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
return { scriptStart: mark('vantor-script-start'), interactive: mark('vantor-interactive'),
         conversations: document.querySelectorAll('[id]').length > 0 };
"""


def free_port():
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


def request(base, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method, headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, timeout=120) as answer:
        return json.loads(answer.read())['value']


def wait_for_port(port, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as sock:
            if sock.connect_ex(('127.0.0.1', port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError(f'nothing listening on port {port}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--loads', type=int, default=10)
    args = parser.parse_args()

    out = tempfile.mkdtemp(prefix='vantor-bench-page-')
    driver = None
    server = None
    try:
        subprocess.run(['npx', 'vite', 'build', '--outDir', out, '--emptyOutDir', '--logLevel', 'error'], cwd=UI, check=True)
        class QuietHandler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(QuietHandler, directory=out)
        server = http.server.ThreadingHTTPServer(('127.0.0.1', free_port()), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        page = f'http://127.0.0.1:{server.server_address[1]}/index.html'

        wd_port = free_port()
        command = ['WebKitWebDriver', f'--port={wd_port}']
        if not os.environ.get('DISPLAY') and shutil.which('xvfb-run'):
            command = ['xvfb-run', '-a', '-s', '-screen 0 1600x1000x24'] + command
        driver = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_port(wd_port)
        base = f'http://127.0.0.1:{wd_port}'
        caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': BROWSER, 'args': ['--automation']}}}}
        session = request(base, 'POST', '/session', caps)['sessionId']
        try:
            request(base, 'POST', f'/session/{session}/window/rect', {'width': 1440, 'height': 900})
            request(base, 'POST', f'/session/{session}/url', {'url': page})
            stored = request(base, 'POST', f'/session/{session}/execute/sync', {'script': SEED, 'args': []})
            if isinstance(stored, str):
                print(f'the history could not be stored: {stored}', file=sys.stderr)
                return 1
            interactive, after_script = [], []
            for _ in range(args.loads):
                request(base, 'POST', f'/session/{session}/url', {'url': page})
                figures = None
                for _ in range(100):
                    figures = request(base, 'POST', f'/session/{session}/execute/sync', {'script': MEASURE, 'args': []})
                    if figures['interactive'] is not None:
                        break
                    time.sleep(0.05)
                if figures['interactive'] is None:
                    print('page never became interactive', file=sys.stderr)
                    return 1
                interactive.append(figures['interactive'])
                after_script.append(figures['interactive'] - figures['scriptStart'])
        finally:
            request(base, 'DELETE', f'/session/{session}')
    finally:
        if server:
            server.shutdown()
        if driver:
            os.killpg(driver.pid, 15)
            driver.wait()
        shutil.rmtree(out, ignore_errors=True)

    print(f'page start-up, 1000 conversations x 20 messages ({stored / 1e6:.1f} MB stored), {args.loads} loads, WebKitGTK MiniBrowser')
    print(f'  first script -> interactive: median {statistics.median(after_script):.1f} ms, max {max(after_script):.1f} ms')
    print(f'  navigation   -> interactive: median {statistics.median(interactive):.1f} ms, max {max(interactive):.1f} ms')
    print('  (target in the app window: under 300 ms from the first script)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
