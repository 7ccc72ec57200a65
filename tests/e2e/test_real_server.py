"""The real window with the real llama-server (built by the set-up) serving
the tiny test model: a chat with a server on 8080 streams into the window, and
"Avvia" in the model panel starts the server beside the app on 18080, which the
chat then uses."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from chat_helpers import ENTER, click, page_log, port_in_use, stored_conversations, text, type_keys, wait_for, wait_interactive
from webdriver import BUILD, ROOT, AppSession, alive, end_process

SERVER = os.path.join(BUILD, 'llama-server')
SOURCE = os.path.join(BUILD, 'runtime-sidecar', 'llama.cpp')
AVAILABLE = os.path.isfile(SERVER) and os.path.isdir(os.path.join(SOURCE, 'gguf-py'))
MODEL_FILE = 'Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf'


def completed_answers(app):
    return [m for c in stored_conversations(app) for m in c['messages']
            if m['role'] == 'assistant' and m.get('status') == 'complete']


class RealServerChatTest(unittest.TestCase):
    def setUp(self):
        if not AVAILABLE:
            if os.environ.get('CI'):
                self.fail('build/llama-server is missing: scripts/setup builds it')
            self.skipTest('llama-server is not built yet: run scripts/setup')
        folder = tempfile.mkdtemp(prefix='vantor-real-')
        self.addCleanup(shutil.rmtree, folder, True)
        self.model = os.path.join(folder, 'tiny.gguf')
        subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'tests', 'fixtures', 'make_tiny_model.py'), SOURCE,
                        self.model], check=True, stdout=subprocess.DEVNULL)

    def start_server_on_8080(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        server = subprocess.Popen([SERVER, '-m', self.model, '-c', '4096', '--host', '127.0.0.1', '--port', '8080',
                                   '--alias', 'vantor-prova/modello-minuscolo', '-t', '2'],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        self.addCleanup(end_process, server, 5)
        # The page probes the server once at start-up: open it when the model is loaded.

        def healthy():
            try:
                with urllib.request.urlopen('http://127.0.0.1:8080/health', timeout=2) as answer:
                    return answer.status == 200
            except (OSError, urllib.error.URLError):
                return False
        self.assertTrue(wait_for(healthy, timeout=120), 'llama-server did not get ready')

    def test_a_question_streams_its_answer_into_the_window(self):
        self.start_server_on_8080()
        app = AppSession()
        try:
            self.assertTrue(wait_for(lambda: app.execute(
                "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
            self.assertEqual(app.execute("return document.getElementById('selectedModel').textContent"),
                             'modello-minuscolo')
            type_keys(app, '#composer', 'Ciao, come stai?')
            type_keys(app, '#composer', ENTER)
            shown = wait_for(lambda: app.execute("""
              const bubbles = document.querySelectorAll('#conversation .message .bubble:not(.user) .text-content');
              return bubbles.length ? bubbles[bubbles.length - 1].textContent.trim() : '';"""), timeout=120)
            self.assertTrue(shown, 'no answer text reached the window')
            saved = wait_for(lambda: completed_answers(app), timeout=300)
            self.assertTrue(saved, stored_conversations(app))
            self.assertTrue(saved[0]['text'].strip())
            self.assertEqual(page_log(app), [])
        finally:
            self.assertEqual(app.close(), 0)
            app.cleanup()

    def test_avvia_starts_the_server_beside_the_app_and_the_chat_uses_it(self):
        if port_in_use(18080):
            self.skipTest('something already listens on 127.0.0.1:18080')
        home = tempfile.mkdtemp(prefix='vantor-e2e-')
        models = os.path.join(home, 'data', 'app.pexa.local', 'models')
        os.makedirs(models)
        shutil.copy(self.model, os.path.join(models, MODEL_FILE))
        with open(self.model, 'rb') as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        # The installed model is the tiny one; the server is the one beside
        # vantor-test, as in the product (no companion is handed in).
        app = AppSession(home=home, extra_env={'VANTOR_TEST_CATALOG_URL': 'https://127.0.0.1:9/model.gguf',
                                               'VANTOR_TEST_CATALOG_SHA256': digest, 'LLAMA_ARG_THREADS': '2'})
        app.owns_home = True
        try:
            # The session opens once the page has loaded; its controls are
            # bound only at the end of start-up, so a click before then is lost.
            self.assertTrue(wait_interactive(app), 'the page never became interactive')
            click(app, '#modelTrigger')
            click(app, '#manageModels')
            self.assertTrue(wait_for(lambda: text(app, '.model-install-panel .model-install-button') == 'Avvia'),
                            text(app, '.model-install-panel'))
            click(app, '.model-install-panel .model-install-button')
            self.assertTrue(wait_for(lambda: text(app, '.model-install-status') == 'Modello pronto · chat collegata.',
                                     timeout=180), text(app, '.model-install-status'))
            kind, status = app.invoke('get_managed_runtime_status')
            self.assertEqual((kind, status['status']), ('ok', 'process_started'))
            pid = status['pid']
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                self.assertEqual(f.read().split(b'\0')[0].decode(), os.path.join(BUILD, 'llama-server'))
            self.assertEqual(text(app, '#runtimeStatus'), 'PRONTO')

            type_keys(app, '#composer', 'Ciao, come stai?')
            type_keys(app, '#composer', ENTER)
            saved = wait_for(lambda: completed_answers(app), timeout=300)
            self.assertTrue(saved and saved[0]['text'].strip(), stored_conversations(app))
            self.assertEqual(page_log(app), [])

            self.assertEqual(app.close(), 0)
            self.assertTrue(wait_for(lambda: not alive(pid)), 'the server ends with the window')
            self.assertTrue(wait_for(lambda: not port_in_use(18080)), 'port 18080 is free again')
        finally:
            app.close()
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
