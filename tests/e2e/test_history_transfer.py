"""Export of the whole history to a file in the user's download folder, and
its import back through the page's file input, in the real window."""
import contextlib
import errno
import json
import os
import re
import shutil
import unittest

from chat_helpers import (click, element, history_titles, home_with_downloads, mounted_over, page_log,
                          reload_page, stored_conversations, toast, wait_for, wait_interactive)
from webdriver import AppSession

ASSISTANT = {
    'role': 'assistant', 'text': 'La penale è il **10%** del canone.', 'timestamp': 1700000000500,
    'status': 'complete',
    'trace': [{'label': 'Fonti', 'value': '1'},
              {'snippet': {'docId': 'd1', 'chunkId': 'd1-0', 'docName': 'Contratto.docx', 'page': None,
                           'text': 'penale del 10%', 'highlight': '10%'}}],
    'citations': [{'label': 'Contratto.docx', 'docName': 'Contratto.docx', 'docId': 'd1', 'chunkId': 'd1-0',
                   'page': None, 'highlight': '10%'}],
    'citation': {'label': 'Contratto.docx', 'docName': 'Contratto.docx', 'docId': 'd1', 'chunkId': 'd1-0',
                 'page': None, 'highlight': '10%'},
    'contextMeta': {'policy': 'strict', 'historyCount': 2, 'sourceIds': ['@Contratti']},
}
SEEDED = [
    {'id': 'chat-1', 'title': 'Contratto: scadenze 2024?', 'preview': 'La penale', 'updatedAt': 1700000003000,
     'messages': [{'role': 'user', 'text': 'Quanto vale la penale?', 'timestamp': 1700000000000,
                   'runtimeText': 'Quanto vale la penale?'}, ASSISTANT]},
    {'id': 'chat-2', 'title': 'Ferie', 'preview': '', 'updatedAt': 1700000002000,
     'messages': [{'role': 'user', 'text': 'Giorni di ferie?', 'timestamp': 1700000001000}]},
    {'id': 'chat-3', 'title': 'Vuota', 'preview': '', 'updatedAt': 1700000001000, 'messages': []},
]


