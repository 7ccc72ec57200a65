"""Where the focus goes in the real window, with real folders as sources. An
action that removes or redraws the focused control hands the focus to the
nearest control (the same one drawn anew, the next row, else the previous,
else the list's add button or the dialog's first control), never to the
page and never out of an open dialog."""
import os
import tempfile
import unittest

from chat_helpers import alert_text, wait_for, wait_interactive
from webdriver import AppSession

ENTER = '\ue007'

# The focused control, named as a user would find it: its id, else its
# accessible label, else its text followed by the name of the folder dialog's
# row it stands in; "page" when nothing holds the focus.
FOCUS = """
  const e = document.activeElement;
  if (!e || e === document.body) return 'page';
  if (e.id) return '#' + e.id;
  const name = (e.getAttribute('aria-label') || e.textContent).trim().replace(/\\s+/g, ' ');
  const row = e.closest('.orlume-modal-item');
  return row ? `${name} ${row.querySelector('strong').textContent}` : name;
"""

# Folders of the sources: their names and how many text files each holds.
FOLDERS = {'Alfa': 3, 'Beta': 2, 'Gamma': 1}


def make_folders(home):
    for name, count in FOLDERS.items():
        folder = os.path.join(home, name)
        os.makedirs(folder)
        for n in range(count):
            with open(os.path.join(folder, f'nota-{n + 1}.txt'), 'w') as out:
                out.write(f'Appunto {n + 1} della cartella {name}.\n')


