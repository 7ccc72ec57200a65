"""Shell plugins driven from the page's bridge in the real window: the
capability, streamed HTTP from a loopback server, and folder grants made
through the picker that survive a restart."""
import http.server
import json
import os
import socketserver
import tempfile
import threading
import time
import unittest

from chat_helpers import wait_interactive
from webdriver import CALL_HELPER, AppSession

EVENTS = 6
GAP = 0.3


class SlowEvents(http.server.BaseHTTPRequestHandler):
    """/events sends its first piece, then waits until the page has asked for
    /ack (which it does once that piece reached it) before the rest: a body
    handed to the page only at its end could never be acknowledged."""
    acked = None

    def do_GET(self):
        if self.path == '/ack':
            self.server.acked.set()
            self.send_response(204)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Cache-Control', 'no-cache')
        self.end_headers()
        for i in range(EVENTS):
            self.wfile.write(f'data: piece {i}\n\n'.encode())
            self.wfile.flush()
            if i == 0:
                self.server.acked_in_time = self.server.acked.wait(60)
            time.sleep(GAP)
        self.close_connection = True

    def log_message(self, *args):
        pass


# Reads a streamed body through the fetch family and notes when each piece arrived.
STREAM = CALL_HELPER + """
  const [url, done] = arguments;
  const call = (cmd, args) => window.vantorCall(cmd, JSON.stringify(args)).then(([kind, text]) => {
    if (kind !== 'ok') throw new Error(text);
    return JSON.parse(text);
  });
  const get = async (address) => {
    const rid = await call('plugin:http|fetch', { clientConfig: { method: 'GET', url: address, headers: [] } });
    return [rid, await call('plugin:http|fetch_send', { rid })];
  };
  (async () => {
    const t0 = performance.now();
    const [rid, head] = await get(url);
    const pieces = [];
    for (;;) {
      const piece = await call('plugin:http|fetch_read_body', { rid });
      if (piece === null) break;
      pieces.push([performance.now() - t0, atob(piece)]);
      if (pieces.length === 1) {
        const [ack] = await get(new URL('/ack', url).href);
        while (await call('plugin:http|fetch_read_body', { rid: ack }) !== null) {}
      }
    }
    return { status: head.status, pieces, total: performance.now() - t0 };
  })().then(done, (e) => done({ error: String(e.message || e) }));
"""


class PluginWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix='vantor-e2e-')
        cls.pick_file = os.path.join(cls.home, 'pick')
        cls.folder = os.path.join(cls.home, 'granted')
        os.makedirs(os.path.join(cls.folder, 'sub'))
        for name, text in (('b.txt', 'bi'), ('a.md', '# a'), ('sub/c.txt', 'ci')):
            with open(os.path.join(cls.folder, name), 'w') as out:
                out.write(text)
        os.symlink('/etc', os.path.join(cls.folder, 'outside'))
        cls.env = {'VANTOR_TEST_PICK_FILE': cls.pick_file}
        cls.app = AppSession(home=cls.home, extra_env=cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.app.owns_home = True
        cls.app.cleanup()

    def test_capability_grants_and_refusals(self):
        self.assertEqual(self.app.invoke('plugin:os|platform'), ('ok', 'linux'))
        for key in ('plugin:os|hostname', 'plugin:shell|open', 'plugin:dialog|confirm', 'plugin:fs|remove'):
            with self.subTest(key=key):
                self.assertEqual(self.app.invoke(key, {}), ('err', f'Command {key} not allowed by ACL'))
        self.assertEqual(self.app.invoke('plugin:fs|read_dir', {'path': '/etc'})[0], 'err')

    def test_alert_goes_to_the_message_command_and_blank_links_open_nothing(self):
        replies = self.app.execute_async("""
          const done = arguments[0];
          const seen = [];
          window.addEventListener('vantor:reply', (e) => {
            if (!/^(dialog-alert|shell-open)-/.test(e.detail)) return;
            seen.push(e.detail);
            if (seen.length === 2) done(seen.sort());
          });
          window.alert('Ciao');
          const link = document.createElement('a');
          link.href = 'https://example.invalid/';
          link.target = '_blank';
          link.textContent = 'fuori';
          document.body.appendChild(link);
          link.click();
          link.remove();
        """)
        self.assertEqual(replies, ['dialog-alert-1|otrue',
                                   'shell-open-1|eCommand plugin:shell|open not allowed by ACL'])
        self.assertEqual(self.app.execute('return location.origin'), 'app://localhost')

    def test_fetch_streams_pieces_as_they_arrive_and_stays_on_loopback(self):
        server = socketserver.ThreadingTCPServer(('127.0.0.1', 0), SlowEvents)
        server.daemon_threads = True
        server.acked = threading.Event()
        server.acked_in_time = None
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f'http://127.0.0.1:{server.server_address[1]}/events'
            answer = self.app.execute_async(STREAM, url, timeout=120)
            self.assertNotIn('error', answer, answer)
            self.assertEqual(answer['status'], 200)
            text = ''.join(piece for _, piece in answer['pieces'])
            self.assertEqual(text, ''.join(f'data: piece {i}\n\n' for i in range(EVENTS)))
            self.assertTrue(server.acked_in_time, 'the first piece reached the page while the response was held open')
            self.assertGreater(len(answer['pieces']), 1, 'the rest came in later pieces')
        finally:
            server.shutdown()
            server.server_close()
        for url in ('http://127.0.0.2:8080/health', 'http://[::1]:8080/health', 'https://127.0.0.1:8080/health',
                    'http://example.com/'):
            with self.subTest(url=url):
                kind, text = self.app.invoke('plugin:http|fetch', {'clientConfig': {'method': 'GET', 'url': url,
                                                                                    'headers': []}})
                self.assertEqual(kind, 'err')
                self.assertIn('url not allowed on the configured scope', text)

    def test_picked_folder_is_readable_and_still_granted_after_a_restart(self):
        target = self.folder
        # Start-up narrows the picked folders to the page's sources; a pick
        # made before then would be taken back.
        self.assertTrue(wait_interactive(self.app))
        self.assertEqual(self.app.invoke('plugin:fs|read_dir', {'path': target})[0], 'err')
        with open(self.pick_file, 'w') as out:
            out.write(target)
        kind, picked = self.app.invoke('plugin:dialog|open', {'options': {'directory': True, 'recursive': True}})
        self.assertEqual((kind, picked), ('ok', target))
        kind, entries = self.app.invoke('plugin:fs|read_dir', {'path': target})
        self.assertEqual(kind, 'ok', entries)
        self.assertEqual([e['name'] for e in entries], ['a.md', 'b.txt', 'outside', 'sub'])
        self.assertEqual(self.app.invoke('plugin:fs|read_text_file', {'path': target + '/sub/c.txt'})[0], 'ok')
        kind, _ = self.app.invoke('plugin:fs|read_dir', {'path': target + '/outside'})
        self.assertEqual(kind, 'err', 'a link inside the folder does not lead outside it')

        # A restart keeps the grant of a folder the page connected as a
        # source (the page keeps picked folders to its sources' folders).
        self.app.execute("localStorage.setItem('pexa-chat-orlume-v1', JSON.stringify([arguments[0]]))", {
            'id': 'k-1-aaaaaa', 'name': 'Concessa', 'path': target, 'scope': 'recursive', 'status': 'ready',
            'files': 0, 'active': False, 'updatedAt': 1, 'lastIndexedAt': None, 'errorCode': None,
            'sourceToken': '@Concessa'})
        self.assertEqual(self.app.close(), 0)
        with open(self.pick_file, 'w') as out:
            out.write('')
        type(self).app = AppSession(home=self.home, extra_env=self.env)
        self.assertTrue(wait_interactive(self.app))
        self.assertEqual(self.app.invoke('plugin:fs|read_dir', {'path': target})[0], 'ok')


if __name__ == '__main__':
    unittest.main()
