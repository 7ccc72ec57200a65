"""The "＋" of the four add buttons comes from the page's own font and shows as
a plus sign in the real window, not as the empty box of a missing glyph; the
page's text is drawn in Inter, which the page carries from its own origin;
and every character of the start page's own texts is in a face the page
carries, so its first layout asks the desktop for no font of its stack."""
import json
import os
import time
import unittest

from chat_helpers import reload_page, wait_interactive
from png import read_png
from webdriver import ARTIFACTS, AppSession

BUTTONS = ['newChat', 'addOrlumeBtn', 'attach', 'addModel']

# The box of the first character of each button, in screenshot pixels.
GLYPH_BOXES = """
  const ids = arguments[0];
  document.getElementById('modelTrigger').click();
  return ids.map((id) => {
    const button = document.getElementById(id);
    const text = [...button.childNodes].find((n) => n.nodeType === 3 && n.textContent.includes('\\uff0b'));
    const at = text.textContent.indexOf('\\uff0b');
    const range = document.createRange();
    range.setStart(text, at);
    range.setEnd(text, at + 1);
    const r = range.getBoundingClientRect();
    const k = window.devicePixelRatio || 1;
    return [id, Math.floor(r.left * k), Math.floor(r.top * k), Math.ceil(r.right * k), Math.ceil(r.bottom * k)];
  });
"""


# Each character drawn on the screen in the page's font stack (not the
# monospace one) that no loaded face of the page covers, with the element
# that shows it. A character no face of the page holds sends the web view
# down the stack's names, each a font lookup at every weight and size it
# is drawn in.
UNCOVERED = """
  const ranges = [...document.fonts]
    .filter((face) => face.status === 'loaded' && ['Inter', 'Vantor Plus'].includes(face.family.replace(/"/g, '')))
    .flatMap((face) => face.unicodeRange.split(',').map((range) => {
      const [from, to = from] = range.trim().replace(/U\\+/gi, '').split('-');
      return [parseInt(from, 16), parseInt(to, 16)];
    }));
  const covered = (code) => ranges.some(([from, to]) => code >= from && code <= to);
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const element = node.parentElement;
    if (!element || element.getClientRects().length === 0) continue;
    if (!getComputedStyle(element).fontFamily.replace(/"/g, '').startsWith('Vantor Plus, Inter')) continue;
    for (const character of node.data) {
      if (!covered(character.codePointAt(0))) out.push([character, element.id || element.className]);
    }
  }
  return out;
"""

# One stored conversation with an answer, so the conversation view is drawn too.
ONE_CONVERSATION = """
  const now = Date.now();
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify([{
    id: 'chat-glyphs', title: 'Penale di recesso', preview: 'Risposta', updatedAt: now,
    messages: [
      { role: 'user', text: 'Quanto ammonta la penale?', timestamp: now },
      { role: 'assistant', text: 'La penale è il **10%** del canone.', timestamp: now, status: 'complete',
        trace: [], citations: [], citation: null, contextMeta: { policy: 'standard', historyCount: 0, sourceIds: [] } },
    ],
  }]));
"""


def ink_shape(rows, left, top, right, bottom):
    """Answers the ink mask of the box: pixels far from the box's commonest colour."""
    pixels = [row[left:right] for row in rows[top:bottom]]
    counts = {}
    for row in pixels:
        for p in row:
            counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    return [[sum(abs(a - b) for a, b in zip(p, background)) > 96 for p in row] for row in pixels]


