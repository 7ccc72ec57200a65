"""The desktop shell in the real window: origin, policy, bridge, navigation, exit."""
import json
import re
import time
import unittest

from webdriver import CALL_HELPER, AppSession


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AppSession()

    @classmethod
    def tearDownClass(cls):
        cls.status = cls.app.close()
        cls.app.cleanup()

    def test_page_is_served_from_the_app_origin(self):
        self.assertEqual(self.app.execute('return location.origin'), 'app://localhost')
        self.assertEqual(self.app.url(), 'app://localhost/index.html')

    def test_policy_has_six_directives_with_fresh_nonces_and_hashes(self):
        answers = self.app.execute_async("""
          const done = arguments[0];
          Promise.all(['/index.html', '/', '/no-such-page'].map((p) => fetch(p).then(async (r) =>
            [r.headers.get('content-security-policy'), await r.text()])))
            .then(done, (e) => done(String(e)));
        """)
        self.assertIsInstance(answers, list, answers)
        nonces_seen, nonces_given = set(), 0
        for policy, html in answers:
            self.assertIsNotNone(policy)
            directives = dict(part.split(' ', 1) for part in policy.split('; '))
            self.assertEqual(sorted(directives), ['connect-src', 'default-src', 'font-src', 'img-src',
                                                  'script-src', 'style-src'])
            script_src = directives['script-src'].split(' ')
            self.assertEqual(script_src.count("'self'"), 1)
            self.assertEqual(directives['style-src'].split(' ').count("'self'"), 1)
            page_nonces = re.findall(r'nonce="(\d+)"', html)
            self.assertTrue(page_nonces)
            header_nonces = [s[len("'nonce-"):-1] for s in script_src if s.startswith("'nonce-")]
            self.assertEqual(header_nonces, page_nonces)
            hashes = [s for s in script_src if s.startswith("'sha256-")]
            self.assertTrue(hashes)
            self.assertEqual(script_src[-len(hashes):], hashes, 'hash sources come after every nonce')
            self.assertEqual(hashes, sorted(hashes))
            self.assertTrue(all(len(h) == 53 for h in hashes))
            nonces_seen.update(page_nonces)
            nonces_given += len(page_nonces)
        # The page has more than one script: each gets its own number, at every load.
        self.assertEqual(len(nonces_seen), nonces_given, 'every load gets its own nonces')

    def test_scripts_and_styles_carry_no_policy(self):
        answer = self.app.execute_async("""
          const done = arguments[0];
          const urls = [...document.querySelectorAll('script[src], link[rel=stylesheet]')].map((e) => e.src || e.href);
          Promise.all(urls.map((u) => fetch(u).then((r) => [u, r.status, r.headers.get('content-security-policy')])))
            .then(done, (e) => done(String(e)));
        """)
        self.assertTrue(answer)
        for url, status, policy in answer:
            self.assertEqual(status, 200, url)
            self.assertIsNone(policy, url)

    def test_bridge_answers_and_refusals(self):
        kind, value = self.app.invoke('get_system_diagnostics')
        self.assertEqual(kind, 'ok')
        self.assertEqual(list(value), ['totalMemory', 'availableMemory', 'cpuModel', 'cpuCount'])
        cases = [
            ('getSystemDiagnostics', {}, 'Command getSystemDiagnostics not found'),
            ('cancel_managed_model', {},
             'invalid args `modelId` for command `cancel_managed_model`: '
             'command cancel_managed_model missing required key modelId'),
            ('cancel_managed_model', {'modelId': 7},
             'invalid args `modelId` for command `cancel_managed_model`: invalid type: integer `7`, expected a string'),
            ('plugin:fs|write_text_file', {}, 'Command plugin:fs|write_text_file not allowed by ACL'),
            ('plugin:fs', {}, 'Command plugin:fs not allowed by ACL'),
        ]
        for cmd, args, expected in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.app.invoke(cmd, args), ('err', expected))

    def test_bad_input_never_stalls_the_bridge(self):
        # Not JSON, then a 50 MB argument, then 10,000 calls at once; the
        # window thread still answers afterwards.
        self.assertEqual(self.app.invoke('cancel_managed_model', raw_args='{not json')[0], 'err')
        big = self.app.execute_async(CALL_HELPER + """
          const done = arguments[0];
          window.vantorCall('get_system_diagnostics', JSON.stringify({ filler: 'x'.repeat(50 * 1024 * 1024) }))
            .then(([kind, text]) => done(kind === 'ok' ? 'ok' : text));
        """, timeout=120)
        self.assertEqual(big, 'ok')
        many = self.app.execute_async(CALL_HELPER + """
          const done = arguments[0];
          const calls = [];
          for (let i = 0; i < 10000; i++) calls.push(window.vantorCall('get_managed_runtime_status', '{}'));
          Promise.all(calls).then((answers) => done(answers.filter(([kind]) => kind === 'ok').length));
        """, timeout=120)
        self.assertEqual(many, 10000)
        self.assertEqual(self.app.invoke('get_system_diagnostics')[0], 'ok')

    def test_calls_made_together_each_get_their_own_answer(self):
        # Made in one task, these travel together: answers ready at once, one
        # that a worker answers later, failures and non-ASCII arguments (cut
        # apart by their UTF-8 length) must each reach their own caller.
        answers = self.app.execute_async(CALL_HELPER + """
          const done = arguments[0];
          const calls = [
            ['get_managed_runtime_status', '{}'],
            ['get_system_diagnostics', '{}'],
            ['getSystemDiagnostics', '{}'],
            ['cancel_managed_model', '{"modelId": "modèlo-😀"}'],
            ['cancel_managed_model', '{"modelId": "\\ud800"}'],
            ['cancel_managed_model', '{"modelId": 7}'],
            ['get_managed_models', '{}'],
            ['get_system_diagnostics', '{}'],
          ];
          Promise.all(calls.map(([cmd, args]) => window.vantorCall(cmd, args))).then(done);
        """, timeout=60)
        kinds = [kind for kind, _ in answers]
        self.assertEqual(kinds, ['ok', 'ok', 'err', 'err', 'err', 'err', 'ok', 'ok'], answers)
        self.assertEqual(json.loads(answers[0][1])['status'], 'stopped')
        self.assertEqual(list(json.loads(answers[1][1])), ['totalMemory', 'availableMemory', 'cpuModel', 'cpuCount'])
        self.assertEqual(answers[2][1], 'Command getSystemDiagnostics not found')
        self.assertEqual(answers[3][1], 'Modello non presente nel catalogo')
        # A lone surrogate is no valid text: refused as when the call travels alone.
        alone = self.app.execute_async(CALL_HELPER + """
          window.vantorCall('cancel_managed_model', '{"modelId": "\\ud800"}').then(arguments[0]);
        """)
        self.assertEqual(answers[4], alone)
        self.assertIn('invalid type: integer `7`', answers[5][1])
        self.assertIsInstance(json.loads(answers[6][1]), list)

    def test_window_never_leaves_the_app_origin(self):
        self.app.execute("location.href = 'http://127.0.0.1:9/'")
        time.sleep(0.5)
        self.assertEqual(self.app.execute('return location.origin'), 'app://localhost')
        self.assertIsNone(self.app.execute("return window.open('https://example.invalid/')"))
        # A frame asked to leave the origin stays on its first, same-origin
        # document: had the navigation gone through, reading it would throw.
        frame = self.app.execute_async("""
          const done = arguments[0];
          const f = document.createElement('iframe');
          document.body.appendChild(f);
          f.contentWindow.location.href = 'http://127.0.0.1:9/';
          setTimeout(() => { let href; try { href = f.contentWindow.location.href; } catch (e) { href = 'left: ' + e; }
                             f.remove(); done(href); }, 800);
        """)
        self.assertEqual(frame, 'about:blank')

    def test_bytes_payload_and_deep_arguments_are_refused_cleanly(self):
        self.assertEqual(self.app.execute_async(CALL_HELPER + """
          const done = arguments[0];
          window.dispatchEvent(new CustomEvent('vantor:call', { detail: JSON.stringify({ id: 7e9, cmd: 'cancel_managed_model', bytes: true }) + '\\nnull' }));
          window.addEventListener('vantor:reply', (e) => { if (e.detail.startsWith('7000000000|')) done(e.detail.slice(12)); });
        """), 'invalid args `modelId` for command `cancel_managed_model`: command cancel_managed_model expected a '
              'value for key modelId but the IPC call used a bytes payload')
        deep = '{"path":"/tmp","d":' + '[' * 300000 + ']' * 300000 + '}'
        for cmd in ('plugin:fs|read_dir', 'cancel_managed_model'):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.app.invoke(cmd, raw_args=deep)[0], 'err')
        self.assertEqual(self.app.invoke('get_system_diagnostics')[0], 'ok')


