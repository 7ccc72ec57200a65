"""Every block of an answer is the block its text makes, in the real window
against the fake llama-server on 8080: a list item that opens its code fence
on the item's own line, followed by a fence that holds a blank line, shows
its two code blocks while it streams in and once the app is opened again."""
import unittest

from chat_helpers import (ENTER, FakeModelServer, answer_complete, answer_drawn, page_log, port_in_use, type_keys,
                          wait_for, wait_interactive)
from webdriver import AppSession

ANSWER = '#conversation .bubble:not(.user) .text-content'
REPLY = 'Install:\n\n- ```bash\n  npm install\n  ```\n\nThen:\n\n```\nline1\n\nline2\n```\n\nEnd.'
CODE_BLOCKS = ['npm install\n', 'line1\n\nline2\n']

SHAPE = """
  const root = document.querySelector(arguments[0]);
  return root && {
    code: [...root.querySelectorAll('pre > code')].map((code) => code.textContent),
    paragraphs: [...root.querySelectorAll(':scope > p')].map((p) => p.textContent),
  };
"""
EXPECTED = {'code': CODE_BLOCKS, 'paragraphs': ['Install:', 'Then:', 'End.']}


class AnswerBlocksTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def open_app(self, home=None):
        app = AppSession(home=home)
        self.assertTrue(wait_interactive(app))
        return app

    def test_a_fence_opened_on_a_list_items_line_live_and_reopened(self):
        # Pieces a few milliseconds apart, so the row is drawn while the
        # answer grows.
        server = FakeModelServer(load_ms=0, token_ms=5, reply=REPLY.replace('\n', '\\n'))
        self.addCleanup(server.stop)
        app = self.open_app()
        home = app.home
        try:
            type_keys(app, '#composer', 'Come si installa?')
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: answer_complete(app)))
            self.assertTrue(wait_for(lambda: app.execute(
                "return !document.getElementById('composerBox').classList.contains('request-active')")))
            # Sections are converted off the page's thread: read the answer once it is drawn.
            self.assertTrue(answer_drawn(app, ANSWER))
            self.assertEqual(app.execute(SHAPE, ANSWER), EXPECTED)
            live_html = app.execute(f"return document.querySelector('{ANSWER}').innerHTML")
            self.assertEqual(page_log(app), [])
            self.assertEqual(app.close(), 0)

            again = self.open_app(home)
            try:
                self.assertTrue(answer_drawn(again, ANSWER))
                self.assertEqual(again.execute(SHAPE, ANSWER), EXPECTED)
                self.assertEqual(again.execute(f"return document.querySelector('{ANSWER}').innerHTML"), live_html)
            finally:
                again.close()
        finally:
            app.owns_home = True
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
