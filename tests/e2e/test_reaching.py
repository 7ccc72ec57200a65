"""Reading and reaching everything in the real window, against the fake
llama-server on 8080: an answer's table of amounts keeps every amount whole
on one line at the window sizes a user meets, and scrolls sideways only when
it does not fit; the keyboard opens, walks and leaves the model menu, walks
the conversation list as one Tab stop and opens from it without losing the
focus, reaches the message field in as many Tabs with hundreds of
conversations and sources as with a few, and while an answer streams finds
the focus on Stop, then back in the message field."""
import json
import os
import tempfile
import time
import unittest

from chat_helpers import (ENTER, SHIFT, FakeModelServer, click, port_in_use, stored_conversations, type_keys,
                          wait_for, wait_interactive)
from png import read_png
from webdriver import AppSession

# WebDriver's key codes.
TAB = '\ue004'
ESCAPE = '\ue00c'
END = '\ue010'
HOME = '\ue011'
UP = '\ue013'
DOWN = '\ue015'

MONTHS = ['Gennaio', 'Febbraio', 'Marzo', 'Aprile', 'Maggio', 'Giugno']
ROWS = [
    ('Canone', ['800 €', '800 €', '800 €', '850 €', '850 €', '850 €'], '4.950 €'),
    ('Spese condominiali', ['120,50 €', '98,00 €', '143,75 €', '120,50 €', '98,00 €', '143,75 €'], '724,50 €'),
    ('Penale di recesso', ['0 €', '0 €', '2.400 €', '0 €', '0 €', '0 €'], '2.400 €'),
]
AMOUNTS = [amount for _, months, total in ROWS for amount in months + [total]]

PROSE_A = 'Il conduttore può recedere con un preavviso di sei mesi mediante lettera raccomandata'
PROSE_B = 'Recesso libero dopo il primo anno con preavviso di tre mesi e pagamento della penale'


def markdown_row(cells):
    return '| ' + ' | '.join(cells) + ' |'


# An 8-column table of amounts, a small table that fits and a table of
# running text, as one answer ("\n" stands for a line break in the fake
# server's mode file).
TABLE_REPLY = '\\n'.join([
    'Ecco il riepilogo dei pagamenti del primo semestre:',
    '',
    markdown_row(['Voce'] + MONTHS + ['Totale']),
    markdown_row(['---'] * 8),
    *[markdown_row([label] + months + [total]) for label, months, total in ROWS],
    '',
    'E in breve:',
    '',
    markdown_row(['Voce', 'Importo']),
    markdown_row(['---', '---:']),
    markdown_row(['Canone', '800 €']),
    '',
    'Le condizioni a confronto:',
    '',
    markdown_row(['Clausola', 'Contratto A', 'Contratto B']),
    markdown_row(['---'] * 3),
    markdown_row(['Recesso', PROSE_A, PROSE_B]),
])

ANSWER_TABLES = '#conversation .bubble:not(.user) .text-content .table-wrapper'

# Every amount cell of the answer with the number of lines its text is drawn
# on (one line box per line: the distinct tops of the text's client
# rectangles), and each table's wrapper: whether the table is wider than it
# and whether it scrolls sideways (its scrollbar shows only then; the
# window's scrollbars overlay the content, so they take no room to measure).
TABLE_GEOMETRY = """
  const wrappers = [...document.querySelectorAll(arguments[0])];
  const cells = [...wrappers[0].querySelectorAll('td')].filter((cell) => /€/.test(cell.textContent));
  const amounts = cells.map((cell) => {
    const range = document.createRange();
    range.selectNodeContents(cell);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return [cell.textContent, tops.size];
  });
  const wrappersSeen = wrappers.map((wrapper) => {
    const table = wrapper.querySelector('table');
    return {
      tableWiderThanWrapper: table.getBoundingClientRect().width > wrapper.clientWidth + 0.5,
      scrolls: wrapper.scrollWidth > wrapper.clientWidth,
    };
  });
  // Every word of every cell, and the lines each is drawn on; and the lines
  // of each cell of running text.
  const words = [];
  const proseLines = [];
  for (const cell of document.querySelectorAll(arguments[0] + ' :is(td, th)')) {
    const node = cell.firstChild;
    if (!node || node.nodeType !== Node.TEXT_NODE) continue;
    for (const match of node.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      words.push([match[0], tops.size]);
    }
    if (node.data.length > 60) {
      const range = document.createRange();
      range.selectNodeContents(cell);
      proseLines.push(new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size);
    }
  }
  return { amounts, wrappers: wrappersSeen, words, proseLines };
"""

