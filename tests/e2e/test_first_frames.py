"""The page's text is drawn from the window's first frames, also while the
fonts the page carries are still loading: in every screenshot taken from the
window's load until the page is interactive and its fonts have loaded, where
the dark "Nuova conversazione" button is drawn, its label's light ink is drawn
inside it. And the faces the first screen is drawn in are ready before the
page's body is first laid out, on a fresh start and on a reload."""
import os
import time
import unittest

from chat_helpers import reload_page, wait_interactive
from png import read_png
from webdriver import AppSession

# The button's box, fill and text colours and where its label starts, in
# screenshot pixels, read once the page has settled. The label starts after
# the plus sign, whose own face is not what this test is about.
BUTTON = """
  const button = document.getElementById('newChat');
  const k = window.devicePixelRatio || 1;
  const text = [...button.childNodes].find((n) => n.nodeType === 3 && n.textContent.includes('\\uff0b'));
  const at = text.textContent.indexOf('\\uff0b');
  const plus = document.createRange();
  plus.setStart(text, at);
  plus.setEnd(text, at + 1);
  const label = document.createRange();
  label.setStart(text, at + 1);
  label.setEnd(text, text.textContent.length);
  const box = button.getBoundingClientRect(), p = plus.getBoundingClientRect(), l = label.getBoundingClientRect();
  const rgb = (css) => css.match(/\\d+/g).slice(0, 3).map(Number);
  const style = getComputedStyle(button);
  return { left: Math.ceil(box.left * k), right: Math.floor(box.right * k), height: Math.round(box.height * k),
           labelLeft: Math.ceil(p.right * k) + 1, labelWidth: Math.round(l.width * k),
           fill: rgb(style.backgroundColor), ink: rgb(style.color) };
"""

# The family, first range and font-display of each face the page carries.
FACE_DISPLAYS = """
  return [...document.fonts].map((face) => [face.family.replace(/"/g, ''), face.unicodeRange.split(',')[0].trim(),
                                            face.display || 'auto']);
"""

# The page's faces as the test variant noted them when the body first got
# content: before any layout of it could run.
FACES_AT_FIRST_CONTENT = 'return window.__vantorFacesAtFirstContent ?? null'


SETTLED = """
  return performance.getEntriesByName('vantor-interactive').length > 0 && document.fonts.status === 'loaded';
"""