def looks_like_plus(mask):
    cells = [(x, y) for y, row in enumerate(mask) for x, v in enumerate(row) if v]
    if not cells:
        return False, 'no ink'
    x0, x1 = min(x for x, _ in cells), max(x for x, _ in cells)
    y0, y1 = min(y for _, y in cells), max(y for _, y in cells)
    w, h = x1 - x0 + 1, y1 - y0 + 1
    if w < 5 or h < 5:
        return False, f'ink only {w}x{h}'

    def share(ax, ay, bx, by):
        area = [(x, y) for y in range(ay, by) for x in range(ax, bx)]
        return sum(mask[y][x] for x, y in area) / max(1, len(area))

    cw, ch = max(1, w // 4), max(1, h // 4)
    corners = [share(x0, y0, x0 + cw, y0 + ch), share(x1 + 1 - cw, y0, x1 + 1, y0 + ch),
               share(x0, y1 + 1 - ch, x0 + cw, y1 + 1), share(x1 + 1 - cw, y1 + 1 - ch, x1 + 1, y1 + 1)]
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
    across = max(sum(mask[y][x0:x1 + 1]) for y in range(cy - 1, cy + 2)) / w
    down = max(sum(mask[y][x] for y in range(y0, y1 + 1)) for x in range(cx - 1, cx + 2)) / h
    plus = max(corners) < 0.1 and across > 0.8 and down > 0.8
    return plus, f'corners {[round(c, 2) for c in corners]}, across {across:.2f}, down {down:.2f}'


class GlyphTest(unittest.TestCase):
    def test_each_add_button_shows_a_plus_sign_from_the_page_font(self):
        app = AppSession()
        try:
            # Until start-up ends the markup's placeholder header is shown,
            # and the model menu opened below is not bound yet.
            self.assertTrue(wait_interactive(app))
            boxes = app.execute(GLYPH_BOXES, BUTTONS)
            loaded = app.execute_async("""
              const done = arguments[0];
              document.fonts.ready.then(() => done([...document.fonts]
                .filter((f) => f.family.replace(/"/g, '') === 'Vantor Plus').map((f) => f.status)));
            """)
            self.assertEqual(loaded, ['loaded'], 'the page font is used, not a font the machine happens to have')
            # The window's picture can trail the page by a frame or two on a
            # loaded machine: look again until it has caught up.
            for _ in range(60):
                time.sleep(0.5)
                path = app.screenshot('add-buttons.png')
                with open(path, 'rb') as f:
                    _, _, rows = read_png(f.read())
                shapes = {id_: looks_like_plus(ink_shape(rows, *box)) for id_, *box in boxes}
                if all(plus for plus, _ in shapes.values()):
                    break
            for id_, (plus, detail) in shapes.items():
                with self.subTest(button=id_):
                    self.assertTrue(plus, f'{id_}: {detail} (see {path})')
            self.assertEqual(app.execute('return window.__vantorTestLog'), [])
        finally:
            app.close()
            app.cleanup()

    def test_text_is_drawn_in_inter_from_the_page_origin(self):
        app = AppSession()
        try:
            self.assertTrue(wait_interactive(app))
            faces = app.execute_async("""
              const done = arguments[0];
              document.fonts.ready.then(() => done([...document.fonts]
                .filter((f) => f.family.replace(/"/g, '') === 'Inter')
                .map((f) => [f.unicodeRange.split(',')[0].trim().toUpperCase(), f.status])));
            """)
            # The Latin face draws the page's Italian text, the two faces of
            # the signs its signs; Latin Extended loads only when a character
            # of its own range is shown.
            self.assertIn(['U+0-FF', 'loaded'], faces)
            self.assertEqual(faces.count(['U+2190', 'loaded']), 2, faces)
            self.assertEqual(len(faces), 4, faces)
            # Every font the page names lives on its own origin: the stylesheets
            # declare none, the page's scripts that make the faces are its own,
            # and Latin Extended, asked for, loads from the page's origin (the
            # policy's font-src refuses any other).
            declared = app.execute("""
              return [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
                .filter((rule) => rule instanceof CSSFontFaceRule).length;
            """)
            self.assertEqual(declared, 0)
            scripts = app.execute("""
              return [...document.scripts].map((s) => new URL(s.src, document.baseURI).origin === location.origin);
            """)
            self.assertEqual(scripts, [True, True])
            extended = app.execute_async("""
              const done = arguments[0];
              document.fonts.load('15px Inter', '\u0142').then((faces) => done(faces.map((f) => f.status)),
                                                               (e) => done(String(e)));
            """)
            self.assertEqual(extended, ['loaded'])
            # No policy violation, no failed load.
            self.assertEqual(app.execute('return window.__vantorTestLog'), [])
        finally:
            app.close()
            app.cleanup()

    def test_the_start_page_text_is_all_in_the_page_faces(self):
        app = AppSession()
        try:
            self.assertTrue(wait_interactive(app))
            starts = [
                ('empty history', None),
                ('a stored conversation', lambda: self.assertTrue(reload_page(app, ONE_CONVERSATION))),
            ]
            for name, start in starts:
                with self.subTest(start=name):
                    if start:
                        start()
                    uncovered = app.execute(UNCOVERED)
                    self.assertEqual(uncovered, [], json.dumps(uncovered, ensure_ascii=False))
            # The check read what it was meant to: the conversation is drawn
            # with its answer's sign.
            self.assertGreater(app.execute("return document.querySelectorAll('#conversation .message').length"), 0)
        finally:
            app.close()
            app.cleanup()

    def test_an_empty_box_is_not_taken_for_a_plus(self):
        box = [[x in (0, 9) or y in (0, 13) for x in range(10)] for y in range(14)]
        plus = [[x in (4, 5) or y in (6, 7) for x in range(10)] for y in range(14)]
        self.assertFalse(looks_like_plus(box)[0])
        self.assertTrue(looks_like_plus(plus)[0])


if __name__ == '__main__':
    unittest.main()
