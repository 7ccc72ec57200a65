"""Folder sources in the real window: a folder of .txt, .md and .docx files
added through the folder dialog and the picker, indexed through the real
document commands; a DOCX that breaks keeps the earlier index; after a
restart the source is indexed again, with a deleted DOCX found in the
cache. A question naming the source sends its passages to the fake
llama-server and its citation opens the document at the passage."""
import base64
import json
import os
import sys
import tempfile
import time
import unittest

from chat_helpers import (ENTER, FakeModelServer, alert_text, answer_drawn, click, port_in_use, type_keys, wait_for,
    wait_interactive)
from png import read_png
from webdriver import ROOT, AppSession

sys.path.insert(0, os.path.join(ROOT, 'tests', 'fixtures'))
from word_docx import write_word_docx  # noqa: E402

PASSAGE = 'Il canone di locazione pattuito è di novecento euro annui.'
QUESTION = '@Cartella qual è il canone di locazione pattuito?'
TABLE = [['Voce', 'Importo', 'Scadenza'], ['Canone annuo', '900 euro', '31 marzo'], ['Deposito', '300 euro', 'alla firma']]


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
        self.folder = self.make_folder()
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
        # Start-up binds the controls last; a click before then is lost.
        self.assertTrue(wait_interactive(self.app))

    def make_folder(self):
        return make_folder(self.home)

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
        self.assertEqual(wait_for(lambda: alert_text(self.app)), 'Rimuovere la cartella \u201cCartella\u201d?')
        self.app._session('POST', '/alert/accept', {})
        self.assertTrue(wait_for(lambda: self.sidebar() == []))
        self.assertEqual(self.text('toast'), 'Cartella rimossa')
        self.assertEqual(self.app.execute("return localStorage.getItem('pexa-chat-orlume-v1')"), '[]')
        self.assertTrue(os.path.isfile(os.path.join(self.folder, 'note.txt')))


# Root reads any file whatever its mode bits: the app runs without the two
# capabilities that let it, so a mode 000 entry is unreadable to it as to any
# other user. An unprivileged test runner needs nothing of this.
WITHOUT_READ_OVERRIDE = ['setpriv', '--bounding-set=-dac_override,-dac_read_search',
                         '--inh-caps=-dac_override,-dac_read_search']


