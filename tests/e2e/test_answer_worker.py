"""Answers converted off the page's thread, in the real window against the
fake llama-server on 8080: an answer that costs the converter seconds (a
word, then thousands of spaces, as a model stuck emitting blanks writes)
never holds the page's main thread for more than 100 ms, while it streams,
when it ends or when it is opened again, and Stop acts within a second (the
best of three tries, on a machine shared with other work);
ordinary answers that a cost estimate once showed as raw Markdown (a long
table, a long fence inside a nested list item) are formatted, live and after
a restart."""
import time
import unittest

from chat_helpers import (ENTER, STALL, STALL_MONITOR, FakeModelServer, click, idle, page_log, port_in_use,
    stored_conversations, type_keys, wait_for, wait_interactive)
from chat_helpers import open_again as reopen
from webdriver import AppSession

ANSWER = '#conversation .bubble:not(.user) .text-content'

# The longest gap of a 5 ms timer in the page (STALL), counted afresh with
# the renderings of the answer.
MONITOR = STALL_MONITOR + "\n  performance.clearMeasures('vantor-answer-render');\n"
# The longest the page spent at once rendering the streamed answer or
# drawing a conversion of it (its user-timing entries).
RENDERING = "return Math.max(0, ...performance.getEntriesByName('vantor-answer-render').map((entry) => entry.duration))"

# A bound of 100 ms on the page's own work at a time, and a generous one on
# the timer's longest gap: this machine's processors are shared with other
# work, which holds any thread now and then (gaps of 200 ms were seen with
# the page idle), while the converter on the page's thread held it for
# seconds.
WORK_LIMIT_MS = 100
STALL_LIMIT_MS = 250

SPACES = 'Ecco' + ' ' * 24000 + 'fine.'

TABLE = '| Rata | Mese | Importo |\n|---|---|---|\n' + '\n'.join(
    f'| **Rata {n}** | *mese anno* | 905,00 € |' for n in range(1, 151))
NESTED_FENCE = '- Installazione\n  - Script di avvio:\n\n    ```python\n' + '\n'.join(
    f'    valore_{n} = calcola(argomenti, opzioni) * {n}' for n in range(300)) + '\n    ```'
ORDINARY = TABLE + '\n\nE il programma:\n\n' + NESTED_FENCE + '\n\nFine.'

SHAPE = """
  const root = document.querySelector(arguments[0]);
  if (!root) return null;
  const code = root.querySelector('li li pre code');
  return {
    rows: root.querySelectorAll('.table-wrapper table tbody tr').length,
    boldCells: root.querySelectorAll('td strong').length,
    italicCells: root.querySelectorAll('td em').length,
    nestedFenceLines: code ? code.textContent.split('\\n').filter(Boolean).length : 0,
    pending: root.querySelectorAll('.answer-pending').length,
    rawMarks: [...root.childNodes].some((node) => /```|\\*\\*|\\| ---/.test(node.textContent)),
  };
"""
ORDINARY_SHAPE = {'rows': 150, 'boldCells': 150, 'italicCells': 150, 'nestedFenceLines': 300, 'pending': 0,
                  'rawMarks': False}


def answer_text(app):
    return app.execute(f"return document.querySelector('{ANSWER}')?.textContent ?? ''")


class AnswerWorkerTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def serve(self, reply, **settings):
        server = FakeModelServer(load_ms=0, reply=reply.replace('\n', '\\n'), **settings)
        self.addCleanup(server.stop)

    def open_app(self, home=None):
        app = AppSession(home=home)
        self.assertTrue(wait_for(lambda: app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        self.assertTrue(wait_interactive(app))
        return app

    def ask(self, app, question):
        app.execute(MONITOR)
        type_keys(app, '#composer', question)
        type_keys(app, '#composer', ENTER)

    def best_of_three(self, app, question, measure):
        """The best figures of three tries, each in a new conversation. The
        machine's processors are shared with other work, which now and then
        holds any program's thread for a while; a stall that the page's own
        work makes shows in every try."""
        tries = []
        for _ in range(3):
            click(app, '#newChat')
            self.ask(app, question)
            tries.append(measure())
        return [min(figures) for figures in zip(*tries)]

    def test_a_costly_answer_never_holds_the_page_and_stop_acts_at_once(self):
        # Slowed to a piece a millisecond, so that Stop comes while it streams.
        self.serve(SPACES, token_ms=1)
        app = self.open_app()

        def stop_while_streaming():
            self.assertTrue(wait_for(lambda: len(answer_text(app)) > 12000, timeout=120))
            self.assertFalse(idle(app))
            started = time.monotonic()
            click(app, '#send')
            self.assertTrue(wait_for(lambda: idle(app), timeout=60, interval=0.02))
            stop_s = time.monotonic() - started
            # The section shown is converted (or escaped) off the page's thread.
            time.sleep(2)
            self.assertTrue(answer_text(app).startswith('Ecco'))
            return stop_s, app.execute(RENDERING), app.execute(STALL)

        try:
            stop_s, rendering, stall = self.best_of_three(app, 'Rispondi', stop_while_streaming)
            answers = [m for c in stored_conversations(app) for m in c['messages'] if m['role'] == 'assistant']
            self.assertEqual([answer['status'] for answer in answers], ['cancelled'] * 3)
            self.assertLess(stop_s, 1.0)
            self.assertLess(rendering, WORK_LIMIT_MS)
            self.assertLess(stall, STALL_LIMIT_MS)
            self.assertEqual(page_log(app), [])
        finally:
            app.close()
            app.cleanup()

    def test_a_costly_answer_streamed_to_its_end_and_opened_again_never_holds_the_page(self):
        self.serve(SPACES)
        app = self.open_app()

        def stream_to_the_end():
            self.assertTrue(wait_for(lambda: idle(app) and 'fine.' in answer_text(app), timeout=120))
            time.sleep(2)
            return app.execute(RENDERING), app.execute(STALL)

        def open_again():
            # Another conversation, then the first one again from the list.
            reopen(app, 'Rispondi', before_click=lambda: app.execute(MONITOR))
            self.assertTrue(wait_for(lambda: 'fine.' in answer_text(app)))
            time.sleep(2)
            self.assertTrue(answer_text(app).startswith('Ecco'))
            return app.execute(STALL)

        try:
            rendering, streamed = self.best_of_three(app, 'Rispondi', stream_to_the_end)
            self.assertLess(rendering, WORK_LIMIT_MS)
            self.assertLess(streamed, STALL_LIMIT_MS)
            self.assertLess(min(open_again() for _ in range(3)), STALL_LIMIT_MS)
            self.assertEqual(page_log(app), [])
        finally:
            app.close()
            app.cleanup()

    def test_a_long_table_and_a_long_fence_in_a_nested_item_are_formatted_live_and_after_a_restart(self):
        self.serve(ORDINARY)
        app = self.open_app()
        home = app.home
        try:
            self.ask(app, 'Mostrami la tabella')
            wait_for(lambda: idle(app) and app.execute(SHAPE, ANSWER) == ORDINARY_SHAPE)
            self.assertEqual(app.execute(SHAPE, ANSWER), ORDINARY_SHAPE)
            stored = [m for c in stored_conversations(app) for m in c['messages'] if m['role'] == 'assistant'][0]
            self.assertEqual(stored['text'], ORDINARY)
            live = app.execute(f"return document.querySelector('{ANSWER}').innerHTML")
            self.assertEqual(page_log(app), [])
            self.assertEqual(app.close(), 0)

            again = self.open_app(home)
            try:
                wait_for(lambda: again.execute(SHAPE, ANSWER) == ORDINARY_SHAPE)
                self.assertEqual(again.execute(SHAPE, ANSWER), ORDINARY_SHAPE)
                self.assertEqual(again.execute(f"return document.querySelector('{ANSWER}').innerHTML"), live)
            finally:
                again.close()
        finally:
            app.owns_home = True
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
