"""Where the focus goes and what a screen reader hears in the real window,
with real folders as sources. An action that removes or redraws the focused
control hands the focus to the nearest control (the same one drawn anew, the
next row, else the previous, else the list's add button or the dialog's
first control), never to the page and never out of an open dialog. An action
is heard once, as its outcome: the lists are not live regions, a refresh
says only how it ended, the history search says how many conversations it
found once typing pauses, and the message field's suggestions are a
combobox's listbox whose number is said once."""
import json
import os
import tempfile
import time
import unittest

from chat_helpers import alert_text, reload_page, type_keys, wait_for, wait_interactive
from webdriver import AppSession

ENTER = '\ue007'

# Every kind of live region a reader follows; the innermost one around a
# change is the one that announces it.
LIVE = '[aria-live]:not([aria-live="off"]), [role="log"], [role="status"], [role="alert"]'

# From now on what a reader is handed is kept in window.__heard: for each
# change that adds to a live region, the region (its id) and the text added.
# What is hidden from readers (aria-hidden) is not heard, so it is left out.
LISTEN = """
  const LIVE = arguments[0];
  const element = (node) => (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement);
  const hidden = (node) => element(node)?.closest('[aria-hidden="true"]');
  window.__heard = [];
  window.__listener?.disconnect();
  window.__listener = new MutationObserver((records) => records.forEach((record) => {
    const region = element(record.target)?.closest(LIVE);
    const added = record.type === 'characterData' ? [record.target] : [...record.addedNodes];
    const heard = region ? added.filter((node) => !hidden(node)) : [];
    if (heard.length > 0) window.__heard.push([region.id || region.className, heard.map((n) => n.textContent).join('')]);
  }));
  window.__listener.observe(document.body, { childList: true, characterData: true, subtree: true });
"""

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

    def listen(self):
        self.js(LISTEN, LIVE)

    def heard(self):
        return [tuple(record) for record in self.js('return window.__heard')]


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

        with self.subTest('a quick tool, redrawn by the indexing of a source'):
            self.focus('#quickTools .tool:nth-child(2)')
            before = self.focused()
            self.js("document.getElementById('toast').textContent = ''")
            self.js("document.querySelector('#orlumeList .orlume-action').click()")
            self.assertTrue(wait_for(lambda: self.toast() == 'Indicizzati 3 file'), self.toast())
            self.assertEqual(self.focused(), before)

        with self.subTest('a star of the tool library, pressed with Enter'):
            self.js("document.getElementById('openLibraryBtn').click()")
            self.assertTrue(wait_for(lambda: self.js("return document.getElementById('cmdLibraryModal').open")))
            star = '#libraryContent .lib-item .fav-btn'
            label = lambda: self.js("return document.querySelector(arguments[0]).getAttribute('aria-label')", star)
            before = label()
            self.focus(star)
            self.press(ENTER)
            self.assertTrue(wait_for(lambda: label() != before), before)
            self.assertEqual(self.focused(), label())


def seeded_history():
    """Twenty conversations a minute apart, ten of them about a supply
    contract ("fornitura")."""
    now = int(time.time() * 1000)
    conversations = []
    for n in range(20):
        title = f"{'Contratto di fornitura' if n % 2 else 'Verbale di assemblea'} {n}"
        at = now - n * 60000
        conversations.append({'id': f'chat-{at}-s{n:03d}', 'title': title, 'preview': title, 'updatedAt': at,
                              'messages': [{'role': 'user', 'text': title, 'timestamp': at}]})
    return json.dumps(conversations)


class HeardOnceTest(FocusAndStatusWindow):
    def test_a_refresh_is_heard_once_as_its_outcome(self):
        self.add_source('Alfa')
        self.add_source('Beta')
        cases = [
            # (where the refresh is pressed, whether the folder dialog is open)
            ('#orlumeList .orlume-item:nth-child(2) .orlume-action', False),
            ('#orlumeModalList .orlume-modal-item:nth-child(2) .km-btn:not(.danger)', True),
        ]
        for css, in_dialog in cases:
            with self.subTest(css=css):
                if in_dialog:
                    self.js("document.getElementById('addOrlumeBtn').click()")
                    self.assertTrue(wait_for(self.dialog_open))
                self.focus(css)
                self.js("document.getElementById('toast').textContent = ''")
                self.listen()
                self.press(ENTER)
                self.assertTrue(wait_for(lambda: self.toast() == 'Indicizzati 3 file'), self.toast())
                self.assertEqual(self.heard(), [('toast', 'Indicizzati 3 file')])

    def said_once_typing_paused(self, expected):
        """What was heard while typing: only the status, ending on
        `expected`. Typing faster than the pause says it once; a machine
        slow enough to pause between keys may say a number for each."""
        heard = wait_for(lambda: (lambda h: h if h and h[-1] == ('actionStatus', expected) else None)(self.heard()))
        self.assertTrue(heard, self.heard())
        self.assertEqual({region for region, _ in heard}, {'actionStatus'}, heard)

    def test_suggestions_are_a_combobox_and_their_number_is_said_once(self):
        self.focus('#composer')
        self.listen()
        type_keys(self.app, '#composer', '/co')
        self.said_once_typing_paused('1 suggerimento')
        combobox = self.js("""
          const composer = document.getElementById('composer');
          const list = document.getElementById(composer.getAttribute('aria-controls'));
          const active = document.getElementById(composer.getAttribute('aria-activedescendant'));
          return { role: composer.getAttribute('role'), expanded: composer.getAttribute('aria-expanded'),
                   list: list.getAttribute('role'), listLive: list.closest(arguments[0]) !== null,
                   options: [...list.children].map((o) => [o.getAttribute('role'), o.querySelector('.ac-id').textContent]),
                   active: active && list.contains(active) ? active.getAttribute('aria-selected') : null };
        """, LIVE)
        self.assertEqual(combobox, {'role': 'combobox', 'expanded': 'true', 'list': 'listbox', 'listLive': False,
                                    'options': [['option', '/confronta']], 'active': 'true'})

    def test_the_history_search_says_how_many_it_found_once_typing_pauses(self):
        self.assertTrue(reload_page(self.app, "localStorage.setItem('pexa-chat-conversations-v1', arguments[0])",
                                    seeded_history()))
        self.assertTrue(wait_for(lambda: self.js("return document.querySelectorAll('#historyList .history-item').length") == 20))
        self.listen()
        type_keys(self.app, '#historySearch', 'fornit')
        self.said_once_typing_paused('10 conversazioni trovate')
        self.assertEqual(self.js("return document.querySelectorAll('#historyList .history-item').length"), 10)

    def test_a_closed_dialog_and_the_diagnostics_say_nothing_of_their_own(self):
        lists = self.js("""
          return ['orlumeList', 'inspectorSources', 'autocompletePopup', 'orlumeModalList', 'betaDiagnosticsText']
            .filter((id) => document.getElementById(id).closest(arguments[0]) !== null);
        """, LIVE)
        self.assertEqual(lists, [])
        self.js("document.getElementById('settingsBtn').click()")
        self.assertTrue(wait_for(lambda: self.js("return document.getElementById('settingsModal').open")))
        self.assertTrue(wait_for(lambda: self.js(
            "return !document.getElementById('betaDiagnosticsText').textContent.startsWith('Raccolta')")))
        self.listen()
        self.focus('#refreshDiagnostics')
        self.press(ENTER)
        self.assertTrue(wait_for(lambda: self.toast() == 'Diagnostica aggiornata'), self.heard())
        self.assertEqual(self.heard(), [('toast', 'Diagnostica aggiornata')])


if __name__ == '__main__':
    unittest.main()