class UnreadableEntriesWindowTest(FolderWindow):
    """Entries that are there but cannot be read are a failure, not an
    absence: what was indexed of them stays, the rest is indexed, and the
    toast counts them and names the first with its reason."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix='vantor-e2e-')
        self.folder = os.path.join(self.home, 'Cartella')
        for relative, text in (('a.txt', 'alfa'), ('b.md', '# beta'), ('sub/c.txt', 'gamma')):
            os.makedirs(os.path.dirname(os.path.join(self.folder, relative)), exist_ok=True)
            with open(os.path.join(self.folder, relative), 'w') as out:
                out.write(text)
        self.pick_file = os.path.join(self.home, 'pick')
        with open(self.pick_file, 'w') as out:
            out.write(self.folder)
        self.env = {'VANTOR_TEST_PICK_FILE': self.pick_file}
        self.app = None
        # Modes are given back before the home is removed.
        self.addCleanup(lambda: os.path.isdir(self.folder) and os.chmod(os.path.join(self.folder, 'sub'), 0o755))

    def start(self):
        launcher = WITHOUT_READ_OVERRIDE if os.geteuid() == 0 else None
        self.app = AppSession(home=self.home, extra_env=self.env, launcher=launcher)
        self.assertTrue(wait_interactive(self.app))

    def refresh_and_wait(self, expected_toast):
        self.app.execute("document.getElementById('toast').textContent = ''")
        self.app.execute("document.querySelector('#orlumeList .orlume-action').click()")
        wait_for(lambda: self.text('toast') not in ('', 'Indicizzazione in corso…'))
        self.assertEqual(self.text('toast'), expected_toast)

    def test_unreadable_files_and_subfolder_keep_their_documents(self):
        self.start()
        self.add_source_through_the_dialog()
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Cartella', 'Pronto · 3 file']]), self.sidebar())

        for relative in ('a.txt', 'b.md', 'sub/c.txt'):
            os.chmod(os.path.join(self.folder, relative), 0)
        self.refresh_and_wait('Indicizzati 3 file · 3 elementi non leggibili (a.txt: Permission denied (os error 13))')
        self.assertEqual(self.sidebar(), [['Cartella', 'Pronto · 3 file']])

        for relative in ('a.txt', 'b.md', 'sub/c.txt'):
            os.chmod(os.path.join(self.folder, relative), 0o644)
        os.chmod(os.path.join(self.folder, 'sub'), 0)
        with open(os.path.join(self.folder, 'nuovo.txt'), 'w') as out:
            out.write('nuovo')
        self.refresh_and_wait('Indicizzati 4 file · 1 elemento non leggibile (sub: Permission denied (os error 13))')
        self.assertEqual(self.sidebar(), [['Cartella', 'Pronto · 4 file']])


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


LONG_NAME = 'Documentazione tecnica del progetto Orione 2024'


class LongNamedSourceWindowTest(FolderWindow):
    """A source with a long name, seen by a new user: its row in the sidebar,
    the toasts over the dialogs, the tool library, an answer's passage and
    citation, and the same conversation after a restart."""

    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        super().setUp()
        self.folder = os.path.join(self.home, LONG_NAME)
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, 'polizza.txt'), 'w') as out:
            out.write('La polizza copre i danni da acqua fino a tremila euro.\n')
        with open(self.pick_file, 'w') as out:
            out.write(self.folder)
        self.server = FakeModelServer(load_ms=0, reply='La copertura è di tremila euro [polizza.txt].')
        self.addCleanup(self.server.stop)

    def start(self):
        super().start()
        self.app._session('POST', '/window/rect', {'width': 1440, 'height': 900})
        self.assertTrue(wait_for(lambda: self.app.execute('return window.innerWidth') == 1440))
        self.assertTrue(wait_for(lambda: self.text('runtimeStatus') == 'PRONTO'), self.text('runtimeStatus'))

    def check_toast_on_top(self, text, selector):
        """The toast of a button in the open dialog is drawn above the dialog's
        dimmed backdrop: beside its text the screen holds the toast's own
        colour. Drawn without a GPU, a screenshot takes longer than a toast
        lasts and may show a frame from before the last action, so the button
        is pressed again every 400 ms and a few screenshots are allowed."""
        self.app.execute("""
          const button = document.querySelector(arguments[0]);
          button.click();
          window.toastAgain = setInterval(() => button.click(), 400);
        """, selector)
        try:
            self.assertTrue(wait_for(lambda: self.app.execute("""
              const toast = document.getElementById('toast');
              return toast.textContent === arguments[0] && toast.classList.contains('show')
                && getComputedStyle(toast).opacity === '1';
            """, text)), text)
            box = self.app.execute("""
              const toast = document.getElementById('toast');
              const box = toast.getBoundingClientRect();
              return { left: box.left, right: box.right, middle: (box.top + box.bottom) / 2,
                       colour: getComputedStyle(toast).backgroundColor, scale: devicePixelRatio,
                       dialog: !!document.querySelector('dialog[open]') };
            """)
            self.assertTrue(box['dialog'])
            want = [int(part) for part in box['colour'][box['colour'].index('(') + 1:-1].split(',')[:3]]
            scale = box['scale']
            # A few tries normally; a slow machine gets more.
            deadline = time.time() + 60
            while True:
                png = base64.b64decode(self.app._session('GET', '/screenshot'))
                _, _, rows = read_png(png)
                seen = [rows[int(box['middle'] * scale)][int(x * scale)] for x in (box['left'] + 6, box['right'] - 6)]
                if all(max(abs(a - b) for a, b in zip(pixel, want)) <= 12 for pixel in seen):
                    return
                if time.time() > deadline:
                    break
        finally:
            self.app.execute("clearInterval(window.toastAgain)")
        os.makedirs(os.path.join(ROOT, 'artifacts'), exist_ok=True)
        with open(os.path.join(ROOT, 'artifacts', 'toast-under-dialog.png'), 'wb') as out:
            out.write(png)
        self.fail(f'the toast "{text}" is not drawn on top: {seen} instead of {want} (artifacts/toast-under-dialog.png)')

    def row_geometry(self):
        return self.app.execute("""
          const list = document.getElementById('orlumeList');
          const row = list.querySelector('.orlume-item');
          const name = row.querySelector('.orlume-name');
          const side = document.getElementById('chatSidebar').getBoundingClientRect();
          return {
            scrolledSideways: list.scrollLeft, overflow: list.scrollWidth - list.clientWidth,
            nameCut: name.scrollWidth > name.clientWidth,
            buttonsInside: [...row.querySelectorAll('.orlume-action')].every((button) => {
              const box = button.getBoundingClientRect();
              return box.left >= side.left && box.right <= side.right && getComputedStyle(button).opacity === '1';
            }),
          };
        """)

    def library_geometry(self):
        return self.app.execute("""
          return [...document.querySelectorAll('#libraryContent .lib-item')].map((item) => {
            const id = item.querySelector('.lib-item-id').getBoundingClientRect();
            const desc = item.querySelector('.lib-item-desc').getBoundingClientRect();
            const star = item.querySelector('.fav-btn').getBoundingClientRect();
            return { apart: id.right + 4 <= desc.left, starLeft: Math.round(star.left),
                     inside: star.right <= item.getBoundingClientRect().right };
          });
        """)

    def summary_marker_offset(self):
        """How far the passage's summary text starts from the summary's edge: a
        browser marker before it would push it to the right."""
        return self.app.execute("""
          const summary = document.querySelector('#conversation details.trace-snippet summary');
          const range = document.createRange();
          range.selectNodeContents(summary);
          return range.getClientRects()[0].left - summary.getBoundingClientRect().left;
        """)

    def test_long_name_toasts_library_passage_and_restart(self):
        self.start()
        # A toast over the settings dialog and over the folder dialog; the dark
        # theme's light toast stands out most from a dimmed backdrop.
        self.click('settingsBtn')
        self.assertTrue(wait_for(lambda: self.app.execute("return document.getElementById('settingsModal').open")))
        self.assertTrue(wait_for(lambda: self.text('betaDiagnosticsText').startswith('Vantor')))
        click(self.app, '#copyDiagnostics')
        self.assertEqual(wait_for(lambda: self.text('toast')), 'Diagnostica copiata')
        click(self.app, '.theme-option[data-theme="dark"]')
        # The whole page fades to the new colours first (slowly, drawn without a GPU).
        self.assertTrue(wait_for(lambda: self.app.execute("return document.getAnimations().length === 0")))
        self.check_toast_on_top('Tema scuro', '.theme-option[data-theme="dark"]')
        click(self.app, '#closeSettings')
        self.click('addOrlumeBtn')
        self.assertTrue(wait_for(lambda: self.app.execute("return document.getElementById('orlumeModal').open")))
        self.check_toast_on_top('Seleziona una cartella e assegna un nome', '#confirmOrlume')
        self.click('chooseOrlumeFolder')
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.getElementById('folderPath').value") == self.folder))
        self.click('confirmOrlume')
        self.assertTrue(wait_for(lambda: self.sidebar() == [[LONG_NAME, 'Pronto · 1 file']]), self.sidebar())

        # The row with its focus keeps its buttons inside the sidebar; the name is cut instead.
        self.app.execute("document.querySelector('#orlumeList .orlume-action').focus()")
        expected = {'scrolledSideways': 0, 'overflow': 0, 'nameCut': True, 'buttonsInside': True}
        self.assertEqual(wait_for(lambda: self.row_geometry() == expected and expected) or self.row_geometry(),
                         expected)
        # The inspector keeps "1 file" on one line beside the cut name.
        meta = self.app.execute("""
          const meta = document.querySelector('#inspectorSources .inspector-source-meta');
          return [meta.textContent, meta.getBoundingClientRect().height < 24];
        """)
        self.assertEqual(meta, ['1 file', True])

        # The library: id and description side by side, the stars in one column.
        click(self.app, '#openLibraryBtn')
        self.assertTrue(wait_for(lambda: self.app.execute("return document.getElementById('cmdLibraryModal').open")))
        items = self.library_geometry()
        self.assertGreater(len(items), 4)
        self.assertTrue(all(item['apart'] and item['inside'] for item in items), items)
        self.assertEqual(len({item['starLeft'] for item in items}), 1, items)
        click(self.app, '#closeLibraryBtn')

        # An answer's passage shows one disclosure marker; back from the viewer
        # the focus is on the citation that opened it.
        click(self.app, '#newChat')
        type_keys(self.app, '#composer', '@Archivio_Locale che cosa copre la polizza?')
        type_keys(self.app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('#conversation button.citation').length") == 1))
        self.assertEqual(self.app.execute(
            "return document.querySelector('#conversation details.trace-snippet summary').textContent"),
            'Estratto da: polizza.txt ▾')
        self.assertLess(self.summary_marker_offset(), 2)
        # The answer's text is drawn as its conversion comes back: the
        # citation is clicked once it has stopped moving.
        self.assertTrue(answer_drawn(self.app, '#conversation .bubble:not(.user) .text-content'))
        click(self.app, '#conversation button.citation')
        self.assertTrue(wait_for(lambda: self.app.execute("return !document.getElementById('docViewer').hidden")))
        click(self.app, '#closeDocBtn')
        self.assertEqual(self.app.execute("return document.activeElement.className"), 'citation')

        # After a restart the conversation on screen gets its citation link
        # once the sources are indexed again, without being opened anew.
        self.assertEqual(self.app.close(), 0)
        self.start()
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('#conversation button.citation').length") == 1),
            self.app.execute("return document.getElementById('conversation').innerHTML"))
        self.assertEqual(self.app.execute(
            "return document.querySelectorAll('#conversation .trace-source-link').length"), 1)


if __name__ == '__main__':
    unittest.main()
