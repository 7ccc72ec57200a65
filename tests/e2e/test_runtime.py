"""The managed model server driven from the page's bridge in the real window,
with the fake llama-server as the companion program and a small test model."""
import hashlib
import os
import signal
import tempfile
import time
import unittest

from webdriver import FAKE_SERVER, AppSession, alive

MODEL_FILE = 'Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf'


def app_with_a_model():
    """The app with an installed test model and the fake server as its companion."""
    home = tempfile.mkdtemp(prefix='vantor-e2e-')
    models = os.path.join(home, 'data', 'app.pexa.local', 'models')
    os.makedirs(models)
    content = b'a small test model\n' * 64
    with open(os.path.join(models, MODEL_FILE), 'wb') as out:
        out.write(content)
    env = {'VANTOR_TEST_CATALOG_URL': 'https://127.0.0.1:9/model.gguf',
           'VANTOR_TEST_CATALOG_SHA256': hashlib.sha256(content).hexdigest(),
           'VANTOR_TEST_COMPANION': FAKE_SERVER}
    app = AppSession(home=home, extra_env=env)
    app.owns_home = True
    return app


class RuntimeWindowTest(unittest.TestCase):
    def test_start_ready_stop_restart_and_exit_with_the_server_running(self):
        app = app_with_a_model()
        try:
            kind, started = app.invoke('start_managed_runtime')
            self.assertEqual(kind, 'ok', started)
            self.assertEqual(started['status'], 'process_started')
            kind, ready = app.invoke('wait_managed_runtime_ready')
            self.assertEqual(kind, 'ok', ready)
            self.assertEqual((ready['status'], ready['endpoint']), ('ready', 'http://127.0.0.1:18080'))
            self.assertTrue(ready['modelId'])
            kind, status = app.invoke('get_managed_runtime_status')
            self.assertEqual(status['pid'], started['pid'])

            kind, stopped = app.invoke('stop_managed_runtime')
            self.assertEqual((kind, stopped['status'], stopped['pid']), ('ok', 'stopped', None))
            deadline = time.time() + 30
            while alive(started['pid']) and time.time() < deadline:
                time.sleep(0.02)
            self.assertFalse(alive(started['pid']))

            kind, again = app.invoke('start_managed_runtime')
            self.assertEqual(kind, 'ok', again)
            self.assertEqual(app.invoke('wait_managed_runtime_ready')[0], 'ok')
            self.assertEqual(app.close(), 0)
            deadline = time.time() + 30
            while alive(again['pid']) and time.time() < deadline:
                time.sleep(0.02)
            self.assertFalse(alive(again['pid']), 'the server ends with the app')
            self.assertEqual(app.stderr(), '')
        finally:
            app.close()
            app.cleanup()

    def test_a_close_signal_stops_the_server_as_the_close_does(self):
        app = app_with_a_model()
        try:
            kind, started = app.invoke('start_managed_runtime')
            self.assertEqual(kind, 'ok', started)
            self.assertEqual(app.invoke('wait_managed_runtime_ready')[0], 'ok')
            pid = app.app_pid()
            os.kill(pid, signal.SIGTERM)
            deadline = time.time() + 30
            while (alive(pid) or alive(started['pid'])) and time.time() < deadline:
                time.sleep(0.02)
            self.assertFalse(alive(started['pid']), 'the server ends with the app')
            self.assertEqual(app.close(), 0)
            self.assertEqual(app.stderr(), '')
        finally:
            app.close()
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
