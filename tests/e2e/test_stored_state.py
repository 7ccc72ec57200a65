"""Hostile stored state and imports in the real window: a time no date can
hold, an import larger than the page's storage, an unreadable stored history
too large to copy within that storage, and an import refused over a history
the load flagged. The page must stay usable and keep what the user has."""
import json
import os
import re
import shutil
import unittest

from chat_helpers import (click, element, history_titles, home_with_downloads, mounted_over, page_log,
                          record_toasts, reload_page, saved_file, stored_conversations, toast, toasts, wait_for)
from italian_history import escaped_json, history
from webdriver import AppSession

CONVERSATIONS_KEY = 'pexa-chat-conversations-v1'
CORRUPT_KEY = 'pexa-chat-conversations-v1.corrupt'
# The largest distance from the epoch a JavaScript Date holds, in ms.
MAX_TIME_MS = 8.64e15
SEEDED = [
    {'id': 'chat-1', 'title': 'Contratti', 'preview': 'La penale', 'updatedAt': 1700000003000,
     'messages': [{'role': 'user', 'text': 'Quanto vale la penale?', 'timestamp': 1700000000000}]},
    {'id': 'chat-2', 'title': 'Ferie', 'preview': '', 'updatedAt': 1700000002000, 'messages': []},
]
NOT_FITTED = 'Importazione annullata: le conversazioni non entrano nella memoria locale'
REPLACED = 'Cronologia illeggibile sostituita: non è stato possibile conservarne una copia'
CLEARED_KEEPING_COPY = ('Cronologia svuotata. Resta una copia della cronologia illeggibile: '
                        'sarà salvata come file al prossimo avvio.')


def stored_count(app):
    """How many conversations are stored, or None while the stored value is not a list."""
    try:
        return len(stored_conversations(app))
    except ValueError:
        return None


def reload_with(app, stored):
    """Stores the raw conversations text and starts the page again; answers
    whether the new page bound its controls."""
    return reload_page(app, 'localStorage.setItem(arguments[0], arguments[1]);', CONVERSATIONS_KEY, stored)


