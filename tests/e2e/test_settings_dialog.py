"""The page's dialogs as a user meets them in the real window: a dialog is
on the screen moments after the click, first open included, at its top with
its title in view and the focus on its first control, and it moves only when
the user moves down; a toast shown while a dialog is open stays clear of it."""
import time
import unittest

from chat_helpers import click, wait_for, wait_interactive
from dialog_frames import DIALOGS, open_and_time
from webdriver import AppSession

# Where the dialog's title, description and first control are against the
# dialog's visible box, how far its content is scrolled and what has the focus.
PLACE = """
  const [dialogId, titleId] = arguments;
  const dialog = document.getElementById(dialogId);
  const rect = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
  const title = document.getElementById(titleId);
  const description = title.parentElement.querySelector('.modal-desc') || title;
  const first = dialog.querySelector('button, input, select, textarea');
  const scroller = dialog.querySelector('.modal-box');
  const active = document.activeElement;
  return { dialog: rect(dialog), title: rect(title), description: rect(description), viewport: [innerWidth, innerHeight],
           scrolled: scroller.scrollTop + dialog.scrollTop, open: dialog.open,
           focus: active === first ? 'first control' : active === title ? 'title' : (active.id || active.textContent.trim()) };
"""

# The toast's box where it comes to rest (its slide-in is brought to its
# end: a busy machine may otherwise not finish it while the toast lasts),
# and the box of the open dialog.
TOAST = """
  const toast = document.getElementById('toast');
  const dialog = document.querySelector('dialog[open]');
  const shown = toast.classList.contains('show');
  if (shown) for (const animation of toast.getAnimations()) animation.finish();
  const rect = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
  return { text: toast.textContent, shown, opacity: getComputedStyle(toast).opacity,
           toast: rect(toast), dialog: dialog && rect(dialog) };
"""


def within(inner, outer):
    return inner[0] >= outer[0] - 0.5 and inner[1] >= outer[1] - 0.5 and inner[2] <= outer[2] + 0.5 and inner[3] <= outer[3] + 0.5


def overlap(a, b):
    """The area two boxes share, in CSS pixels."""
    return max(0, min(a[2], b[2]) - max(a[0], b[0])) * max(0, min(a[3], b[3]) - max(a[1], b[1]))


class DialogTestCase(unittest.TestCase):
    def setUp(self):
        self.app = AppSession()
        self.addCleanup(self.app.cleanup)
        self.addCleanup(self.app.close)
        self.assertTrue(wait_interactive(self.app), 'the page never became interactive')

    def resize(self, width, height):
        self.app._session('POST', '/window/rect', {'width': width, 'height': height})
        wait_for(lambda: self.app.execute('return [innerWidth, innerHeight]') == [width, height], timeout=10)
        self.assertEqual(self.app.execute('return [innerWidth, innerHeight]'), [width, height])

    def close_dialogs(self):
        self.app.execute("for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();")
        wait_for(lambda: not self.app.execute("return document.querySelector('dialog[open]') !== null"), timeout=10)

    def assert_at_top(self, which):
        """The dialog shows its title and description, unscrolled, with the
        focus on its first control or its title; also once its content (the
        diagnostics of the settings) has come in."""
        _, dialog, title = DIALOGS[which]
        place = wait_for(lambda: (lambda p: p if p['focus'] in ('first control', 'title') else None)(
            self.app.execute(PLACE, dialog, title)), timeout=10) or self.app.execute(PLACE, dialog, title)
        self.assertIn(place['focus'], ('first control', 'title'), place)
        time.sleep(0.5)
        place = self.app.execute(PLACE, dialog, title)
        screen = [0, 0, *place['viewport']]
        self.assertEqual(place['scrolled'], 0, place)
        for part in ('title', 'description'):
            self.assertTrue(within(place[part], place['dialog']) and within(place[part], screen),
                            f'the {part} is out of view: {place}')


class DialogOpensTest(DialogTestCase):
    def test_the_first_open_of_the_settings_reaches_the_screen_with_its_title_in_view(self):
        for width, height in ((1280, 800), (1440, 900)):
            with self.subTest(size=f'{width}x{height}'):
                try:
                    self.resize(width, height)
                    seconds, _, box = open_and_time(self.app, 'settings')
                    self.assertIsNotNone(seconds, f'no screenshot showed the settings dialog ({box})')
                    print(f'\nsettings at {width}x{height}: on the screen {seconds * 1000:.0f} ms after the click')
                    self.assert_at_top('settings')
                finally:
                    self.close_dialogs()

    def test_a_dialog_opens_at_its_top_also_after_the_user_scrolled_it_down(self):
        # The window's least height, where the settings and the folder dialog
        # have content to scroll; the library's seven tools fit even there.
        self.resize(1280, 640)
        for which, scrolls in (('settings', True), ('folder', True), ('library', False)):
            with self.subTest(dialog=which):
                button, dialog, _ = DIALOGS[which]
                try:
                    click(self.app, button)
                    self.assert_at_top(which)
                    if not scrolls:
                        continue
                    # The user moves down to the dialog's end, then closes it.
                    moved = self.app.execute("""
                      const scroller = document.getElementById(arguments[0]).querySelector('.modal-box');
                      scroller.scrollTop = scroller.scrollHeight;
                      return scroller.scrollTop;""", dialog)
                    self.assertGreater(moved, 0, 'the dialog has nothing to scroll at this size')
                    self.close_dialogs()
                    click(self.app, button)
                    self.assert_at_top(which)
                finally:
                    self.close_dialogs()


class ToastOverDialogTest(DialogTestCase):
    def test_a_toast_leaves_the_open_dialog_uncovered(self):
        for width, height in ((1280, 800), (1440, 900), (1280, 720)):
            with self.subTest(size=f'{width}x{height}'):
                try:
                    self.resize(width, height)
                    click(self.app, '#settingsBtn')
                    wait_for(lambda: self.app.execute("return document.getElementById('settingsModal').open"), timeout=10)
                    click(self.app, '#copyDiagnostics')
                    toast = wait_for(lambda: (lambda t: t if t['shown'] and t['text'] else None)(
                        self.app.execute(TOAST)), timeout=15)
                    self.assertTrue(toast, f'no toast came in: {self.app.execute(TOAST)}')
                    self.assertEqual(toast['opacity'], '1', toast)
                    # Any control of the dialog can be scrolled to any place of its box.
                    self.assertEqual(overlap(toast['toast'], toast['dialog']), 0, f'the toast covers the dialog: {toast}')
                finally:
                    self.close_dialogs()


if __name__ == '__main__':
    unittest.main()
