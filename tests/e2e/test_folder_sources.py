"""Folder sources in the real window: a folder of .txt, .md and .docx files
added through the folder dialog and the picker, indexed through the real
document commands; a DOCX that breaks keeps the earlier index; after a
restart the source is indexed again, with a deleted DOCX found in the
cache."""
import os
import sys
import tempfile
import time
import unittest

from webdriver import ROOT, AppSession

sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
from word_docx import write_word_docx  # noqa: E402

TABLE = [['Voce', 'Importo', 'Scadenza'], ['Canone annuo', '900 euro', '31 marzo'], ['Deposito', '300 euro', 'alla firma']]


def wait_for(check, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    return check()


def make_folder(home):
    folder = os.path.join(home, 'Cartella')
    os.makedirs(os.path.join(folder, 'sub'))
    with open(os.path.join(folder, 'note.txt'), 'w') as out:
        out.write('Promemoria: rinnovare la polizza entro giugno.\n')
    with open(os.path.join(folder, 'Guida.MD'), 'w') as out:
        out.write('# Guida\n\nIl manuale descrive la procedura di archiviazione.\n')
    with open(os.path.join(folder, 'scheda.pdf'), 'w') as out:
        out.write('%PDF-1.4 non letto')
    write_word_docx(os.path.join(folder, 'sub', 'Contratto.docx'), 'Contratto di locazione',
                    ['Il locatore concede in locazione l\'immobile di via Roma.',
                     'Il canone di locazione pattuito è di novecento euro annui.'],
                    table=TABLE)
    return folder


class FolderSourceWindowTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix='vantor-e2e-')
        self.folder = make_folder(self.home)
        self.pick_file = os.path.join(self.home, 'pick')
        with open(self.pick_file, 'w') as out:
            out.write(self.folder)
        self.env = {'VANTOR_TEST_PICK_FILE': self.pick_file}
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.close()
            self.app.owns_home = True
            self.app.cleanup()

    def start(self):
        self.app = AppSession(home=self.home, extra_env=self.env)
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.getElementById('runtimeStatus').textContent !== 'SIMULATO' && document.readyState")))
        # Start-up binds the controls last; wait for them.
        wait_for(lambda: self.app.execute("return !!document.querySelector('#chatSidebar')"))

    def click(self, element_id):
        self.app.execute(f"document.getElementById('{element_id}').click()")

    def text(self, element_id):
        return self.app.execute(f"return document.getElementById('{element_id}').textContent")

    def sidebar(self):
        return self.app.execute("""
          return [...document.querySelectorAll('#orlumeList .orlume-item')].map((row) =>
            [row.querySelector('.orlume-name').textContent, row.querySelector('.orlume-meta').textContent]);
        """)

    def add_source_through_the_dialog(self):
        self.click('addOrlumeBtn')
        self.assertTrue(wait_for(lambda: self.app.execute("return document.getElementById('orlumeModal').open")))
        self.click('chooseOrlumeFolder')
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.getElementById('folderPath').value") == self.folder))
        self.assertEqual(self.app.execute("return document.getElementById('folderName').value"), 'Cartella')
        self.click('confirmOrlume')

    def test_index_refresh_failure_and_restart_from_the_cache(self):
        self.start()
        self.assertEqual(self.sidebar(), [])
        self.add_source_through_the_dialog()
        self.assertEqual(wait_for(lambda: self.sidebar() == [['Cartella', 'Pronto · 3 file']] and self.sidebar()),
                         [['Cartella', 'Pronto · 3 file']])
        self.assertEqual(self.text('toast'), 'Indicizzati 3 file')
        self.assertFalse(self.app.execute("return document.getElementById('orlumeModal').open"))
        self.assertEqual(self.app.execute("""
          return [...document.querySelectorAll('#inspectorSources .inspector-source-item')].map((e) => e.textContent);
        """), ['Cartella3 file'])

        # A DOCX that cannot be imported fails the refresh; the three
        # documents indexed before stay.
        with open(os.path.join(self.folder, 'rotto.docx'), 'wb') as out:
            out.write(b'PK\x03\x04 non un archivio')
        self.app.execute("document.querySelector('#orlumeList .orlume-action').click()")
        self.assertTrue(wait_for(lambda: self.text('toast') == 'Aggiornamento non riuscito · indice precedente conservato'))
        self.assertEqual(self.sidebar(), [['Cartella', 'Pronto · 3 file']])
        log = self.app.execute('return window.__vantorTestLog')
        self.assertTrue(any('Importazione DOCX incompleta' in line and 'rotto.docx' in line for line in log), log)
        os.remove(os.path.join(self.folder, 'rotto.docx'))

        # The original DOCX goes away; after a restart the silent re-index
        # still finds its text in the cache.
        os.remove(os.path.join(self.folder, 'sub', 'Contratto.docx'))
        self.assertEqual(self.app.close(), 0)
        self.start()
        stored = lambda: self.app.execute("return JSON.parse(localStorage.getItem('pexa-chat-orlume-v1'))[0]")
        self.assertTrue(wait_for(lambda: stored()['errorCode'] is None), stored())
        self.assertEqual((stored()['status'], stored()['files']), ('ready', 3))
        self.assertEqual(self.sidebar(), [['Cartella', 'Pronto · 3 file']])
        self.assertEqual(self.app.execute('return window.__vantorTestLog'), [])


if __name__ == '__main__':
    unittest.main()