class StoredStateTest(unittest.TestCase):
    def setUp(self):
        self.home, self.downloads = home_with_downloads('vantor-e2e-stored-')
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def start(self):
        self.app = AppSession(home=self.home)
        self.addCleanup(self.app.close)
        return self.app

    def choose_file(self, path):
        self.app._session('POST', f"/element/{element(self.app, '#importFile')}/value", {'text': path})

    def write_import(self, name, value):
        path = os.path.join(self.home, name)
        with open(path, 'w', encoding='utf-8') as out:
            json.dump(value, out)
        return path

    def test_a_time_no_date_can_hold_is_repaired_on_load_and_on_import(self):
        app = self.start()
        for time in (1e300, -1e300, MAX_TIME_MS + 1):
            with self.subTest(time=time):
                hostile = {'id': 'chat-x', 'title': 'Fuori scala', 'preview': '', 'updatedAt': time,
                           'messages': [{'role': 'user', 'text': 'Domanda', 'timestamp': time}]}
                self.assertTrue(reload_with(app, json.dumps([hostile] + SEEDED)))
                self.assertEqual(sorted(history_titles(app)), ['Contratti', 'Ferie', 'Fuori scala'])
                # The controls are bound: the history can still be exported.
                click(app, '#exportAll')
                self.assertTrue(wait_for(lambda: toast(app).startswith('File salvato in ')), toast(app))

                self.assertTrue(reload_with(app, json.dumps(SEEDED)))
                self.choose_file(self.write_import(f'import-{time}.json', {'conversations': [hostile]}))
                self.assertTrue(wait_for(lambda: toast(app) == '1 conversazione/i importata/e'), toast(app))
                self.assertEqual(sorted(history_titles(app)), ['Contratti', 'Ferie', 'Fuori scala'])
                stored = {c['title']: c for c in stored_conversations(app)}
                self.assertLessEqual(abs(stored['Fuori scala']['updatedAt']), MAX_TIME_MS)
                self.assertLessEqual(abs(stored['Fuori scala']['messages'][0]['timestamp']), MAX_TIME_MS)
                self.assertEqual(page_log(app), [])

    def test_an_import_larger_than_the_storage_is_undone_and_said_so(self):
        app = self.start()
        self.assertTrue(reload_with(app, json.dumps(SEEDED)))
        huge = {'id': 'chat-big', 'title': 'Enorme', 'preview': '', 'updatedAt': 1800000000000,
                'messages': [{'role': 'user', 'text': 'x' * (6 * 1024 * 1024), 'timestamp': 1800000000000}]}
        self.choose_file(self.write_import('enorme.json', {'conversation': huge}))
        self.assertTrue(wait_for(lambda: toast(app) == NOT_FITTED), toast(app))
        self.assertEqual(history_titles(app), ['Contratti', 'Ferie'])
        self.assertEqual(stored_conversations(app), SEEDED)
        # Later saves no longer carry the import: a new conversation is stored.
        click(app, '#newChat')
        self.assertTrue(wait_for(lambda: len(stored_conversations(app)) == 3))
        self.assertEqual(stored_conversations(app)[1:], SEEDED)

    def test_an_unreadable_history_too_large_for_the_storage_is_kept_as_a_file(self):
        app = self.start()
        unreadable = '{"conversazioni": ' + 'x' * (3 * 1024 * 1024)
        self.assertTrue(reload_with(app, unreadable))
        self.assertEqual(history_titles(app), [])
        click(app, '#newChat')
        path, text = saved_file(app, self.downloads, r'cronologia-illeggibile-\d{13}\.txt')
        self.assertEqual(text, unreadable, toast(app))
        self.assertTrue(wait_for(lambda: stored_count(app) == 1))

        app.execute('window.confirm = () => true;')
        click(app, '#clearAll')
        self.assertTrue(wait_for(lambda: toast(app) == 'Cronologia svuotata'), toast(app))
        self.assertEqual(stored_conversations(app), [])
        self.assertEqual(os.listdir(self.downloads), [os.path.basename(path)])

    def test_an_import_refused_over_a_flagged_history_too_large_to_copy_leaves_the_history_for_the_next_start(self):
        # About 2.8 MB stored, one question with its words under another key:
        # the storage cannot hold that value twice.
        seeded = history(48)
        for conversation in seeded:
            conversation['messages'][1]['text'] = '\n\n'.join([conversation['messages'][1]['text']] * 4)
        seeded[5]['messages'][0] = {'role': 'user', 'content': 'Le parole della domanda', 'timestamp': 1}
        app = self.start()
        self.assertTrue(reload_with(app, escaped_json(seeded)))
        self.assertTrue(wait_for(lambda: len(history_titles(app)) == 48))
        titles = history_titles(app)
        self.choose_file(self.write_import('altre.json', {'conversations': history(200, seed=5)}))
        self.assertTrue(wait_for(lambda: toast(app) == NOT_FITTED), toast(app))
        self.assertEqual(history_titles(app), titles)

        self.assertTrue(reload_page(app))
        self.assertTrue(wait_for(lambda: len(history_titles(app)) == 48), len(history_titles(app)))
        self.assertEqual(history_titles(app), titles)
        self.assertEqual(len(stored_conversations(app)), 48)

    def test_a_new_conversation_the_full_storage_refuses_stays_and_the_user_is_told_the_history_is_full(self):
        app = self.start()
        self.assertTrue(reload_with(app, json.dumps(SEEDED)))
        # Another key takes every byte the storage has left.
        app.execute("""
          let chunk = 'x'.repeat(1 << 20), n = 0;
          while (chunk.length > 0) {
            try { localStorage.setItem('riempimento-' + n, chunk); n += 1; } catch { chunk = chunk.slice(0, chunk.length >> 1); }
          }
        """)
        click(app, '#newChat')
        self.assertTrue(wait_for(lambda: toast(app).startswith('Cronologia piena: ')), toast(app))
        self.assertEqual(history_titles(app), ['Nuova conversazione', 'Contratti', 'Ferie'])
        self.assertEqual(stored_conversations(app), SEEDED)
        # Once there is room, the next save stores it.
        app.execute("for (const key of Object.keys(localStorage)) if (key.startsWith('riempimento-')) localStorage.removeItem(key);")
        click(app, '#newChat')
        self.assertTrue(wait_for(lambda: len(stored_conversations(app)) == 4))
        self.assertEqual(stored_conversations(app)[2:], SEEDED)

    def stored_copy(self):
        return self.app.execute('return localStorage.getItem(arguments[0])', CORRUPT_KEY)

    def test_an_unreadable_history_whose_file_cannot_be_saved_is_kept_in_storage(self):
        os.makedirs(self.downloads)
        app = self.start()
        unreadable = '[{"id": "chat-rotta"'
        self.assertTrue(reload_with(app, unreadable))
        record_toasts(app)
        failed = 'Salvataggio del file non riuscito: cartella ' + re.escape(self.downloads) + r': .+ \(os error 30\)'
        with mounted_over(self.downloads, read_only=True):
            click(app, '#newChat')
            self.assertTrue(wait_for(lambda: stored_count(app) == 1), toasts(app))
            # The file is saved beside the save, which does not wait for it.
            self.assertTrue(wait_for(lambda: [t for t in toasts(app) if re.fullmatch(failed, t)]), toasts(app))
        self.assertEqual(self.stored_copy(), unreadable)
        self.assertEqual(os.listdir(self.downloads), [])
        seen = toasts(app)
        self.assertNotIn(REPLACED, seen)
        # Saving goes on, and the copy stays as it was.
        click(app, '#newChat')
        self.assertTrue(wait_for(lambda: stored_count(app) == 2))
        self.assertEqual(self.stored_copy(), unreadable)

    def test_an_unreadable_history_over_half_the_storage_is_kept_when_no_file_can_be_saved(self):
        # The download folder is a plain file: nothing can be saved in it; the
        # value is too large for a second copy beside itself in the page's
        # storage, but fits once the main key gives way.
        with open(self.downloads, 'w') as out:
            out.write('non una cartella')
        app = self.start()
        unreadable = '[{"id": "chat-rotta", "testo": "' + 'x' * (3 * 1024 * 1024)
        self.assertTrue(reload_with(app, unreadable))
        record_toasts(app)
        click(app, '#newChat')
        self.assertTrue(wait_for(lambda: stored_count(app) == 1), toast(app))
        click(app, '#newChat')
        self.assertTrue(wait_for(lambda: stored_count(app) == 2))
        seen = toasts(app)
        self.assertNotIn(REPLACED, seen)
        self.assertEqual(self.stored_copy(), unreadable)
        self.assertEqual(len(history_titles(app)), 2)
        # "Elimina tutto" says what it leaves.
        app.execute('window.confirm = () => true;')
        click(app, '#clearAll')
        self.assertTrue(wait_for(lambda: toast(app) == CLEARED_KEEPING_COPY), toast(app))
        self.assertEqual(self.stored_copy(), unreadable)

if __name__ == '__main__':
    unittest.main()
