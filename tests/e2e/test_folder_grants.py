"""Folder grants in the real window follow the user's choice in the folder
dialog: a pick that is never added (cancelled, or left in the dialog when the
window closes) and a source that is removed leave no grant behind after a
restart; a flat source grants its folder without what
lies in its subfolders. A folder whose name holds a line feed is added and indexed like
any other."""
import os
import unittest

from chat_helpers import alert_text, wait_for
from test_folder_sources import FolderWindow


class FolderGrantWindowTest(FolderWindow):
    """A home with one folder (a text file on top, one in a subfolder) and
    the picker's answer pointing at it."""

    FOLDER_NAME = 'Scelta'

    def make_folder(self):
        folder = os.path.join(self.home, self.FOLDER_NAME)
        os.makedirs(os.path.join(folder, 'sub'))
        with open(os.path.join(folder, 'note.txt'), 'w') as out:
            out.write('Promemoria: rinnovare la polizza entro giugno.\n')
        with open(os.path.join(folder, 'sub', 'dentro.md'), 'w') as out:
            out.write('# Dentro\n\nUna nota nella sottocartella.\n')
        return folder

    def restart(self):
        self.assertEqual(self.app.close(), 0)
        self.start()

    def readable(self, path):
        return self.app.invoke('plugin:fs|read_dir', {'path': path})[0] == 'ok'

    def pick_in_the_dialog(self, scope='recursive'):
        self.click('addOrlumeBtn')
        self.assertTrue(wait_for(lambda: self.app.execute("return document.getElementById('orlumeModal').open")))
        self.app.execute("document.getElementById('folderScope').value = arguments[0]", scope)
        self.click('chooseOrlumeFolder')
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.getElementById('folderPath').value") != ''))

    def test_a_pick_never_added_is_not_readable_after_a_restart(self):
        self.start()
        self.pick_in_the_dialog()
        self.assertTrue(self.readable(self.folder), 'the pick grants the folder while the dialog holds it')
        self.click('cancelOrlume')
        self.assertTrue(wait_for(lambda: not self.readable(self.folder)), 'cancelling revokes the grant')
        self.assertEqual(self.app.execute("return document.getElementById('folderPath').value"), '')
        self.restart()
        for path in (self.folder, os.path.join(self.folder, 'sub')):
            with self.subTest(path=path):
                self.assertFalse(self.readable(path))
        self.assertEqual(self.app.execute('return window.__vantorTestLog'), [])

    def test_a_pick_left_in_the_open_dialog_is_not_readable_after_a_restart(self):
        self.start()
        self.pick_in_the_dialog()
        self.assertTrue(self.readable(self.folder))
        # The window closes with the dialog still open: nothing was added.
        self.restart()
        self.assertFalse(self.readable(self.folder))

    def test_a_removed_source_is_not_readable_after_a_restart(self):
        self.start()
        self.pick_in_the_dialog()
        self.click('confirmOrlume')
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Scelta', 'Pronto · 2 file']]), self.sidebar())
        self.restart()
        self.assertTrue(self.readable(self.folder), 'a source keeps its grant across a restart')
        self.app.execute("setTimeout(() => document.querySelector('#orlumeList .orlume-action.danger').click(), 0)")
        self.assertEqual(wait_for(lambda: alert_text(self.app)), 'Rimuovere la cartella \u201cScelta\u201d?')
        self.app._session('POST', '/alert/accept', {})
        self.assertTrue(wait_for(lambda: self.sidebar() == []))
        self.assertTrue(wait_for(lambda: not self.readable(self.folder)), 'removing revokes the grant')
        self.restart()
        self.assertFalse(self.readable(self.folder))

    def test_a_flat_source_cannot_read_its_subfolder(self):
        self.start()
        self.pick_in_the_dialog(scope='flat')
        self.click('confirmOrlume')
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Scelta', 'Pronto · 1 file']]), self.sidebar())
        for restarted in (False, True):
            if restarted:
                self.restart()
            with self.subTest(restarted=restarted):
                self.assertTrue(self.readable(self.folder))
                # The grant reaches the folder's own entries (the subfolder
                # among them), never what lies inside the subfolder.
                read = lambda name: self.app.invoke('plugin:fs|read_text_file',
                                                    {'path': os.path.join(self.folder, name)})[0]
                self.assertEqual(read('note.txt'), 'ok')
                self.assertEqual(read(os.path.join('sub', 'dentro.md')), 'err')
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Scelta', 'Pronto · 1 file']]), self.sidebar())


class LineFeedFolderWindowTest(FolderGrantWindowTest):
    """The same folder with a line feed inside its name."""

    FOLDER_NAME = 'Verbali\n2024'

    # The grant tests run once, on the plain name.
    test_a_pick_never_added_is_not_readable_after_a_restart = None
    test_a_pick_left_in_the_open_dialog_is_not_readable_after_a_restart = None
    test_a_removed_source_is_not_readable_after_a_restart = None
    test_a_flat_source_cannot_read_its_subfolder = None

    def test_a_folder_whose_name_holds_a_line_feed_adds_and_indexes(self):
        self.start()
        self.pick_in_the_dialog()
        self.assertEqual(self.app.execute("return document.getElementById('folderName').value"), 'Verbali2024')
        self.click('confirmOrlume')
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Verbali2024', 'Pronto · 2 file']]), self.sidebar())
        self.assertEqual(self.app.execute("return document.getElementById('toast').textContent"), 'Indicizzati 2 file')
        stored = self.app.execute("return JSON.parse(localStorage.getItem('pexa-chat-orlume-v1'))[0]")
        self.assertEqual(stored['path'], self.folder)
        self.assertIsNone(stored['errorCode'])


if __name__ == '__main__':
    unittest.main()