class HistoryTransferTest(unittest.TestCase):
    def setUp(self):
        self.home, self.downloads = home_with_downloads('vantor-e2e-transfer-')
        self.app = AppSession(home=self.home)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.addCleanup(self.app.close)
        # The first page's start-up is over before the seeded history is stored.
        self.assertTrue(wait_interactive(self.app))
        self.assertTrue(reload_page(self.app, "localStorage.setItem('pexa-chat-conversations-v1', arguments[0]);",
                                    json.dumps(SEEDED)))
        self.assertTrue(wait_for(lambda: len(history_titles(self.app)) == 3))

    def choose_file(self, path):
        # Under automation the window's file chooser is answered by the driver:
        # keys sent to the page's file input pick the file, as a user would.
        self.app._session('POST', f"/element/{element(self.app, '#importFile')}/value", {'text': path})

    def test_export_clear_import_finds_every_conversation_again(self):
        click(self.app, '#exportAll')
        saved = wait_for(lambda: re.fullmatch(r'File salvato in (.*)', toast(self.app)))
        self.assertTrue(saved, toast(self.app))
        path = saved.group(1)
        self.assertEqual(os.path.dirname(path), self.downloads)
        self.assertRegex(os.path.basename(path), r'^cronologia-completa-\d{13}\.json$')
        with open(path, encoding='utf-8') as f:
            text = f.read()
        exported = json.loads(text)
        self.assertEqual(list(exported), ['exportedAt', 'app', 'version', 'conversations'])
        self.assertRegex(exported['exportedAt'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$')
        self.assertEqual((exported['app'], exported['version']), ('Chat locale — Vantor', 2))
        self.assertEqual(exported['conversations'], SEEDED)
        self.assertEqual(text, json.dumps(exported, indent=2, ensure_ascii=False), 'two-space indent')

        self.app.execute('window.confirm = () => true;')
        click(self.app, '#clearAll')
        self.assertTrue(wait_for(lambda: stored_conversations(self.app) == [] and history_titles(self.app) == []))

        self.choose_file(path)
        self.assertTrue(wait_for(lambda: toast(self.app) == '3 conversazione/i importata/e'), toast(self.app))
        self.assertEqual(history_titles(self.app), [c['title'] for c in SEEDED])
        self.assertEqual(stored_conversations(self.app), SEEDED)
        # The newest conversation is shown again with its messages.
        shown = self.app.execute("return document.querySelectorAll('#conversation .message').length")
        self.assertGreaterEqual(shown, 2)
        self.assertEqual(page_log(self.app), [])

    def test_current_conversation_export_and_a_file_that_is_not_an_export(self):
        click(self.app, '#exportChat')
        saved = wait_for(lambda: re.fullmatch(r'File salvato in (.*)', toast(self.app)))
        self.assertTrue(saved, toast(self.app))
        name = os.path.basename(saved.group(1))
        self.assertRegex(name, r'^chat-Contratto_scadenze_2024_-\d{13}\.json$')
        with open(saved.group(1), encoding='utf-8') as f:
            self.assertEqual(json.load(f)['conversation'], SEEDED[0])

        bogus = os.path.join(self.home, 'impostazioni.json')
        with open(bogus, 'w') as out:
            out.write('{"tema": "scuro"}')
        self.choose_file(bogus)
        self.assertTrue(wait_for(lambda: toast(self.app) == 'File non valido'), toast(self.app))
        self.assertEqual(stored_conversations(self.app), SEEDED)
        self.assertEqual(history_titles(self.app), [c['title'] for c in SEEDED])

    def test_only_the_pages_own_files_are_saved_and_only_inside_the_download_folder(self):
        # The first export starts the page's listener for the window's save notices.
        click(self.app, '#exportAll')
        self.assertTrue(wait_for(lambda: toast(self.app).startswith('File salvato in ')), toast(self.app))
        with open(os.path.join(self.downloads, 'esistente.json'), 'w') as out:
            out.write('KEEP')

        def offer(href, name):
            self.app.execute("""
              document.getElementById('toast').textContent = '';
              const link = document.createElement('a');
              link.href = arguments[0] === 'blob' ? URL.createObjectURL(new Blob(['{"a":1}'], { type: 'application/json' })) : arguments[0];
              link.download = arguments[1];
              document.body.append(link);
              link.click();
              link.remove();
            """, href, name)

        cases = [
            ('../../fuori.json', 'fuori.json'),
            (os.path.join(self.home, 'assoluto.json'), 'assoluto.json'),
            ('a/b/annidato.json', 'annidato.json'),
            ('.nascosto.json', 'nascosto.json'),
            ('..', 'download'),
            ('nul\u0000coda.json', 'nul.json'),
            ('esistente.json', 'esistente (2).json'),
        ]
        for name, saved_as in cases:
            with self.subTest(name=name):
                offer('blob', name)
                self.assertTrue(wait_for(lambda: toast(self.app).startswith('File salvato in ')), toast(self.app))
                self.assertEqual(toast(self.app), 'File salvato in ' + os.path.join(self.downloads, saved_as))
                with open(os.path.join(self.downloads, saved_as)) as f:
                    self.assertEqual(f.read(), '{"a":1}')
        with open(os.path.join(self.downloads, 'esistente.json')) as f:
            self.assertEqual(f.read(), 'KEEP')

        # Links to anything but a blob of the page's own origin never become files.
        before = sorted(os.listdir(self.downloads))
        for href in ('app://localhost/index.html', 'data:application/json,{}', 'http://127.0.0.1:9/x.json'):
            offer(href, 'altro.json')
        offer('blob', 'ultimo.json')
        self.assertTrue(wait_for(lambda: toast(self.app).startswith('File salvato in ')), toast(self.app))
        self.assertEqual(sorted(os.listdir(self.downloads)), sorted(before + ['ultimo.json']))
        for folder, _, files in os.walk(self.home):
            if folder != self.downloads:
                self.assertFalse([f for f in files if f.endswith('.json')], folder)
        self.assertEqual(self.app.url(), 'app://localhost/index.html')

    def test_an_export_that_cannot_be_saved_names_the_reason_and_leaves_nothing_behind(self):
        # Larger than the small volume below, so that volume fills mid-write.
        long = {'id': 'chat-4', 'title': 'Lunga', 'preview': '', 'updatedAt': 1700000000000,
                'messages': [{'role': 'user', 'text': 'parola ' * 40000, 'timestamp': 1700000000000}]}
        self.assertTrue(reload_page(self.app, "localStorage.setItem('pexa-chat-conversations-v1', arguments[0]);",
                                    json.dumps(SEEDED + [long])))
        self.assertTrue(wait_for(lambda: len(history_titles(self.app)) == 4))
        os.makedirs(self.downloads)

        @contextlib.contextmanager
        def plain_file_in_its_place(folder):
            os.rmdir(folder)
            with open(folder, 'w') as out:
                out.write('non una cartella')
            try:
                yield
            finally:
                os.remove(folder)
                os.makedirs(folder)

        cases = [
            ('a read-only folder', lambda: mounted_over(self.downloads, read_only=True), errno.EROFS),
            ('a folder whose volume fills', lambda: mounted_over(self.downloads, size=64 * 1024), errno.ENOSPC),
            ('a plain file where the folder should be', lambda: plain_file_in_its_place(self.downloads),
             errno.ENOTDIR),
        ]
        for name, failing, code in cases:
            with self.subTest(name), failing():
                self.app.execute("document.getElementById('toast').textContent = '';")
                click(self.app, '#exportAll')
                failed = wait_for(lambda: toast(self.app).startswith('Salvataggio del file non riuscito: '))
                self.assertTrue(failed, toast(self.app))
                # The system's own words, in whatever language the desktop speaks.
                self.assertRegex(toast(self.app), '^Salvataggio del file non riuscito: cartella '
                                 + re.escape(self.downloads) + rf': .+ \(os error {code}\)$')
                if os.path.isdir(self.downloads):
                    self.assertEqual(os.listdir(self.downloads), [], 'nothing half-written is left')
        # Once the folder can take it again, the same export is saved whole.
        click(self.app, '#exportAll')
        saved = wait_for(lambda: re.fullmatch(r'File salvato in (.*)', toast(self.app)))
        self.assertTrue(saved, toast(self.app))
        with open(saved.group(1), encoding='utf-8') as f:
            self.assertEqual(json.load(f)['conversations'][-1], long)


if __name__ == '__main__':
    unittest.main()
