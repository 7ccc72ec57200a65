"""Long use in the real window, against the fake llama-server on 8080: a
history of realistic Italian conversations that fills the page's storage, a
window closed (or the app ended by a signal) while an answer streams, a
signal the app was started with ignored (nohup) reaching it and every
process it started while an answer streams, an answer the server ends at
the token limit, and a copy of an unreadable history an earlier run kept in
storage. Every word the user saw is still there after a restart."""
import os
import shutil
import signal
import unittest

from chat_helpers import (ENTER, FakeModelServer, answer_drawn, click, home_with_downloads, idle, port_in_use,
    record_toasts, reload_page, saved_file, stored_conversations, toast, toasts, type_keys, wait_for,
    wait_interactive)
from italian_history import escaped_json, history
from webdriver import AppSession, alive, process_tree

CONVERSATIONS_KEY = 'pexa-chat-conversations-v1'
CORRUPT_KEY = 'pexa-chat-conversations-v1.corrupt'
REPLY = ('L’importo della penale è di 1.250 € – pari al dieci per cento del canone annuo… '
         'La comunicazione deve arrivare per iscritto entro trenta giorni dall’invio della disdetta.')
FULL = ('Cronologia piena: le nuove conversazioni non vengono salvate. '
        'Esporta la cronologia ed elimina quelle vecchie per fare spazio.')
CLOSED_ENTRY = {'label': '[CHIUSURA]', 'value': 'Generazione interrotta dalla chiusura della finestra.'}
LENGTH_ENTRY = {'label': '[LIMITE]', 'value': 'Risposta troncata: raggiunto il limite di lunghezza della risposta.'}
ANSWERS = '#conversation .bubble:not(.user)'


def history_count(app):
    return app.execute("return document.querySelectorAll('#historyList .history-item').length")


def ask(app, question):
    """A new conversation and one question in it, as a user asks; waits for the answer to end."""
    click(app, '#newChat')
    type_keys(app, '#composer', question)
    type_keys(app, '#composer', ENTER)
    return wait_for(lambda: idle(app) and app.execute(
        f"return document.querySelectorAll('{ANSWERS}').length > 0"), timeout=120)


def shown_trace(app):
    """The trace lines of the answers on screen."""
    return app.execute(f"return [...document.querySelectorAll('{ANSWERS} .trace > div')].map((e) => e.textContent)")


def check_kept_answer(test, app, shown, note):
    """Checks that the page holds, stored and shown, the question 'Quanto
    vale la penale?' and its answer as far as it came, at least the text
    `shown`, cut short with the trace entry `note`."""
    [conversation] = stored_conversations(app)
    question, answer = conversation['messages']
    test.assertEqual(question['text'], 'Quanto vale la penale?')
    test.assertEqual(answer['status'], 'cancelled')
    test.assertEqual(answer['trace'][-1], note)
    # Everything shown before the end is kept, and nothing the server did not send.
    test.assertTrue(REPLY.startswith(answer['text']), answer['text'])
    test.assertGreaterEqual(len(answer['text']), len(shown.strip()))
    test.assertIn(f"{note['label']} {note['value']}", shown_trace(app))
    # The end, not the user, stopped it: the note of a Stop is not shown.
    test.assertNotIn('Generazione interrotta dall’utente.', app.execute(f"return document.querySelector('{ANSWERS}').textContent"))
    test.assertTrue(answer_drawn(app, f'{ANSWERS} .text-content'))
    test.assertEqual(app.execute(f"return document.querySelector('{ANSWERS} .text-content').textContent").strip(),
                     answer['text'].strip())


class LongUseTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        self.home, self.downloads = home_with_downloads('vantor-e2e-long-')
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def serve(self, **settings):
        server = FakeModelServer(load_ms=0, reply=REPLY, **settings)
        self.addCleanup(server.stop)

    def open_app(self, launcher=None):
        app = AppSession(home=self.home, launcher=launcher)
        self.addCleanup(app.close)
        self.assertTrue(wait_interactive(app))
        self.assertTrue(wait_for(lambda: app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        return app

    def restart(self, app):
        self.assertEqual(app.close(), 0)
        return self.open_app()

    def test_a_full_history_keeps_every_question_and_says_so_once(self):
        self.serve()
        app = self.open_app()
        # 200 realistic conversations, stored as the page stores them.
        seeded = history(200)
        self.assertTrue(reload_page(app, "localStorage.setItem(arguments[0], arguments[1]);",
                                    CONVERSATIONS_KEY, escaped_json(seeded)))
        self.assertTrue(wait_for(lambda: history_count(app) == 200))
        record_toasts(app)
        for n in range(3):
            self.assertTrue(ask(app, f'Domanda numero {n}: qual è l’importo in €?'))
        self.assertEqual([t for t in toasts(app) if 'salvataggio' in t.lower()], [])
        self.assertNotIn('[ERROR] Salvataggio locale non riuscito', shown_trace(app))

        app = self.restart(app)
        self.assertTrue(wait_for(lambda: history_count(app) == 203))
        stored = stored_conversations(app)
        self.assertEqual(stored[3:], seeded)
        self.assertEqual([c['messages'][0]['text'] for c in stored[:3]],
                         [f'Domanda numero {n}: qual è l’importo in €?' for n in (2, 1, 0)])
        self.assertEqual(stored[0]['messages'][1]['text'], REPLY)

        # Another key takes every byte the storage has left: the history is full.
        app.execute("""
          let chunk = 'x'.repeat(1 << 20), n = 0;
          while (chunk.length > 0) {
            try { localStorage.setItem('riempimento-' + n, chunk); n += 1; } catch { chunk = chunk.slice(0, chunk.length >> 1); }
          }
        """)
        record_toasts(app)
        for n in range(3):
            self.assertTrue(ask(app, f'Domanda in più {n}'))
        seen = toasts(app)
        self.assertEqual(seen.count(FULL), 1, seen)
        self.assertNotIn('Errore di salvataggio locale', seen)
        self.assertEqual(shown_trace(app), ['[ROUTING] llama-server'])
        self.assertEqual(history_count(app), 206)

        # Deleting old conversations makes the room: what waited is stored.
        app.execute('window.confirm = () => true;')
        for conversation in seeded[-5:]:
            app.execute("document.querySelector(arguments[0]).click()",
                        f"#historyList .history-item[data-id='{conversation['id']}'] .history-item-delete")
        self.assertTrue(wait_for(lambda: len(stored_conversations(app)) == 201))
        app = self.restart(app)
        self.assertTrue(wait_for(lambda: history_count(app) == 201))
        stored = stored_conversations(app)
        self.assertEqual([c['messages'][0]['text'] for c in stored[:3]], [f'Domanda in più {n}' for n in (2, 1, 0)])
        self.assertEqual(stored[6:], seeded[:-5])

    def test_a_window_closed_mid_answer_keeps_the_partial_answer_with_its_note(self):
        self.serve(token_ms=150)
        self.check_closed_mid_answer(self.restart)

    def test_a_close_signal_mid_answer_keeps_what_the_close_button_keeps(self):
        self.serve(token_ms=150)
        # Sent to the app alone (kill), or to its whole process group as a
        # terminal and a session's end send them, which reaches the web
        # view's own processes too. The app leads a session of its own here.
        cases = [
            ('kill', signal.SIGTERM, False),
            ('a logout or a shutdown', signal.SIGTERM, True),
            ('Ctrl+C in the terminal', signal.SIGINT, True),
            ('the terminal closed', signal.SIGHUP, True),
        ]
        for name, signo, to_group in cases:
            with self.subTest(name, signal=signo.name):
                self.home, self.downloads = home_with_downloads('vantor-e2e-long-')
                self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

                def signalled(app):
                    pid = app.app_pid()
                    if to_group:
                        os.killpg(os.getpgid(pid), signo)
                    else:
                        os.kill(pid, signo)
                    self.assertTrue(wait_for(lambda: not alive(pid), timeout=30), 'the app did not end')
                    return self.restart(app)
                self.check_closed_mid_answer(signalled, launcher=['setsid', '--wait'] if to_group else None)

    def test_a_close_signal_ignored_at_start_leaves_the_app_its_page_and_the_answer_going(self):
        self.serve(token_ms=150)
        # Started so, the app leads a process group of its own, and the
        # signal reaches the whole group, as a shell sends it to its jobs.
        cases = [
            ('nohup, then the terminal closed', ['nohup'], signal.SIGHUP),
            ('a background job of a shell without job control, then Ctrl+C', ['env', '--ignore-signal=INT'],
             signal.SIGINT),
        ]
        for name, ignoring, signo in cases:
            with self.subTest(name):
                self.home, self.downloads = home_with_downloads('vantor-e2e-long-')
                self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
                app = self.open_app(['setsid', '--wait', *ignoring])
                type_keys(app, '#composer', 'Quanto vale la penale?')
                type_keys(app, '#composer', ENTER)
                self.assertTrue(wait_for(lambda: len(app.execute(
                    f"return document.querySelector('{ANSWERS} .text-content')?.textContent ?? ''")) > 60, timeout=60))
                self.assertFalse(idle(app))
                pid = app.app_pid()
                # The app, the web view's processes and whatever else it started.
                tree = process_tree(pid)
                started = dict(zip(tree, self.names(tree)))
                self.assertIn('WebKitWebProces', started.values())

                os.killpg(os.getpgid(pid), signo)
                # Whatever the signal ends, it ends at once.
                wait_for(lambda: not all(alive(p) for p in started), timeout=2)
                self.assertEqual([name for p, name in started.items() if not alive(p)], [])
                self.assertTrue(wait_for(lambda: idle(app), timeout=60))
                [conversation] = stored_conversations(app)
                answer = conversation['messages'][1]
                self.assertEqual((answer['status'], answer['text']), ('complete', REPLY))
                self.assertTrue(answer_drawn(app, f'{ANSWERS} .text-content'))

    @staticmethod
    def names(pids):
        found = []
        for pid in pids:
            try:
                with open(f'/proc/{pid}/comm') as f:
                    found.append(f.read().strip())
            except OSError:
                found.append('?')
        return found

    def check_closed_mid_answer(self, close_and_reopen, launcher=None):
        """Asks a question, ends the app with `close_and_reopen` while the
        answer streams, and checks what the reopened app shows and keeps."""
        app = self.open_app(launcher)
        type_keys(app, '#composer', 'Quanto vale la penale?')
        type_keys(app, '#composer', ENTER)
        shown = wait_for(lambda: (lambda t: t if t and len(t) > 60 else None)(app.execute(
            f"return document.querySelector('{ANSWERS} .text-content')?.textContent")), timeout=60)
        self.assertTrue(shown)
        self.assertFalse(idle(app))

        app = close_and_reopen(app)
        check_kept_answer(self, app, shown, CLOSED_ENTRY)

    def test_an_answer_ended_at_the_token_limit_says_so_also_after_a_restart(self):
        self.serve(mode='length-cut')
        app = self.open_app()
        self.assertTrue(ask(app, 'Scrivi tutto sulla penale.'))
        note = f"{LENGTH_ENTRY['label']} {LENGTH_ENTRY['value']}"
        self.assertIn(note, shown_trace(app))
        [conversation] = stored_conversations(app)
        self.assertEqual(conversation['messages'][1]['trace'][-1], LENGTH_ENTRY)
        self.assertEqual(conversation['messages'][1]['text'], REPLY)

        app = self.restart(app)
        self.assertIn(note, shown_trace(app))

    def test_a_copy_kept_in_storage_by_an_earlier_run_is_saved_as_a_file_at_the_next_start(self):
        self.serve()
        app = self.open_app()
        unreadable = '[{"id": "chat-rotta", "title": "L’ultima’'
        app.execute('localStorage.setItem(arguments[0], arguments[1]);', CORRUPT_KEY, unreadable)
        app = self.restart(app)
        _path, text = saved_file(app, self.downloads, r'cronologia-illeggibile-\d{13}\.txt')
        self.assertEqual(text, unreadable, toast(app))
        self.assertTrue(wait_for(lambda: app.execute('return localStorage.getItem(arguments[0])', CORRUPT_KEY) is None))


if __name__ == '__main__':
    unittest.main()
