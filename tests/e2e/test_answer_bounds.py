"""Answers from the model in the real window, against the fake llama-server on
8080: an answer dressed in the page's own classes, or drawing far outside
itself, covers none of the page, also after a restart that shows it again;
links in an answer never move the window."""
import time
import unittest

from chat_helpers import (ENTER, FakeModelServer, answer_complete, answer_drawn, click, elements, page_log, port_in_use,
                          reload_page, stored_conversations, type_keys, wait_for, wait_interactive)
from webdriver import AppSession

# The page's full-window backdrop and its toast, and a picture whose
# rectangle reaches far beyond the picture's own size on every side.
OVERLAY_REPLY = (
    'Risposta <div class="sidebar-backdrop">sotto</div>\\n\\n'
    '<div class="toast show">Conversazione eliminata</div>\\n\\n'
    '<svg width="10" height="10" overflow="visible"><rect x="-4000" y="-4000" width="8000" height="8000"></rect></svg>'
    ' fine.'
)

# Relative and fragment addresses: each would reconfigure, swap, reload or
# scroll the running page. (An absolute app:// address loses its href in the
# sanitiser, whose schemes do not include the app's own.)
LINKS = [
    ('simulato', '?runtime=mock'),
    ('altrove', '/altrove'),
    ('pagina', 'index.html'),
    ('frammento', '#composer'),
]
LINKS_REPLY = 'Vedi ' + ' e '.join(f'[{label}]({address})' for label, address in LINKS) + ' fine.'

ANSWER = '#conversation .bubble:not(.user) .text-content'

# What a click at each place of the page would reach: the page's visible
# controls that their own click misses, and the places outside every answer's
# box where a click reaches something inside an answer. Hit-testing is what
# routes a real click, so it is asked at the centre of each control and on a
# grid over the whole window.
HIT_REPORT = """
  const answers = [...document.querySelectorAll(arguments[0])];
  const inAnswer = (node) => answers.find((answer) => answer.contains(node));
  const controls = [...document.querySelectorAll(
    'button, input, textarea, select, a[href], summary, [role="button"], [tabindex]:not([tabindex="-1"])')]
    .filter((control) => !inAnswer(control) && control.getClientRects().length > 0
      && getComputedStyle(control).visibility === 'visible');
  const missed = [];
  for (const control of controls) {
    control.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
    const box = control.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !control.contains(hit)) {
      missed.push((control.id || control.className || control.tagName) + ' -> '
        + (hit ? hit.tagName + (inAnswer(hit) ? ' in the answer' : '') : 'nothing'));
    }
  }
  const escaped = [];
  for (let x = 5; x < innerWidth; x += 40) {
    for (let y = 5; y < innerHeight; y += 40) {
      const hit = document.elementFromPoint(x, y);
      const answer = hit && inAnswer(hit);
      if (!answer) continue;
      const box = answer.getBoundingClientRect();
      if (x < box.left || x > box.right || y < box.top || y > box.bottom) escaped.push([x, y, hit.tagName]);
    }
  }
  return { controls: controls.length, missed, escaped: escaped.slice(0, 5) };
"""


def runtime_label(app):
    return app.execute("return document.getElementById('runtimeStatus').textContent")


class AnswerBoundsTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def serve(self, reply):
        server = FakeModelServer(load_ms=0, reply=reply)
        self.addCleanup(server.stop)

    def open_app(self, home=None):
        app = AppSession(home=home)
        self.assertTrue(wait_for(lambda: runtime_label(app) == 'PRONTO'))
        self.assertTrue(wait_interactive(app))
        return app

    def ask(self, app, question):
        type_keys(app, '#composer', question)
        type_keys(app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: answer_complete(app)))
        self.assertTrue(wait_for(lambda: app.execute(
            f"return document.querySelector('{ANSWER}')?.textContent.includes('fine.')")))
        self.assertTrue(answer_drawn(app, ANSWER))

    def assert_answer_covers_nothing(self, app):
        report = app.execute(HIT_REPORT, ANSWER)
        self.assertGreater(report['controls'], 10, report)
        self.assertEqual(report['missed'], [], report)
        self.assertEqual(report['escaped'], [], report)

    def test_an_answer_covers_none_of_the_page_before_and_after_a_restart(self):
        self.serve(OVERLAY_REPLY)
        app = self.open_app()
        home = app.home
        try:
            self.ask(app, 'Copri la pagina')
            self.assert_answer_covers_nothing(app)
            self.assertEqual(app.close(), 0)

            # The stored answer is shown again at the next start.
            again = self.open_app(home)
            try:
                self.assertTrue(wait_for(lambda: again.execute(
                    f"return document.querySelector('{ANSWER}')?.textContent.includes('fine.')")))
                self.assertTrue(answer_drawn(again, ANSWER))
                self.assert_answer_covers_nothing(again)
                # A real click on one of the page's controls does its work.
                click(again, '#newChat')
                self.assertTrue(wait_for(lambda: len(stored_conversations(again)) == 2))
                self.assertEqual(page_log(again), [])
            finally:
                again.close()
        finally:
            app.owns_home = True
            app.cleanup()

    def test_links_in_an_answer_leave_the_window_where_it_is(self):
        self.serve(LINKS_REPLY)
        app = self.open_app()
        try:
            start_url = app.url()
            self.ask(app, 'Dammi dei collegamenti')
            self.assertEqual(app.execute(f"return [...document.querySelectorAll('{ANSWER} a')].map((a) => a.textContent)"),
                             [label for label, _ in LINKS])
            # A page that is replaced loses this mark.
            app.execute('window.__sameDocument = true')
            for index, (label, address) in enumerate(LINKS):
                with self.subTest(link=address):
                    app._session('POST', f"/element/{elements(app, ANSWER + ' a')[index]}/click", {})
                    # The click returns once a navigation it started has been
                    # decided; the pause gives a refused one time to show.
                    time.sleep(0.5)
                    self.assertEqual(app.url(), start_url)
                    self.assertEqual(app.execute('return window.__sameDocument === true'), True)
                    self.assertEqual(runtime_label(app), 'PRONTO')
            # The page's own reload still loads the start page afresh.
            self.assertTrue(reload_page(app))
            self.assertEqual(app.execute('return window.__sameDocument === undefined'), True)
            self.assertEqual(app.url(), start_url)
            self.assertEqual(page_log(app), [])
        finally:
            app.close()
            app.cleanup()


if __name__ == '__main__':
    unittest.main()