# The focused control, named as a user would find it: its id, else its
# accessible label, else its text.
FOCUS = """
  const e = document.activeElement;
  if (!e || e === document.body) return 'page';
  if (e.id) return '#' + e.id;
  return (e.getAttribute('aria-label') || e.textContent).trim().replace(/\\s+/g, ' ');
"""


def press(app, *keys, shift=False):
    """Real key presses, one after the other, to whatever holds the focus;
    with `shift`, each while Shift is held."""
    actions = [{'type': 'keyDown', 'value': SHIFT}] if shift else []
    for key in keys:
        actions += [{'type': 'keyDown', 'value': key}, {'type': 'keyUp', 'value': key}]
    if shift:
        actions.append({'type': 'keyUp', 'value': SHIFT})
    app._session('POST', '/actions', {'actions': [{'type': 'key', 'id': 'keyboard', 'actions': actions}]})
    app._session('DELETE', '/actions')


def focused(app):
    return app.execute(FOCUS)


def seeded_conversations(count):
    """`count` conversations, one every six hours back from now, each with
    one question; the newest first."""
    day_quarter = 6 * 3600 * 1000
    now = int(time.time() * 1000)
    conversations = []
    for n in range(count):
        at = now - n * day_quarter
        question = f'Domanda numero {n + 1} sui contratti'
        conversations.append({'id': f'chat-{at}-c{n:04d}', 'title': f'Conversazione {n + 1}', 'preview': question,
                              'updatedAt': at, 'messages': [{'role': 'user', 'text': question, 'timestamp': at}]})
    return conversations


def seeded_sources(count):
    return [{'id': f'k-{n + 1}-src{n:03d}', 'name': f'Cartella {n + 1}', 'path': f'/non/esiste/cartella-{n + 1}',
             'scope': 'recursive', 'status': 'empty', 'files': 0, 'active': False, 'updatedAt': n + 1,
             'lastIndexedAt': None, 'errorCode': None, 'sourceToken': f'@Cartella_{n + 1}'} for n in range(count)]


class ReachingWindow(unittest.TestCase):
    """One app per test, against the fake model server."""

    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        self.home = tempfile.mkdtemp(prefix='vantor-reach-')
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.owns_home = True
            self.app.close()
            self.app.cleanup()

    def start(self, conversations=None, sources=None, **server):
        """Starts the fake server and the app; stored conversations and
        sources are written by a first run and found by the second, as a
        user's own would be."""
        self.server = FakeModelServer(load_ms=0, **server)
        self.addCleanup(self.server.stop)
        if conversations is not None or sources is not None:
            first = AppSession(home=self.home)
            self.assertTrue(wait_interactive(first))
            first.execute("""
              if (arguments[0] !== null) localStorage.setItem('pexa-chat-conversations-v1', arguments[0]);
              if (arguments[1] !== null) localStorage.setItem('pexa-chat-orlume-v1', arguments[1]);
            """, None if conversations is None else json.dumps(conversations),
                None if sources is None else json.dumps(sources))
            self.assertEqual(first.close(), 0)
        self.app = AppSession(home=self.home)
        self.assertTrue(wait_interactive(self.app))
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        return self.app

    def resize(self, width, height):
        self.app._session('POST', '/window/rect', {'width': width, 'height': height})
        size = lambda: self.app.execute('return [window.innerWidth, window.innerHeight]')
        self.assertEqual(wait_for(lambda: size() == [width, height] and size()) or size(), [width, height])

    def ask(self, question):
        type_keys(self.app, '#composer', question)
        type_keys(self.app, '#composer', ENTER)

    def answered(self):
        return wait_for(lambda: any(m['role'] == 'assistant' and m.get('status') != 'streaming'
                                    for c in stored_conversations(self.app) for m in c['messages']))


