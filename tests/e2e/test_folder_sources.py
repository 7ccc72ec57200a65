"""Folder sources in the real window: a folder of .txt, .md and .docx files
added through the folder dialog and the picker, indexed through the real
document commands; a DOCX that breaks keeps the earlier index; after a
restart the source is indexed again, with a deleted DOCX found in the
cache. A question naming the source sends its passages to the fake
llama-server and its citation opens the document at the passage."""
import json
import os
import sys
import tempfile
import time
import unittest

from chat_helpers import ENTER, FakeModelServer, click, port_in_use, type_keys
from webdriver import ROOT, AppSession

sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
from word_docx import write_word_docx  # noqa: E402

PASSAGE = 'Il canone di locazione pattuito è di novecento euro annui.'
QUESTION = '@Cartella qual è il canone di locazione pattuito?'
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
    # The cited passage stands deep inside a long document, far below what
    # the viewer shows at first.
    articles = [f'Articolo {n}: norme sulla manutenzione ordinaria degli spazi comuni e delle parti condivise.'
                for n in range(1, 121)]
    write_word_docx(os.path.join(folder, 'sub', 'Contratto.docx'), 'Contratto di locazione',
                    ['Il locatore concede in locazione l\'immobile di via Roma.', *articles[:80], PASSAGE,
                     *articles[80:]],
                    table=TABLE)
    return folder


class FolderWindow(unittest.TestCase):
    """A home with the folder, and the picker's answer pointing at it."""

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


class FolderSourceWindowTest(FolderWindow):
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
        self.assertTrue(wait_for(lambda: stored()['status'] == 'ready' and stored()['errorCode'] is None), stored())
        self.assertEqual(stored()['files'], 3)
        self.assertEqual(self.sidebar(), [['Cartella', 'Pronto · 3 file']])
        self.assertEqual(self.app.execute('return window.__vantorTestLog'), [])

        # Removing asks through the web view's own prompt and touches no file.
        self.app.execute("setTimeout(() => document.querySelector('#orlumeList .orlume-action.danger').click(), 0)")
        self.assertEqual(wait_for(lambda: self.alert_text()), 'Rimuovere la cartella \u201cCartella\u201d?')
        self.app._session('POST', '/alert/accept', {})
        self.assertTrue(wait_for(lambda: self.sidebar() == []))
        self.assertEqual(self.text('toast'), 'Cartella rimossa')
        self.assertEqual(self.app.execute("return localStorage.getItem('pexa-chat-orlume-v1')"), '[]')
        self.assertTrue(os.path.isfile(os.path.join(self.folder, 'note.txt')))

    def alert_text(self):
        try:
            return self.app._session('GET', '/alert/text')
        except Exception:
            return None