class FocusAndStatusWindow(unittest.TestCase):
    maxDiff = None
    """A home with three folders; the picker answers the one last named."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix='vantor-heard-')
        make_folders(self.home)
        self.pick_file = os.path.join(self.home, 'pick')
        self.app = AppSession(home=self.home, extra_env={'VANTOR_TEST_PICK_FILE': self.pick_file})
        self.addCleanup(self.app.cleanup)
        self.addCleanup(self.app.close)
        self.app.owns_home = True
        self.assertTrue(wait_interactive(self.app))

    def js(self, script, *args):
        return self.app.execute(script, *args)

    def focused(self):
        return self.js(FOCUS)

    def press(self, *keys):
        """Real key presses, one after the other, to whatever holds the focus."""
        actions = []
        for key in keys:
            actions += [{'type': 'keyDown', 'value': key}, {'type': 'keyUp', 'value': key}]
        self.app._session('POST', '/actions', {'actions': [{'type': 'key', 'id': 'keyboard', 'actions': actions}]})
        self.app._session('DELETE', '/actions')

    def focus(self, css):
        self.js('document.querySelector(arguments[0]).focus()', css)
        self.assertNotEqual(self.focused(), 'page', css)

    def sidebar(self):
        return self.js("""
          return [...document.querySelectorAll('#orlumeList .orlume-item')].map((row) =>
            [row.querySelector('.orlume-name').textContent, row.querySelector('.orlume-meta').textContent]);
        """)

    def dialog_open(self):
        return self.js("return document.getElementById('orlumeModal').open")

    def toast(self):
        return self.js("return document.getElementById('toast').textContent")

    def add_source(self, name):
        """Adds the folder `name` through the folder dialog and waits for its index."""
        with open(self.pick_file, 'w') as out:
            out.write(os.path.join(self.home, name))
        self.js("document.getElementById('addOrlumeBtn').click()")
        self.assertTrue(wait_for(self.dialog_open))
        self.js("document.getElementById('chooseOrlumeFolder').click()")
        self.assertTrue(wait_for(lambda: self.js("return document.getElementById('folderName').value") == name))
        self.js("document.getElementById('confirmOrlume').click()")
        ready = [name, f'Pronto · {FOLDERS[name]} file']
        self.assertTrue(wait_for(lambda: ready in self.sidebar()), self.sidebar())
        self.assertTrue(wait_for(lambda: self.toast() == f'Indicizzati {FOLDERS[name]} file'), self.toast())

    def activate_with_confirmation(self, css):
        """Activates the focused control `css` as Enter does, answers the
        confirmation it asks and waits for the toast of the removal."""
        self.js("document.getElementById('toast').textContent = ''")
        # A key press would wait on the confirmation it opens; a click from a
        # timer does what Enter does on a button and leaves the focus alone.
        self.js('const b = document.querySelector(arguments[0]); setTimeout(() => b.click(), 0);', css)
        self.assertTrue(wait_for(lambda: alert_text(self.app)))
        self.app._session('POST', '/alert/accept', {})
        self.assertTrue(wait_for(lambda: self.toast() == 'Cartella rimossa'), self.toast())


class FocusKeptTest(FocusAndStatusWindow):
    def test_removing_and_refreshing_in_the_folder_dialog_keeps_the_focus_in_it(self):
        for name in ('Alfa', 'Beta', 'Gamma'):
            self.add_source(name)
        self.js("document.getElementById('addOrlumeBtn').click()")
        self.assertTrue(wait_for(self.dialog_open))
        rows = "#orlumeModalList .orlume-modal-item"

        # "Aggiorna" redraws its row twice (indexing, then ready): the focus
        # stays on it.
        self.focus(f'{rows}:nth-child(2) .km-btn:not(.danger)')
        self.js("document.getElementById('toast').textContent = ''")
        self.press(ENTER)
        self.assertTrue(wait_for(lambda: self.toast() == 'Indicizzati 2 file'), self.toast())
        self.assertEqual(self.focused(), 'Aggiorna Beta')

        # "Rimuovi" of a row in the middle: the next row's; of the last row:
        # the previous row's; of the only row: the dialog's first control.
        cases = [
            (f'{rows}:nth-child(2) .km-btn.danger', 'Rimuovi Alfa'),
            (f'{rows}:nth-child(2) .km-btn.danger', 'Rimuovi Gamma'),
            (f'{rows}:nth-child(1) .km-btn.danger', '#folderName'),
        ]
        for css, expected in cases:
            with self.subTest(removed=css, expected=expected):
                self.focus(css)
                self.activate_with_confirmation(css)
                self.assertEqual(self.focused(), expected)
                self.assertTrue(self.dialog_open())

    def test_removing_sources_in_the_sidebar_moves_the_focus_to_the_next_else_the_add_button(self):
        for name in ('Alfa', 'Beta'):
            self.add_source(name)
        self.assertEqual([row[0] for row in self.sidebar()], ['Beta', 'Alfa'])
        remove = '#orlumeList .orlume-item:first-child .orlume-action.danger'
        for expected in ('Rimuovi Alfa', '#addOrlumeBtn'):
            with self.subTest(expected=expected):
                self.focus(remove)
                self.activate_with_confirmation(remove)
                self.assertEqual(self.focused(), expected)

    def test_redrawn_tools_keep_the_focus(self):
        self.add_source('Alfa')

        # A quick tool holds the focus while a source's indexing redraws the
        # tools that list the sources.
        self.focus('#quickTools .tool:nth-child(2)')
        before = self.focused()
        self.js("document.getElementById('toast').textContent = ''")
        self.js("document.querySelector('#orlumeList .orlume-action').click()")
        self.assertTrue(wait_for(lambda: self.toast() == 'Indicizzati 3 file'), self.toast())
        self.assertEqual(self.focused(), before)

        # A star of the tool library, pressed with Enter, redraws the library.
        self.js("document.getElementById('openLibraryBtn').click()")
        self.assertTrue(wait_for(lambda: self.js("return document.getElementById('cmdLibraryModal').open")))
        star = '#libraryContent .lib-item .fav-btn'
        label = lambda: self.js("return document.querySelector(arguments[0]).getAttribute('aria-label')", star)
        before = label()
        self.focus(star)
        self.press(ENTER)
        self.assertTrue(wait_for(lambda: label() != before), before)
        self.assertEqual(self.focused(), label())


if __name__ == '__main__':
    unittest.main()