class StartFailureTest(unittest.TestCase):
    def run_app(self, env):
        import os
        import shutil
        import subprocess
        import tempfile
        from webdriver import APP
        # Folders of its own: the launch claims its data folder before it
        # fails, and must neither write into the runner's home nor hand over
        # to an instance that runs there.
        home = tempfile.mkdtemp(prefix='vantor-e2e-')
        full = dict(os.environ)
        full.update({'XDG_DATA_HOME': os.path.join(home, 'data'), 'XDG_CONFIG_HOME': os.path.join(home, 'config'),
                     'XDG_CACHE_HOME': os.path.join(home, 'cache'), 'HOME': home})
        full.update(env)
        try:
            return subprocess.run([APP], env=full, capture_output=True, text=True, timeout=60)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_start_up_failures_end_with_101_and_one_line(self):
        import os
        cases = [
            ({'VANTOR_TEST_FAIL_CONTEXT': '1'}, 'the construction of the generated context failed'),
            ({'DISPLAY': '', 'WAYLAND_DISPLAY': ''}, 'error while building Vantor: '),
        ]
        for env, text in cases:
            with self.subTest(text=text):
                ended = self.run_app(env)
                self.assertEqual(ended.returncode, 101)
                lines = ended.stderr.splitlines()
                self.assertTrue(any(line.startswith(text) for line in lines), ended.stderr)


class ExitTest(unittest.TestCase):
    def test_closing_the_window_ends_the_process_with_status_zero(self):
        app = AppSession()
        try:
            self.assertEqual(app.execute('return 1'), 1)
            self.assertEqual(app.close(), 0)
            self.assertEqual(app.stderr(), '')
        finally:
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