class GroundedQuestionWindowTest(FolderWindow):
    """The same folder with the fake llama-server on 8080."""

    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        super().setUp()
        self.requests = os.path.join(self.home, 'requests.jsonl')
        self.server = FakeModelServer(load_ms=0, record=self.requests,
                                      reply='Il canone è di novecento euro annui [Contratto.docx].')
        self.addCleanup(self.server.stop)

    def start(self):
        super().start()
        self.assertTrue(wait_for(lambda: self.text('runtimeStatus') == 'PRONTO'), self.text('runtimeStatus'))

    def recorded(self):
        with open(self.requests) as lines:
            return [json.loads(line) for line in lines]

    def ask(self):
        """Asks the question in a new conversation; answers the request body the server got."""
        before = len(self.recorded()) if os.path.exists(self.requests) else 0
        click(self.app, '#newChat')
        type_keys(self.app, '#composer', QUESTION)
        type_keys(self.app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('#conversation button.citation').length") > 0), self.app.execute(
            "return document.getElementById('conversation').textContent"))
        self.assertTrue(wait_for(lambda: os.path.exists(self.requests) and len(self.recorded()) > before),
                        self.app.execute("return document.getElementById('conversation').textContent"))
        return self.recorded()[before]

    def viewer(self):
        return self.app.execute("""
          const body = document.getElementById('dvBody');
          const mark = body.querySelector('mark');
          const box = body.getBoundingClientRect();
          const seen = mark && mark.getBoundingClientRect();
          return {
            shown: !document.getElementById('docViewer').hidden,
            title: document.getElementById('dvTitle').textContent,
            mark: mark ? mark.textContent : null,
            scrolled: body.scrollTop,
            visible: !!seen && seen.top >= box.top && seen.bottom <= box.bottom,
            centre: seen ? Math.abs((seen.top + seen.bottom) / 2 - (box.top + box.bottom) / 2) / box.height : null,
          };
        """)

    def check_grounded_answer(self, body):
        evidence = [m['content'] for m in body['messages'] if m['role'] == 'system'
                    and m['content'].startswith('Evidenze documentali autorizzate per questa richiesta:')]
        self.assertEqual(len(evidence), 1, body['messages'])
        self.assertIn('[Contratto.docx]', evidence[0])
        self.assertIn(PASSAGE, evidence[0])
        self.assertEqual(body['messages'][-1]['role'], 'user')
        self.assertTrue(self.app.execute("return document.querySelectorAll('#conversation .trace').length > 0"))
        chips = self.app.execute(
            "return [...document.querySelectorAll('#conversation button.citation')].map((c) => c.textContent)")
        self.assertTrue(any('Contratto.docx' in chip for chip in chips), chips)
        self.app.execute("""
          [...document.querySelectorAll('#conversation button.citation')]
            .find((c) => c.textContent.includes('Contratto.docx')).click();
        """)
        self.assertTrue(wait_for(lambda: self.viewer()['shown'] and self.viewer()['scrolled'] > 0))
        viewer = self.viewer()
        self.assertEqual(viewer['title'], 'Contratto.docx')
        self.assertIn('canone di locazione pattuito', viewer['mark'].lower())
        self.assertTrue(viewer['visible'], viewer)
        self.assertLess(viewer['centre'], 0.1, viewer)
        click(self.app, '#closeDocBtn')
        self.assertFalse(self.viewer()['shown'])

    def check_overlay_at_a_narrow_width(self):
        self.app._session('POST', '/window/rect', {'width': 1000, 'height': 800})
        self.assertTrue(wait_for(lambda: self.app.execute('return window.innerWidth') <= 1000))
        overlay = lambda: self.app.execute("""
          const inspector = document.getElementById('chatInspector');
          return [getComputedStyle(inspector).display !== 'none', !document.getElementById('docViewer').hidden,
                  document.getElementById('inspectorToggle').getAttribute('aria-expanded')];
        """)
        self.assertEqual(overlay()[0], False)
        self.app.execute("""
          [...document.querySelectorAll('#conversation button.citation')].pop().click();
        """)
        self.assertEqual(wait_for(lambda: overlay() == [True, True, 'true'] and overlay()), [True, True, 'true'])
        click(self.app, '#closeDocBtn')
        self.assertEqual(overlay(), [True, False, 'true'])
        self.app._session('POST', '/actions', {'actions': [{'type': 'key', 'id': 'k', 'actions': [
            {'type': 'keyDown', 'value': '\ue00c'}, {'type': 'keyUp', 'value': '\ue00c'}]}]})
        self.assertEqual(wait_for(lambda: overlay() == [False, False, 'false'] and overlay()), [False, False, 'false'])

    def test_question_sends_the_passages_and_the_citation_opens_the_passage(self):
        self.start()
        self.add_source_through_the_dialog()
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Cartella', 'Pronto · 3 file']]), self.sidebar())
        self.check_grounded_answer(self.ask())
        self.check_overlay_at_a_narrow_width()

        # The DOCX goes away: after a restart its passage comes from the cache.
        stored = lambda: self.app.execute("return JSON.parse(localStorage.getItem('pexa-chat-orlume-v1'))[0]")
        indexed_before = stored()['lastIndexedAt']
        os.remove(os.path.join(self.folder, 'sub', 'Contratto.docx'))
        self.assertEqual(self.app.close(), 0)
        self.start()
        self.assertTrue(wait_for(lambda: stored()['lastIndexedAt'] != indexed_before and stored()['status'] == 'ready'),
                        stored())
        self.assertEqual(stored()['files'], 3)
        self.check_grounded_answer(self.ask())
        self.assertEqual(self.app.execute('return window.__vantorTestLog'), [])


if __name__ == '__main__':
    unittest.main()
