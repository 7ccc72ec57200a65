"""The page in the real window: a clean start, what survives a restart, and
screenshots of both themes for a reviewer (saved under artifacts/)."""
import json
import os
import subprocess
import time
import unittest

from chat_helpers import port_in_use, reload_page, wait_for
from webdriver import FAKE_SERVER, AppSession, end_process

SEEDED = [{
    'id': 'chat-1700000000000-abc123',
    'title': 'Conversazione conservata',
    'createdAt': 1700000000000,
    'updatedAt': 1700000000000,
    'messages': [{'id': 'm-1', 'role': 'user', 'content': 'Ciao', 'createdAt': 1700000000000}],
}]


class PageTest(unittest.TestCase):
    def test_clean_start_then_storage_survives_a_restart(self):
        first = AppSession()
        try:
            self.assertTrue(wait_for(lambda: first.execute('return document.readyState') == 'complete'))
            # No model server listens: start-up ends with the offline label.
            self.assertEqual(wait_for(lambda: first.execute(
                "return document.getElementById('runtimeStatus').textContent") == 'OFFLINE'), True)
            self.assertEqual(first.execute('return window.__vantorTestLog'), [])
            first.execute("""
              localStorage.setItem('pexa-chat-conversations-v1', arguments[0]);
              localStorage.setItem('pexa-chat-theme', 'dark');
            """, json.dumps(SEEDED))
            self.assertEqual(first.close(), 0)
            # The web view keeps its data in the application's own folder.
            self.assertTrue(os.path.isdir(os.path.join(first.home, 'data', 'app.pexa.local', 'EBWebView')))

            second = AppSession(home=first.home)
            try:
                self.assertTrue(wait_for(lambda: second.execute('return document.documentElement.dataset.theme') == 'dark'))
                stored = json.loads(second.execute("return localStorage.getItem('pexa-chat-conversations-v1')"))
                self.assertEqual([c['id'] for c in stored], [SEEDED[0]['id']])
                self.assertEqual(second.execute('return window.__vantorTestLog'), [])
            finally:
                self.assertEqual(second.close(), 0)
        finally:
            first.owns_home = True
            first.cleanup()

    def test_a_model_server_on_8080_makes_the_page_ready(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        server = subprocess.Popen([FAKE_SERVER, '--port', '8080', '--alias', 'modello-prova'],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = None
        try:
            # The page probes once at start-up: the server must listen first.
            self.assertTrue(wait_for(lambda: port_in_use(8080)), 'the fake llama-server never listened')
            app = AppSession()
            self.assertEqual(wait_for(lambda: app.execute(
                "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'), True)
            self.assertEqual(app.execute('return window.__vantorTestLog'), [])
        finally:
            if app:
                app.close()
                app.cleanup()
            end_process(server, 5)

    def test_screenshots_of_both_themes(self):
        app = AppSession()
        try:
            for theme in ('light', 'dark'):
                self.assertTrue(reload_page(app, "localStorage.setItem('pexa-chat-theme', arguments[0]);", theme))
                self.assertTrue(wait_for(lambda: app.execute('return document.documentElement.dataset.theme') == theme))
                time.sleep(0.5)
                size = app.execute('return [window.innerWidth, window.innerHeight]')
                self.assertEqual(size, [1440, 900])
                app.screenshot(f'window-{theme}-1440x900.png')
        finally:
            app.close()
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
