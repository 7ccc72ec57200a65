"""Where the reader stands while an answer comes, in the real window against
the fake llama-server on 8080, the reader's scrolling done with the mouse
wheel: a reader who stays at the end of the conversation stays there while
the answer's last sections are drawn after the request has ended; one who
scrolled up, while the answer streams or while its end is being drawn, is
left where they are by everything that follows: the rest of the stream, the
end of the request, a stop, a failed request; and one who comes back to the
end before the answer ends follows it again."""
import os
import tempfile
import time
import unittest

from chat_helpers import (ENTER, FakeModelServer, answer_drawn, click, idle, page_log, port_in_use, type_keys, wait_for,
    wait_interactive)
from test_answer_turns import LONG_PLAN
from webdriver import AppSession

ANSWER = '#conversation .message:last-child .bubble:not(.user) .text-content'
MEDIUM = '\n\n'.join(f'Paragrafo {n}: il canone di locazione è dovuto entro il giorno cinque di ogni mese, '
                     'con una penale del dieci per cento in caso di ritardo nel pagamento.' for n in range(60))

# From now on the page records, at every frame, where the conversation
# column stands: [its scroll position, its distance from its end].
WATCH_PLACE = """
  const scroller = document.getElementById('chatScroll');
  const samples = [];
  window.__place = samples;
  const frame = () => {
    if (window.__place !== samples) return;
    samples.push([scroller.scrollTop, scroller.scrollHeight - scroller.clientHeight - scroller.scrollTop]);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
"""
PLACE = "const s = document.getElementById('chatScroll'); return [s.scrollTop, s.scrollHeight - s.clientHeight - s.scrollTop]"


class ReadingPlaceTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        folder = tempfile.mkdtemp(prefix='vantor-place-')
        # While this file is missing, a streamed answer stops after its first piece.
        self.release = os.path.join(folder, 'release')
        self.held(False)
        # Two long answers written as fast as the page reads them, whose last
        # sections are drawn after their request ends; then answers held after
        # their first piece until the test lets them go on.
        self.server = FakeModelServer(load_ms=0, piece_bytes=4096, hold_after_first=self.release,
                                      reply=[text.replace('\n', '\\n') for text in [LONG_PLAN, LONG_PLAN] + [MEDIUM] * 4])
        self.addCleanup(self.server.stop)
        self.app = AppSession()
        self.addCleanup(self.app.cleanup)
        self.addCleanup(self.app.close)
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        self.assertTrue(wait_interactive(self.app))

    def held(self, holding):
        if holding and os.path.exists(self.release):
            os.remove(self.release)
        if not holding:
            open(self.release, 'w').close()

    def ask(self, question):
        """Sends the question and waits until it is shown (the column then
        goes to its end)."""
        type_keys(self.app, '#composer', question)
        type_keys(self.app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: self.app.execute(
            "const asked = document.querySelectorAll('#conversation .bubble.user');"
            "return asked.length > 0 && asked[asked.length - 1].textContent === arguments[0]", question), timeout=30))

    def wheel(self, delta_y):
        """Turns the mouse wheel over the middle of the conversation column."""
        x, y = self.app.execute("const r = document.getElementById('chatScroll').getBoundingClientRect();"
                                "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]")
        self.app._session('POST', '/actions', {'actions': [{'type': 'wheel', 'id': 'wheel', 'actions': [
            {'type': 'scroll', 'x': x, 'y': y, 'deltaX': 0, 'deltaY': delta_y, 'origin': 'viewport'}]}]})
        self.app._session('DELETE', '/actions')

    def still_place(self):
        """The column's place once its scrolling has come to rest."""
        last = [None]

        def resting():
            place = self.app.execute(PLACE)
            rest = last[0] is not None and abs(place[0] - last[0][0]) < 1
            last[0] = place
            time.sleep(0.3)
            return rest
        self.assertTrue(wait_for(resting, timeout=30, interval=0))
        return last[0]

    def until_drawn(self):
        """Waits for the request's end and its answer drawn whole, then half a second more."""
        self.assertTrue(wait_for(lambda: idle(self.app), timeout=120))
        self.assertTrue(answer_drawn(self.app, ANSWER, settle=0.5, timeout=120))
        time.sleep(0.5)

    def scroll_up(self, at_rest=True):
        """Scrolls up with the wheel, far from the end, once the column has
        come to rest (or at once); answers where the column rests then."""
        if at_rest:
            self.still_place()
        self.wheel(-6000)
        top, from_end = self.still_place()
        self.assertGreater(from_end, 5000)
        self.app.execute(WATCH_PLACE)
        return top

    def test_the_answer_never_moves_a_reader_who_left_the_end_and_keeps_one_who_stayed(self):
        # Each case a question in the same conversation, tall by then: what
        # the answer is (a long one written at once, or one held after its
        # first piece), what the reader does, and where they must stand after
        # the answer is drawn. The server goes away in the last one.
        cases = [
            ('stayed at the end', 'long', None, 'at the end'),
            ('scrolled up as the drawing ended', 'long', 'scroll up once it ends', 'left'),
            ('scrolled up while it streamed', 'held', 'scroll up, let it go on', 'left'),
            ('scrolled up, then back to the end', 'held', 'scroll up and back, let it go on', 'at the end'),
            ('scrolled up, then stopped it', 'held', 'scroll up, stop', 'left'),
            ('scrolled up, then the request failed', 'held', 'scroll up, end the server', 'left'),
        ]
        for n, (case, answer, reader, expected) in enumerate(cases):
            with self.subTest(case):
                self.held(answer == 'held')
                try:
                    self.one_case(f'Domanda {n}: {case}?', case, reader, expected)
                finally:
                    self.held(False)
                    self.assertTrue(wait_for(lambda: idle(self.app), timeout=120))
        # The failed request is the page's one report.
        self.assertEqual([entry for entry in page_log(self.app) if 'Errore nel ciclo richiesta' not in entry], [])

    def one_case(self, question, case, reader, expected):
        self.ask(question)
        top = None
        if reader is None:
            self.app.execute(WATCH_PLACE)
        elif reader == 'scroll up once it ends':
            self.assertTrue(wait_for(lambda: idle(self.app), timeout=120, interval=0.01))
            top = self.scroll_up(at_rest=False)
        else:
            top = self.scroll_up()
            if reader == 'scroll up and back, let it go on':
                self.wheel(1000000)
                self.assertLessEqual(self.still_place()[1], 2)
            if reader == 'scroll up, stop':
                click(self.app, '#send')
            if reader == 'scroll up, end the server':
                self.server.stop()
            self.held(False)
        self.until_drawn()
        if reader == 'scroll up, end the server':
            self.assertIn('Generazione interrotta per un errore.', self.app.execute(
                "return document.querySelector('#conversation .message:last-child').textContent"))
        if expected == 'at the end':
            from_end = self.app.execute(PLACE)[1]
            print(f'\n{case}: {round(from_end)} px above the end once the answer was drawn')
            self.assertLessEqual(from_end, 2, f'{case}: the reader was left above the end')
            return
        samples = self.app.execute('return window.__place')
        moved = [sample for sample in samples if abs(sample[0] - top) > 2]
        print(f'\n{case}: left at {round(top)} px, {round(samples[-1][1])} px above the end once the answer was '
              f'drawn; moved in {len(moved)} of {len(samples)} frames')
        self.assertEqual(moved[:3], [], f'{case}: the reader left at {top} was moved')


if __name__ == '__main__':
    unittest.main()
