"""Answers far longer or faster than any model's, in the real window against
the fake llama-server on 8080: an answer that never ends, 256 KiB without a
blank, and 2 MiB of paragraphs written at once. The page keeps answering
while they arrive, Stop ends them, and an answer cut at its length limit
keeps its text and says why."""
import time
import unittest

from chat_helpers import (ENTER, FakeModelServer, answer_drawn, click, idle, port_in_use, stored_conversations,
    type_keys, wait_for, wait_interactive)
from webdriver import AppSession

LIMIT = 100000
LIMIT_ENTRY = {'label': '[LIMITE]', 'value': 'Risposta interrotta: superato il limite di 100.000 caratteri'}
REPLY = 'Il contratto prevede una **penale** pari al dieci per cento del canone annuo, previa notifica scritta.'

# mode of the fake server, and how the saved answer begins
SHAPES = [
    ('endless', 'Il contratto prevede una **penale**'),
    ('huge-word', 'abcdefghabcdefgh'),
    ('huge-paragraphs', 'Il contratto prevede una **penale**'),
]

ANSWER = '#conversation .bubble:not(.user) .text-content'


def saved_answer(app):
    return next((m for c in stored_conversations(app) for m in c['messages']
                 if m['role'] == 'assistant' and m['status'] != 'streaming'), None)


def until_idle(test, app, limit):
    """Waits for the request to end, running a trivial script in the page
    every moment meanwhile: each must come back (a frozen page fails it)."""
    deadline = time.time() + limit
    while time.time() < deadline:
        test.assertEqual(app.execute('return 1 + 1'), 2)
        if idle(app):
            return True
        time.sleep(0.2)
    return idle(app)


class LongAnswerTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def start(self, mode):
        self.server = FakeModelServer(load_ms=0, mode=mode, reply=REPLY)
        app = AppSession()
        self.assertTrue(wait_for(lambda: app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        self.assertTrue(wait_interactive(app))
        type_keys(app, '#composer', 'Scrivi tutto.')
        type_keys(app, '#composer', ENTER)
        return app

    def test_an_answer_beyond_the_limit_ends_there_with_its_text_and_a_note(self):
        for mode, beginning in SHAPES:
            with self.subTest(mode=mode):
                app = self.start(mode)
                try:
                    self.assertTrue(until_idle(self, app, 240))
                    answer = saved_answer(app)
                    self.assertEqual(answer['status'], 'error')
                    self.assertEqual(len(answer['text']), LIMIT)
                    self.assertTrue(answer['text'].startswith(beginning), answer['text'][:40])
                    self.assertEqual(answer['trace'][-1], LIMIT_ENTRY)
                    self.assertTrue(answer_drawn(app, ANSWER))
                    shown = app.execute(f"""
                      const bubble = document.querySelector('{ANSWER}').parentElement;
                      return {{
                        start: bubble.querySelector('.text-content').textContent.slice(0, 12),
                        trace: bubble.querySelector('.trace').textContent,
                        note: bubble.querySelector('.request-note.error')?.textContent ?? null,
                      }};
                    """)
                    self.assertEqual(shown['start'], beginning.replace('*', '')[:12])
                    self.assertIn('[LIMITE] ' + LIMIT_ENTRY['value'], shown['trace'])
                    self.assertEqual(shown['note'], 'Generazione interrotta per un errore.')
                finally:
                    app.close()
                    app.cleanup()
                    self.server.stop()

    def test_stop_ends_a_flooding_answer_and_the_page_keeps_answering(self):
        for mode, beginning in SHAPES:
            with self.subTest(mode=mode):
                app = self.start(mode)
                try:
                    self.assertTrue(wait_for(lambda: app.execute(
                        f"return document.querySelector('{ANSWER}')?.textContent.length > 0"), interval=0.02))
                    if not idle(app):
                        click(app, '#send')
                    self.assertTrue(until_idle(self, app, 60))
                    answer = saved_answer(app)
                    # Stop came before the limit, or the limit before Stop
                    # (the whole 2 MiB arrives at once): the text stays either way.
                    self.assertIn(answer['status'], ('cancelled', 'error'))
                    if answer['status'] == 'error':
                        self.assertEqual(answer['trace'][-1], LIMIT_ENTRY)
                    self.assertTrue(answer['text'])
                    self.assertTrue(answer['text'].startswith(beginning) or beginning.startswith(answer['text']),
                                    answer['text'][:40])
                    self.assertLessEqual(len(answer['text']), LIMIT)
                    # The page takes the next question at once.
                    type_keys(app, '#composer', 'Altra domanda')
                    self.assertEqual(app.execute("return document.getElementById('composer').value"), 'Altra domanda')
                finally:
                    app.close()
                    app.cleanup()
                    self.server.stop()


if __name__ == '__main__':
    unittest.main()
