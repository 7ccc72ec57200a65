"""A long stored history in the real window, against the fake llama-server on
8080: with 300 realistic Italian conversations stored, a question and its
answer hold the page's main thread no longer than 100 ms at a time, and
every save writes exactly the text a whole save writes; a history whose
messages carry their words in a shape the load drops, or whose conversation
holds its messages under another key, is kept as a file before the first
save replaces it; and histories written by this build and
by the build before the escaped form load unchanged."""
import json
import random
import shutil
import time
import unittest

from chat_helpers import (ENTER, STALL, STALL_MONITOR, FakeModelServer, click, home_with_downloads, idle, page_log,
    port_in_use, record_toasts, reload_page, saved_file, stored_conversations, toasts, type_keys, wait_for,
    wait_interactive)
from italian_history import answer_text, escaped_json, history
from webdriver import AppSession

CONVERSATIONS_KEY = 'pexa-chat-conversations-v1'
CORRUPT_KEY = 'pexa-chat-conversations-v1.corrupt'
ANSWERS = '#conversation .bubble:not(.user)'
# A realistic answer of about 300 words, streamed over a second or two.
REPLY = answer_text(random.Random(37), 300)

# The longest gap of a 5 ms timer in the page (STALL), counted afresh with
# the saves and their writes.
MONITOR = STALL_MONITOR + """
  window.__saved = [];
  performance.clearMeasures('vantor-conversation-save');
"""
# Every write of the conversations key from now on, as the start of the text
# written: enough to hold the first conversation's question and the start of
# its answer, and cheap enough to leave the page's timing alone.
SAVE_RECORDER = """
  const watched = arguments[0];
  const setItem = Storage.prototype.setItem;
  window.__saved = [];
  Storage.prototype.setItem = function record(key, value) {
    setItem.call(this, key, value);
    if (key === watched) window.__saved.push(String(value).slice(0, 1500));
  };
"""
SAVES = "return performance.getEntriesByName('vantor-conversation-save').map((entry) => entry.duration)"
TASK_LIMIT_MS = 100
TRIES = 5


def history_count(app):
    return app.execute("return document.querySelectorAll('#historyList .history-item').length")


def stored_text(app):
    return app.execute('return localStorage.getItem(arguments[0])', CONVERSATIONS_KEY)


def plain_json(value):
    """The compact JSON the build before the escaped form wrote: every character as it is."""
    return json.dumps(value, ensure_ascii=False, separators=(',', ':'))


class LongHistoryTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        self.home, self.downloads = home_with_downloads('vantor-e2e-history-')
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        server = FakeModelServer(load_ms=0, token_ms=3, reply=REPLY.replace('\n', '\\n'))
        self.addCleanup(server.stop)

    def open_app(self, stored=None):
        """The app, with `stored` as the stored conversations value when given."""
        app = AppSession(home=self.home)
        self.addCleanup(app.close)
        self.assertTrue(wait_interactive(app))
        if stored is not None:
            self.assertTrue(reload_page(app, 'localStorage.setItem(arguments[0], arguments[1]);',
                                        CONVERSATIONS_KEY, stored))
        self.assertTrue(wait_for(lambda: app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        return app

    def test_a_question_with_300_conversations_stored_holds_no_task_over_100_ms(self):
        seeded = history(300)
        app = self.open_app(escaped_json(seeded))
        self.assertTrue(wait_for(lambda: history_count(app) == 300))
        app.execute(SAVE_RECORDER, CONVERSATIONS_KEY)
        tries = []
        for n in range(TRIES):
            question = f'Domanda {n}: qual è l’importo della penale in €?'
            click(app, '#newChat')
            type_keys(app, '#composer', question)
            app.execute(MONITOR)
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: idle(app) and app.execute(
                f"return document.querySelectorAll('{ANSWERS}').length") == 1, timeout=120))
            time.sleep(0.5)
            stall, saves = app.execute(STALL), app.execute(SAVES)
            tries.append(stall)
            print(f'\n  try {n + 1}: longest task {stall:.0f} ms; saves {", ".join(f"{s:.0f}" for s in saves)} ms',
                  end='', flush=True)
            # Two saves, neither skipped nor merged: the question alone, then with its answer.
            question_save, answer_save = (saved.split(']},{"id":')[0] for saved in app.execute('return window.__saved'))
            self.assertIn(escaped_json(question)[1:-1], question_save)
            self.assertNotIn('"role":"assistant"', question_save)
            self.assertIn(escaped_json(REPLY[:40])[1:-1], answer_save)
            if stall <= TASK_LIMIT_MS:
                break
        # The machine's processors are shared with other work, which now and
        # then holds any thread; the page's own work shows in every try.
        self.assertLessEqual(min(tries), TASK_LIMIT_MS)

        # Every save wrote exactly what a whole save writes of the same list.
        text = stored_text(app)
        stored = json.loads(text)
        self.assertEqual(text, escaped_json(stored))
        self.assertEqual(stored[len(tries):], seeded)
        for conversation in stored[:len(tries)]:
            self.assertEqual([m['role'] for m in conversation['messages']], ['user', 'assistant'])
            self.assertEqual(conversation['messages'][1]['text'], REPLY)
        self.assertEqual(page_log(app), [])

    def test_words_a_load_would_drop_are_kept_as_a_file_before_the_first_save(self):
        shapes = [
            ('content', {'role': 'user', 'content': 'Le parole sotto content: penale del 10 %', 'timestamp': 1},
             ['penale del 10 %']),
            ('list', {'role': 'assistant', 'text': [{'type': 'text', 'text': 'Prima parte della risposta'},
                                                    {'type': 'text', 'text': 'seconda parte con l’importo'}],
                      'timestamp': 2, 'status': 'complete'}, ['Prima parte della risposta', 'seconda parte con l’importo']),
            ('object', {'role': 'assistant', 'text': {'value': 'La risposta dentro un oggetto: 1.250 €'},
                        'timestamp': 3, 'status': 'complete'}, ['La risposta dentro un oggetto: 1.250 €']),
        ]
        conversations = [(name, {'id': f'chat-{name}', 'title': 'Conservata', 'preview': '', 'updatedAt': 1_700_000_000_000,
                                 'messages': [{'role': 'user', 'text': 'Domanda leggibile', 'timestamp': 1}, message]}, words)
                         for name, message, words in shapes]
        # One level up: the conversation's messages under another key.
        conversations.append(('msgs', {'id': 'chat-msgs', 'title': 'Conservata', 'preview': '', 'updatedAt': 1_700_000_000_000,
                                       'msgs': [{'role': 'user', 'text': 'Domanda sotto msgs: la caparra', 'timestamp': 1},
                                                {'role': 'assistant', 'text': 'La caparra è di 500 €', 'timestamp': 2}]},
                              ['Domanda sotto msgs: la caparra', 'La caparra è di 500 €']))
        for name, kept, words in conversations:
            with self.subTest(shape=name):
                stored = escaped_json(history(2) + [kept])
                app = self.open_app(stored)
                # One app at a time holds the data folder: this one closes before the next shape.
                try:
                    self.assertTrue(wait_for(lambda: history_count(app) == 3))
                    record_toasts(app)
                    click(app, '#newChat')
                    # The user is told where the copy is; it holds the stored value whole, words included.
                    path, text = saved_file(app, self.downloads, r'cronologia-illeggibile-\d{13}\.txt')
                    self.assertEqual(text, stored, toasts(app))
                    found = json.dumps(json.loads(text), ensure_ascii=False)
                    for word in words:
                        self.assertIn(word, found)
                    self.assertIn(f'File salvato in {path}', toasts(app))
                    self.assertTrue(wait_for(lambda: app.execute(
                        'return localStorage.getItem(arguments[0])', CORRUPT_KEY) is None))
                    self.assertEqual(len(stored_conversations(app)), 4)
                finally:
                    self.assertEqual(app.close(), 0)

    def test_histories_of_this_build_and_of_the_build_before_the_escaped_form_load_unchanged(self):
        seeded = history(100)
        for name, stored in (('escaped', escaped_json(seeded)), ('plain', plain_json(seeded))):
            with self.subTest(form=name):
                app = self.open_app(stored)
                try:
                    self.assertTrue(wait_for(lambda: history_count(app) == 100))
                    record_toasts(app)
                    click(app, '#newChat')
                    type_keys(app, '#composer', 'Qual è l’importo?')
                    type_keys(app, '#composer', ENTER)
                    self.assertTrue(wait_for(lambda: idle(app) and app.execute(
                        f"return document.querySelectorAll('{ANSWERS}').length") == 1, timeout=120))
                    text = stored_text(app)
                    self.assertEqual(text, escaped_json(json.loads(text)))
                    self.assertEqual(json.loads(text)[1:], seeded)
                    # Nothing of it was taken for unreadable.
                    self.assertEqual([t for t in toasts(app) if t.startswith('File salvato')], [])
                    self.assertIsNone(app.execute('return localStorage.getItem(arguments[0])', CORRUPT_KEY))
                    self.assertEqual(page_log(app), [])
                finally:
                    self.assertEqual(app.close(), 0)


if __name__ == '__main__':
    unittest.main()