class AnswerTableTest(ReachingWindow):
    def screenshot_of_window(self, name, width, height):
        """Saves a screenshot of the whole window at its new size. Right after
        a resize the driver may still hand over the frame of the old size
        (the rest of the picture black), so it waits for the page to draw
        and asks again until the far corner is the page's."""
        for _ in range(20):
            self.app.execute_async('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))')
            path = self.app.screenshot(name)
            with open(path, 'rb') as f:
                shot_width, shot_height, rows = read_png(f.read())
            if (shot_width, shot_height) == (width, height) and rows[-2][-2] != (0, 0, 0):
                return path
            time.sleep(0.25)
        return None

    def test_amounts_stay_whole_on_one_line_and_the_table_scrolls_sideways(self):
        app = self.start(reply=TABLE_REPLY)
        self.ask('Riepiloga i pagamenti del semestre')
        self.assertTrue(self.answered())
        self.assertTrue(wait_for(lambda: app.execute(
            f"return document.querySelectorAll('{ANSWER_TABLES}').length") == 3))
        for width, height in [(1920, 1080), (1440, 900)]:
            with self.subTest(size=f'{width}x{height}'):
                self.resize(width, height)
                seen = wait_for(lambda: app.execute(TABLE_GEOMETRY, ANSWER_TABLES))
                self.assertEqual([text for text, _ in seen['amounts']], AMOUNTS)
                self.assertEqual([(text, lines) for text, lines in seen['amounts'] if lines != 1], [])
                self.assertEqual([(word, lines) for word, lines in seen['words'] if lines != 1], [])
                # Running text still wraps, between words, rather than stretching its table.
                self.assertEqual(len(seen['proseLines']), 2)
                self.assertTrue(all(lines > 1 for lines in seen['proseLines']), seen['proseLines'])
                wide, small, _ = seen['wrappers']
                # The wide table keeps its amounts whole and scrolls inside its
                # wrapper; the small one fits and shows no scrollbar.
                self.assertEqual(wide, {'tableWiderThanWrapper': True, 'scrolls': True})
                self.assertEqual(small, {'tableWiderThanWrapper': False, 'scrolls': False})
                app.execute('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', ANSWER_TABLES)
                self.assertTrue(self.screenshot_of_window(f'table-{width}x{height}.png', width, height))


class ModelMenuKeysTest(ReachingWindow):
    def menu(self):
        return self.app.execute("""
          return [document.getElementById('modelMenu').classList.contains('open'),
                  document.getElementById('modelTrigger').getAttribute('aria-expanded')];
        """)

    def open_from_button(self, key=ENTER):
        self.app.execute("document.getElementById('modelTrigger').focus()")
        press(self.app, key)
        self.assertEqual(self.menu(), [True, 'true'])

    def test_menu_opens_walks_and_closes_from_the_keyboard(self):
        app = self.start()
        option = app.execute("return document.querySelector('#modelMenu .model-option').textContent.trim()")
        # Enter on the button opens the menu on the selected model; the
        # arrows walk its controls and go round at the ends.
        self.open_from_button()
        walk = [focused(app)]
        for key in [DOWN, DOWN, DOWN, UP, END, HOME]:
            press(app, key)
            walk.append(focused(app))
        self.assertEqual(walk, [option, '#addModel', '#manageModels', option, '#manageModels', '#manageModels', option])

        # Escape closes it and gives the focus back to its button.
        press(app, ESCAPE)
        self.assertEqual((self.menu(), focused(app)), ([False, 'false'], '#modelTrigger'))

        # Up on the button opens it on its last control; Tab closes it and
        # goes on to the next control of the header.
        self.open_from_button(UP)
        self.assertEqual(focused(app), '#manageModels')
        press(app, TAB)
        self.assertEqual((self.menu(), focused(app)), ([False, 'false'], '#strictBtn'))

        # Shift+Tab from inside closes it onto its button.
        self.open_from_button()
        press(app, TAB, shift=True)
        self.assertEqual((self.menu(), focused(app)), ([False, 'false'], '#modelTrigger'))

        # Opened with the mouse, the menu closes when Tab takes the focus on
        # from its button.
        click(app, '#modelTrigger')
        self.assertEqual(self.menu(), [True, 'true'])
        app.execute("document.getElementById('modelTrigger').focus()")
        press(app, TAB)
        self.assertEqual((self.menu(), focused(app)), ([False, 'false'], '#strictBtn'))

        # Choosing the model with Enter closes the menu onto its button.
        self.open_from_button()
        press(app, ENTER)
        self.assertTrue(wait_for(lambda: self.menu() == [False, 'false']))
        self.assertEqual(focused(app), '#modelTrigger')


