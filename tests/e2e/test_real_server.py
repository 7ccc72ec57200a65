"""A chat in the real window with the real llama-server (built by the set-up)
on 8080, serving the tiny test model: the answer streams into the window and
is kept as a complete message."""
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from chat_helpers import ENTER, page_log, port_in_use, stored_conversations, type_keys, wait_for
from webdriver import BUILD, ROOT, AppSession

SERVER = os.path.join(BUILD, 'llama-server')
SOURCE = os.path.join(BUILD, 'runtime-sidecar', 'llama.cpp')
AVAILABLE = os.path.isfile(SERVER) and os.path.isdir(os.path.join(SOURCE, 'gguf-py'))


class RealServerChatTest(unittest.TestCase):
    def setUp(self):
        if not AVAILABLE:
            if os.environ.get('CI'):
                self.fail('build/llama-server is missing: scripts/setup builds it')
            self.skipTest('llama-server is not built yet: run scripts/setup')
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        folder = tempfile.mkdtemp(prefix='vantor-real-')
        self.addCleanup(shutil.rmtree, folder, True)
        model = os.path.join(folder, 'tiny.gguf')
        subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'tests', 'fixtures', 'make_tiny_model.py'), SOURCE, model],
                       check=True, stdout=subprocess.DEVNULL)
        server = subprocess.Popen([SERVER, '-m', model, '-c', '4096', '--host', '127.0.0.1', '--port', '8080',
                                   '--alias', 'vantor-prova/modello-minuscolo', '-t', '2'],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            server.terminate()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.addCleanup(stop)
        # The page probes the server once at start-up: open it when the model is loaded.

        def healthy():
            try:
                with urllib.request.urlopen('http://127.0.0.1:8080/health', timeout=2) as answer:
                    return answer.status == 200
            except (OSError, urllib.error.URLError):
                return False
        self.assertTrue(wait_for(healthy, timeout=60), 'llama-server did not get ready')

    def test_a_question_streams_its_answer_into_the_window(self):
        app = AppSession()
        try:
            self.assertTrue(wait_for(lambda: app.execute(
                "return document.getElementById('runtimeStatus').textContent") == 'PRONTO', timeout=30))
            self.assertEqual(app.execute("return document.getElementById('selectedModel').textContent"),
                             'modello-minuscolo')
            type_keys(app, '#composer', 'Ciao, come stai?')
            type_keys(app, '#composer', ENTER)
            shown = wait_for(lambda: app.execute("""
              const bubbles = document.querySelectorAll('#conversation .message .bubble:not(.user) .text-content');
              return bubbles.length ? bubbles[bubbles.length - 1].textContent.trim() : '';"""), timeout=30)
            self.assertTrue(shown, 'no answer text reached the window')
            saved = wait_for(lambda: [m for c in stored_conversations(app) for m in c['messages']
                                      if m['role'] == 'assistant' and m.get('status') == 'complete'], timeout=60)
            self.assertTrue(saved, stored_conversations(app))
            self.assertTrue(saved[0]['text'].strip())
            self.assertEqual(page_log(app), [])
        finally:
            self.assertEqual(app.close(), 0)
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
