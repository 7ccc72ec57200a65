"""The Model Manager panel in the real window: the model menu installs the
model from a loopback HTTPS server with a test CA (the bar moves, a cancel
mid-download, a retry to the end), the activation starts the companion (the
fake llama-server) and the chat streams from 18080; the diagnostics report
copied from the settings dialog holds the generation figures and names no
path, prompt, conversation, document or source. Screenshots of the panel
during the download and after the activation, in both themes, go to
artifacts/."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from chat_helpers import ENTER, click, port_in_use, stored_conversations, text, type_keys, wait_for, wait_interactive
from webdriver import FAKE_SERVER, ROOT, AppSession, alive

MODEL_FILE = 'Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf'
MODEL_BYTES = 6 * 1048576
# The test server sends the file in this many pieces this far apart, so the
# bar can be seen moving; the first download then stops after half of them
# until it is cancelled, so it lasts as long as the photographs take. The
# retry runs through.
DRIP = 'pieces=60&ms=150&hold=30'
MANAGED_PORT = 18080
# Unusual words for the source's name, its document and the question, looked
# for in the report afterwards.
SOURCE_NAME = 'Pergolatino'
DOCUMENT_NAME = 'Frullabotte.txt'
DOCUMENT_TEXT = 'Il contratto Zanzibarico scade il quattordici marzo.'
QUESTION = 'Quando scade il contratto Zanzibarico?'
REPLY = 'Risposta del motore gestito in piu pezzi, trasmessa a poco a poco.'
CONTROL = '\ue009'
RELEASE = '\ue000'


def make_ca_and_server(folder):
    """A test CA and a certificate for 127.0.0.1 signed by it, valid two days."""
    at = lambda suffix: os.path.join(folder, 'test' + suffix)
    with open(at('-ext.cnf'), 'w') as out:
        out.write('basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
                  'extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n')
    quiet = {'stdout': subprocess.DEVNULL, 'stderr': subprocess.DEVNULL, 'check': True}
    curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    subprocess.run(['openssl', 'req', '-x509', *curve, '-keyout', at('-ca.key'), '-out', at('-ca.pem'), '-days', '2',
                    '-subj', '/CN=Vantor test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
                    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], **quiet)
    subprocess.run(['openssl', 'req', *curve, '-keyout', at('-server.key'), '-out', at('-server.csr'),
                    '-subj', '/CN=127.0.0.1'], **quiet)
    subprocess.run(['openssl', 'x509', '-req', '-in', at('-server.csr'), '-CA', at('-ca.pem'), '-CAkey', at('-ca.key'),
                    '-CAcreateserial', '-out', at('-server.pem'), '-days', '2', '-extfile', at('-ext.cnf')], **quiet)
    return at('-ca.pem'), at('-server.pem'), at('-server.key')


class ModelManagerWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='vantor-mm-')
        www = os.path.join(cls.work, 'www')
        os.makedirs(www)
        content = os.urandom(MODEL_BYTES)
        with open(os.path.join(www, 'model.gguf'), 'wb') as out:
            out.write(content)
        ca, cert, key = make_ca_and_server(cls.work)
        cls.server = subprocess.Popen(
            ['python3', os.path.join(ROOT, 'tests', 'fixtures', 'https_server.py'), www, cert, key, cert, key,
             os.path.join(cls.work, 'requests.log')],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ports = json.loads(cls.server.stdout.readline())
        cls.env = {
            'VANTOR_TEST_CATALOG_URL': f"https://127.0.0.1:{ports['tls']}/drip/model.gguf?{DRIP}",
            'VANTOR_TEST_CATALOG_SHA256': hashlib.sha256(content).hexdigest(),
            'VANTOR_TEST_CA_FILE': ca,
            'VANTOR_TEST_COMPANION': FAKE_SERVER,
        }

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(10)
        shutil.rmtree(cls.work, ignore_errors=True)

    # -- the window -------------------------------------------------------------
    def panel(self):
        return self.app.execute("""
          const p = document.querySelector('.model-install-panel');
          const bar = p.querySelector('.model-install-progress');
          const main = p.querySelector('.model-install-button');
          const cancel = p.querySelector('.model-cancel-button');
          return { shown: !p.hidden && p.offsetParent !== null,
                   status: p.querySelector('.model-install-status').textContent,
                   bar: bar.hidden ? null : (bar.hasAttribute('value') ? bar.value : 'indeterminate'),
                   main: main.hidden ? null : main.textContent, mainDisabled: main.disabled,
                   cancel: cancel.hidden ? null : cancel.textContent };
        """)

    def wait_status(self, check, timeout=60):
        state = wait_for(lambda: (lambda s: s if check(s['status']) else None)(self.panel()), timeout=timeout, interval=0.05)
        self.assertTrue(state, f'panel stuck at {self.panel()}')
        return state

    def set_theme(self, theme):
        self.app.execute("document.querySelector(`.theme-option[data-theme='${arguments[0]}']`).click();", theme)
        self.assertTrue(wait_for(lambda: self.app.execute('return document.documentElement.dataset.theme') == theme))
        # That click lands outside the model picker and closes the menu; the
        # user opens it again and finds the panel as it was.
        if not self.app.execute("return document.getElementById('modelMenu').classList.contains('open')"):
            click(self.app, '#modelTrigger')
        self.assertTrue(self.panel()['shown'])

    def screenshots(self, stage):
        for theme in ('light', 'dark'):
            self.set_theme(theme)
            time.sleep(0.3)
            self.app.screenshot(f'model-manager-{stage}-{theme}.png')

    # -- the road ---------------------------------------------------------------
    def test_install_cancel_retry_activate_and_diagnostics(self):
        if port_in_use(MANAGED_PORT):
            self.skipTest(f'something already listens on 127.0.0.1:{MANAGED_PORT}')
        home = tempfile.mkdtemp(prefix='vantor-e2e-')
        # The fake companion reads its answer beside the model file it is given.
        models = os.path.join(home, 'data', 'app.pexa.local', 'models')
        os.makedirs(models)
        # Its answer stops after the first piece until `release` exists.
        release = os.path.join(home, 'release')
        with open(os.path.join(models, MODEL_FILE + '.mode'), 'w') as out:
            out.write(f'token-ms 60\nreply {REPLY}\nhold-after-first {release}\n')
        source = os.path.join(home, SOURCE_NAME)
        os.makedirs(source)
        with open(os.path.join(source, DOCUMENT_NAME), 'w') as out:
            out.write(DOCUMENT_TEXT + '\n')
        pick = os.path.join(home, 'pick')
        with open(pick, 'w') as out:
            out.write(source)
        self.app = app = AppSession(home=home, extra_env={**self.env, 'VANTOR_TEST_PICK_FILE': pick})
        app.owns_home = True
        pid = None
        try:
            self.assertTrue(wait_for(lambda: text(self.app, '#runtimeStatus') == 'OFFLINE'))
            self.assertTrue(wait_interactive(self.app))
            click(self.app, '#addOrlumeBtn')
            click(self.app, '#chooseOrlumeFolder')
            self.assertTrue(wait_for(lambda: app.execute("return document.getElementById('folderPath').value") == source))
            click(self.app, '#confirmOrlume')
            self.assertTrue(wait_for(lambda: text(self.app, '#orlumeList .orlume-meta') == 'Pronto · 1 file'),
                            text(self.app, '#orlumeList'))
            click(self.app, '#modelTrigger')
            click(self.app, '#manageModels')
            state = self.wait_status(lambda s: s == 'Modello non installato.')
            self.assertEqual((state['shown'], state['main'], state['cancel'], state['bar']), (True, 'Installa', None, None))

            # The first install: the bar moves and the text shows MiB, then a cancel.
            click(self.app, '.model-install-button')
            first = self.wait_status(lambda s: re.fullmatch(r'Download \d+\.\d% · \d+\.\d / 6\.0 MiB', s) and not s.startswith('Download 0.0%'))
            later = self.wait_status(lambda s: s != first['status'] and s.startswith('Download '))
            self.assertGreater(later['bar'], first['bar'])
            self.assertEqual((later['cancel'], later['mainDisabled']), ('Annulla', True))
            self.screenshots('download')
            self.assertTrue(self.panel()['status'].startswith('Download '), 'the download outlasted the screenshots')
            click(self.app, '.model-cancel-button')
            state = self.wait_status(lambda s: s.startswith('Installazione non completata'))
            self.assertEqual(state['status'], "Installazione non completata: Download annullato dall'utente")
            self.assertEqual((state['main'], state['mainDisabled'], state['cancel'], state['bar']),
                             ('Riprova installazione', False, None, None))

            # The retry runs to the end and the activation follows by itself.
            click(self.app, '.model-install-button')
            state = self.wait_status(lambda s: s in ('Modello pronto · chat collegata.',) or 'non riuscito' in s
                                     or 'non completata' in s, timeout=180)
            self.assertEqual(state['status'], 'Modello pronto · chat collegata.')
            self.assertIsNone(state['main'])
            kind, status = app.invoke('get_managed_runtime_status')
            self.assertEqual((kind, status['status']), ('ok', 'process_started'))
            pid = status['pid']
            served = text(self.app, '#selectedModel')
            self.assertRegex(served, r'^pexa-orlume-[0-9a-f-]{36}$')
            self.assertEqual(text(self.app, '#modelMenu .model-option.selected .recommended'), 'RUNTIME')
            self.assertEqual(text(self.app, '#runtimeStatus'), 'PRONTO')
            self.screenshots('activated')

            # The chat streams from the managed server (nothing listens on 8080 here).
            type_keys(app, '#composer', QUESTION)
            type_keys(app, '#composer', ENTER)
            first = wait_for(lambda: text(self.app, '#conversation .bubble:not(.user) .text-content') or None,
                             interval=0.02)
            self.assertTrue(first and len(first) < len(REPLY), first)
            open(release, 'w').close()
            answers = wait_for(lambda: [m for c in stored_conversations(app) for m in c['messages']
                                        if m['role'] == 'assistant' and m.get('status') != 'streaming'])
            self.assertEqual((answers[0]['status'], answers[0]['text']), ('complete', REPLY))

            # Diagnostics from the settings dialog: the managed endpoint and the generation's figures.
            click(self.app, '#settingsBtn')
            shown = wait_for(lambda: (lambda t: t if t.startswith('Vantor ') else None)(text(self.app, '#betaDiagnosticsText')))
            lines = shown.split('\n')
            for line in ('Endpoint: http://127.0.0.1:18080', 'Stato runtime: ready', 'Velocità: 40.00 tok/s',
                         'Errori runtime recenti:'):
                self.assertIn(line, lines)
            self.assertTrue(any(re.fullmatch(r'Token generati: [1-9]\d*', line) for line in lines), lines)
            self.assertTrue(any(re.fullmatch(r'Ultimo TTFT: \d+ ms', line) for line in lines), lines)
            self.assertTrue(any(re.fullmatch(r'Durata ultima generazione: \d+ ms', line) for line in lines), lines)
            click(self.app, '#copyDiagnostics')
            self.assertTrue(wait_for(lambda: text(self.app, '#toast') == 'Diagnostica copiata'), text(self.app, '#toast'))
            copied = text(self.app, '#betaDiagnosticsText')
            # What reached the system clipboard, pasted back into the composer.
            click(self.app, '#closeSettings')
            type_keys(app, '#composer', CONTROL + 'v' + RELEASE)
            pasted = wait_for(lambda: app.execute("return document.getElementById('composer').value"))
            self.assertEqual(pasted, copied)
            for secret in (app.home, self.work, '/tmp', '/home', SOURCE_NAME, DOCUMENT_NAME, 'Zanzibarico', 'scade',
                           'quattordici', 'pezzi'):
                self.assertNotIn(secret, copied)
            self.assertEqual(app.execute('return window.__vantorTestLog'), [])
        finally:
            status = app.close()
            app.cleanup()
        self.assertEqual(status, 0)
        self.assertTrue(pid)
        self.assertTrue(wait_for(lambda: not alive(pid)), 'the companion ends with the window')
        self.assertTrue(wait_for(lambda: not port_in_use(MANAGED_PORT)), 'port 18080 is free again')


if __name__ == '__main__':
    unittest.main()