class ConversationListKeysTest(ReachingWindow):
    def test_list_is_one_tab_stop_walked_with_arrows_and_opening_keeps_the_focus(self):
        conversations = seeded_conversations(40)
        app = self.start(conversations=conversations)
        label = lambda n: f"Apri conversazione {conversations[n]['title']}"
        # From the search field one Tab enters the list on the active (newest) conversation.
        app.execute("document.getElementById('historySearch').focus()")
        press(app, TAB)
        self.assertEqual(focused(app), label(0))
        press(app, *[DOWN] * 20)
        self.assertEqual(focused(app), label(20))

        # Enter opens the 21st; the focus stays on it.
        press(app, ENTER)
        self.assertTrue(wait_for(lambda: app.execute(
            "return document.querySelector('#historyList .history-item.active')?.dataset.id") == conversations[20]['id']))
        self.assertEqual(focused(app), label(20))
        self.assertEqual(app.execute("return document.activeElement.getAttribute('aria-current')"), 'true')

        # Tab leaves the list; Shift+Tab comes back to the same conversation.
        press(app, TAB)
        self.assertEqual(focused(app), '#addOrlumeBtn')
        press(app, TAB, shift=True)
        self.assertEqual(focused(app), label(20))

        # Home and End reach both ends; Up stops at the first, Down at the last.
        walk = []
        for key in [END, DOWN, HOME, UP]:
            press(app, key)
            walk.append(focused(app))
        self.assertEqual(walk, [label(39), label(39), label(0), label(0)])

    def tabs_to_composer(self, limit=60):
        """Tabs pressed from the top of the page (the first control, "Nuova
        conversazione", counts as one) until the message field has the focus;
        None past `limit`."""
        self.app.execute("document.getElementById('newChat').focus()")
        for count in range(2, limit + 1):
            press(self.app, TAB)
            if focused(self.app) == '#composer':
                return count
        return None

    def test_message_field_is_as_near_with_hundreds_of_conversations_and_sources(self):
        self.start(conversations=seeded_conversations(5), sources=seeded_sources(1))
        few = self.tabs_to_composer()
        self.assertIsNotNone(few)
        self.app.close()
        self.app = None
        self.server.stop()
        self.start(conversations=seeded_conversations(200), sources=seeded_sources(50))
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('#historyList .history-item').length") == 200))
        many = self.tabs_to_composer()
        self.assertEqual((few, many), (few, few))
        self.assertLessEqual(many, 20)

    def test_source_list_is_one_tab_stop_walked_as_a_grid(self):
        sources = seeded_sources(3)
        app = self.start(sources=sources)
        app.execute("document.getElementById('addOrlumeBtn').focus()")
        press(app, TAB)
        self.assertEqual(focused(app), 'Aggiorna Cartella 1')
        walk = []
        for key in ['\ue014', DOWN, DOWN, DOWN, '\ue012', HOME, END]:
            press(app, key)
            walk.append(focused(app))
        self.assertEqual(walk, ['Attiva Cartella 1', 'Attiva Cartella 2', 'Attiva Cartella 3', 'Attiva Cartella 3',
                                'Aggiorna Cartella 3', 'Aggiorna Cartella 1', 'Aggiorna Cartella 3'])
        press(app, TAB)
        self.assertEqual(focused(app), '#activeSpaceBtn')
        press(app, TAB, shift=True)
        self.assertEqual(focused(app), 'Aggiorna Cartella 3')


STREAM_REPLY = 'Una risposta che arriva a pezzi, uno dopo l\'altro, fino alla fine.'


class StreamingFocusTest(ReachingWindow):
    def test_focus_moves_to_stop_while_streaming_and_back_when_the_answer_ends(self):
        release = os.path.join(tempfile.mkdtemp(prefix='vantor-hold-'), 'release')
        app = self.start(token_ms=20, reply=STREAM_REPLY, hold_after_first=release)
        streaming = lambda: app.execute("return document.getElementById('composer').disabled")
        idle = lambda: app.execute("return !document.getElementById('composer').disabled")

        cases = [
            # (what the user does while the answer streams, where the focus ends)
            ('nothing', '#composer'),
            ('stops it with Enter on Stop', '#composer'),
            ('moves to the search field', '#historySearch'),
        ]
        for step, (action, after) in enumerate(cases):
            with self.subTest(action=action):
                if os.path.exists(release):
                    os.remove(release)
                self.ask(f'Domanda {step + 1}')
                self.assertTrue(wait_for(streaming))
                self.assertEqual(focused(app), '#send')
                self.assertEqual(app.execute("return document.getElementById('send').getAttribute('aria-label')"),
                                 'Interrompi generazione')
                if action == 'stops it with Enter on Stop':
                    press(app, ENTER)
                elif action == 'moves to the search field':
                    click(app, '#historySearch')
                open(release, 'w').close()
                self.assertTrue(wait_for(idle))
                self.assertEqual(wait_for(lambda: focused(app) == after and after) or focused(app), after)
        statuses = [m['status'] for c in stored_conversations(app) for m in c['messages'] if m['role'] == 'assistant']
        self.assertEqual(sorted(statuses), ['cancelled', 'complete', 'complete'])


if __name__ == '__main__':
    unittest.main()