def distance(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def button_rows(rows, button):
    """Answers (top, bottom) of the tallest band of rows whose two ends, the
    button's padding inside its left and right edges, carry the button's fill,
    or None. The label never reaches the padding, so its rows count whether
    it is drawn or not; the placement comes from the pixels, as a fallback
    face may move the button while the page's own face loads."""
    left, right = button['left'], button['right']
    best, top = None, None
    for y, row in enumerate(rows + [[]]):
        ends = row[left + 3:left + 9] + row[right - 9:right - 3]
        filled = len(ends) == 12 and sum(distance(p, button['fill']) <= 24 for p in ends) >= 10
        if filled and top is None:
            top = y
        if not filled and top is not None:
            if best is None or y - top > best[1] - best[0]:
                best = (top, y)
            top = None
    return best


def label_ink(rows, button, band):
    """Answers the number of label pixels nearer the text colour than the
    fill, and the width of the columns they span."""
    columns = [x for row in rows[band[0]:band[1]]
               for x in range(button['labelLeft'], button['right'] - 3)
               if distance(row[x], button['ink']) < distance(row[x], button['fill'])]
    return len(columns), (max(columns) - min(columns) + 1 if columns else 0)


def read_frame(path):
    with open(path, 'rb') as f:
        return read_png(f.read())[2]


def judge(rows, button):
    """Answers 'not drawn', 'label drawn' or 'label hidden' for one frame."""
    band = button_rows(rows, button)
    if band is None or band[1] - band[0] < max(10, 0.6 * button['height']):
        return 'not drawn'
    pixels, width = label_ink(rows, button, band)
    # A drawn label leaves hundreds of pixels across its width, in any face;
    # a hidden one leaves none.
    return 'label drawn' if pixels >= 30 and width >= 0.5 * button['labelWidth'] else 'label hidden'


class FirstFramesTest(unittest.TestCase):
    def test_the_new_conversation_label_is_drawn_in_every_frame_of_the_start(self):
        app = AppSession()
        verdicts = []
        try:
            # The first command is a screenshot: on a fresh start the driver
            # answers it with the window's picture of the page's first
            # frames, while start-up and the font loads are still under way. Each later one is taken
            # as soon as the one before has arrived, until the page is
            # interactive and no font is loading any more.
            paths = []
            deadline = time.time() + 60
            while time.time() < deadline:
                paths.append(app.screenshot(f'first-frame-{len(paths)}.png'))
                if app.execute(SETTLED):
                    break
            self.assertTrue(app.execute(SETTLED), 'the page never became interactive with its fonts loaded')
            button = app.execute(BUTTON)
            # The frames show the label, which the Latin face draws; every
            # other face the page carries must draw its text unhidden too.
            displays = app.execute(FACE_DISPLAYS)
            verdicts = [(judge(read_frame(path), button), path) for path in paths]
            # The window's picture can trail the page by a frame or two on a
            # loaded machine: look again until it shows the page at rest,
            # where the label must be found. That proves the frames above
            # were read at the right place.
            for attempt in range(60):
                if verdicts[-1][0] == 'label drawn':
                    break
                time.sleep(0.5)
                path = app.screenshot(f'first-frame-settled-{attempt}.png')
                verdicts.append((judge(read_frame(path), button), path))
        finally:
            app.close()
            app.cleanup()

        # Only a frame that shows the fault is kept to be looked at.
        for verdict, path in verdicts:
            if verdict != 'label hidden':
                os.remove(path)
        for verdict, path in verdicts:
            with self.subTest(frame=path):
                self.assertNotEqual(verdict, 'label hidden', f'the button is drawn without its label (see {path})')
        self.assertEqual(verdicts[-1][0], 'label drawn', verdicts)
        # Only "swap" has no period in which the text waits for the face unseen.
        self.assertEqual(len(displays), 5, displays)
        for family, first_range, display in displays:
            with self.subTest(face=f'{family} {first_range}'):
                self.assertEqual(display, 'swap')

    def test_the_first_screen_faces_are_ready_before_the_first_layout(self):
        # A face still to load when the text is first laid out sends WebKit
        # through the whole font stack for a fallback, name by name at every
        # size and weight on the screen: a quarter of a second of a fresh
        # start, wherever that first layout fell.
        starts = [
            ('fresh start', None),
            ('reload', lambda app: self.assertTrue(reload_page(app))),
        ]
        app = AppSession()
        try:
            self.assertTrue(wait_interactive(app))
            for name, start in starts:
                with self.subTest(start=name):
                    if start:
                        start(app)
                    faces = app.execute(FACES_AT_FIRST_CONTENT)
                    self.assertIsNotNone(faces, 'the test variant noted no first content')
                    self.assertIn(['Inter', 'U+0-FF', 'loaded'], faces)
                    self.assertIn(['Vantor Plus', 'U+FF0B', 'loaded'], faces)
                    self.assertEqual(faces.count(['Inter', 'U+2190', 'loaded']), 2, faces)
            self.assertEqual(app.execute('return window.__vantorTestLog'), [])
        finally:
            app.close()
            app.cleanup()

    def test_a_button_without_its_label_is_told_apart(self):
        # A small frame: an 80 x 16 button filled dark from row 2 to row 14,
        # its plus sign at columns 10 to 14, its label starting at column 16
        # and 36 pixels wide at rest.
        button = {'left': 0, 'right': 80, 'height': 12, 'labelLeft': 16, 'labelWidth': 36,
                  'fill': [21, 24, 29], 'ink': [255, 255, 255]}
        page, dark, light = (255, 255, 255), (21, 24, 29), (230, 232, 235)

        def frame(button_drawn, ink_columns=()):
            rows = [[dark if button_drawn and 2 <= y < 14 else page for _ in range(80)] for y in range(16)]
            for y in range(5, 11):
                for x in ink_columns:
                    rows[y][x] = light
            return rows

        cases = [
            ('a blank window', frame(False), 'not drawn'),
            ('the dark button alone', frame(True), 'label hidden'),
            ('only the plus sign before the label', frame(True, range(10, 15)), 'label hidden'),
            ('a stray pixel pair in the label', frame(True, [30, 31]), 'label hidden'),
            ('a label across its width', frame(True, range(18, 52, 2)), 'label drawn'),
            ('a label packed solid', frame(True, range(16, 60)), 'label drawn'),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                self.assertEqual(judge(rows, button), expected)


if __name__ == '__main__':
    unittest.main()
