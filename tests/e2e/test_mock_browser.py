"""The development mock in a plain browser (WebKitGTK's MiniBrowser, no
desktop shell, no model server): the built page served over loopback with
?runtime=mock answers from its canned texts with the demo document."""
import functools
import http.server
import json
import os
import subprocess
import threading
import time
import unittest
import urllib.request

from chat_helpers import ENTER, wait_for
from webdriver import BUILD, free_port

BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
PAGE = os.path.join(BUILD, 'ui-dist')


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class MockInBrowserTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(os.path.join(PAGE, 'index.html')):
            self.skipTest('the page has not been built')
        server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(QuietHandler, directory=PAGE))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.page = f'http://127.0.0.1:{server.server_address[1]}/index.html?runtime=mock'
        port = free_port()
        driver = subprocess.Popen(['WebKitWebDriver', f'--port={port}'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (driver.terminate(), driver.wait(5)))
        self.base = f'http://127.0.0.1:{port}'
        caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': BROWSER, 'args': ['--automation']}}}}
        self.session = wait_for(lambda: self._try_session(caps), timeout=30)
        self.addCleanup(lambda: self.call('DELETE', ''))

    def _try_session(self, caps):
        try:
            return self.request('POST', '/session', caps)['sessionId']
        except OSError:
            return None

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method, headers={'Content-Type': 'application/json'})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return json.loads(answer.read())['value']

    def call(self, method, path, body=None):
        return self.request(method, f'/session/{self.session}{path}', body)

    def execute(self, script, *args):
        return self.call('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def element(self, css):
        return next(iter(self.call('POST', '/element', {'using': 'css selector', 'value': css}).values()))

    def test_archive_question_gets_the_canned_answer_and_the_demo_document(self):
        self.call('POST', '/url', {'url': self.page})
        # The markup already says "SIMULATO"; the keys below are lost until
        # start-up has bound the controls.
        self.assertTrue(wait_for(lambda: self.execute(
            "return performance.getEntriesByName('vantor-interactive').length > 0")))
        self.assertEqual(self.execute("return document.getElementById('runtimeStatus').textContent"), 'SIMULATO')
        composer = self.element('#composer')
        self.call('POST', f'/element/{composer}/value', {'text': '@Archivio_Locale quanto vale la penale?' + ENTER})
        answer = wait_for(lambda: next((m for c in json.loads(self.execute(
            "return localStorage.getItem('pexa-chat-conversations-v1') || '[]'")) for m in c['messages']
            if m['role'] == 'assistant' and m['status'] != 'streaming'), None))
        self.assertEqual(answer['status'], 'complete')
        self.assertTrue(answer['text'].startswith('Secondo il documento demo recuperato'))
        # The answer's Markdown is converted off the page's thread: its
        # formatting is drawn a moment after the row.
        shown = wait_for(lambda: self.execute("""
          const bubble = [...document.querySelectorAll('#conversation .bubble')].at(-1);
          const shown = {
            bold: [...bubble.querySelectorAll('.text-content strong')].map((e) => e.textContent),
            trace: [...bubble.querySelectorAll('.trace > div')].map((e) => e.textContent),
            chip: bubble.querySelector('button.citation')?.textContent ?? null,
          };
          return shown.bold.length > 0 ? shown : null;
        """))
        self.assertIsNotNone(shown)
        self.assertEqual(shown['bold'], ['10% del valore del contratto', '30 giorni'])
        self.assertIn('[RETRIEVAL] 1 evidenza/e recuperata/e', shown['trace'])
        self.assertIn('[ROUTING] Mock runtime', shown['trace'])
        self.assertEqual(shown['chip'], 'Contratto_Fornitura_2023.pdf · Pagina 4')
        self.call('POST', f"/element/{self.element('#conversation button.citation')}/click", {})
        viewer = wait_for(lambda: self.execute("""
          return document.getElementById('docViewer').hidden ? null
            : [document.getElementById('dvTitle').textContent, document.querySelector('#dvBody mark')?.textContent];
        """))
        self.assertEqual(viewer, ['Contratto di Fornitura Servizi IT - 2023',
                                  'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% '
                                  'del valore del contratto, previa notifica entro 30 giorni.'])


if __name__ == '__main__':
    unittest.main()
