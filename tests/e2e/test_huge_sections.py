"""One huge section, in the real window against the fake llama-server on
8080: an answer whose bulk is a single table of about 96,000 characters
(1,800 rows), or a single fenced listing of as many (1,700 lines), is drawn
a few rows or lines at a time, never in one long task, while it streams,
when its conversation is opened again and when it is opened a second time.
A 5 ms timer in the page measures the longest task (layout and painting
included) and each drawing step is timed by the page itself; the best of
five tries counts, on a machine shared with other work. The section ends
whole: every row formatted, every line as written."""
import time
import unittest

from chat_helpers import (ENTER, answer_drawn, click, idle, open_again, page_log, port_in_use, ready_app, type_keys,
    wait_for)
from test_answer_worker import STALL, STALL_MONITOR

ANSWER = '#conversation .bubble:not(.user) .text-content'
ROWS = 1800
TABLE = '| Rata | Mese | Importo | Nota |\n|---|---|---|---|\n' + '\n'.join(
    f'| **Rata {n}** | *mese anno* | 905,00 € | nota {n} |' for n in range(ROWS))
LINES = 1700
LISTING = '\n'.join(f'  const rata{n} = importo({n}, "mese") * tasso; // nota {n}' if n % 10 != 9 else '' for n in range(LINES))

# The longest task the page spent drawing a step of the section, layout
# included (its user-timing entries), since the monitor started.
STEP = "return Math.max(0, ...performance.getEntriesByName('vantor-answer-step').map((entry) => entry.duration))"

TABLE_SHAPE = """
  const root = document.querySelector(arguments[0]);
  return root && {
    rows: root.querySelectorAll('.table-wrapper table tbody tr').length,
    bold: root.querySelectorAll('tbody td strong').length,
    tables: root.querySelectorAll('table').length,
    raw: root.textContent.includes('**') || root.textContent.includes('|---'),
  };
"""
LISTING_SHAPE = """
  const root = document.querySelector(arguments[0]);
  const code = root && root.querySelector('pre > code');
  return code && { listings: root.querySelectorAll('pre').length, text: code.textContent };
"""

# The bound on any one task of the page.
TASK_LIMIT_MS = 100
# While the table streams, the timer also sees the web view's work right
# after a drawing step, which lays the whole table out again (its columns
# are as wide as their widest cell, over every row): a step and the task
# after it come to 60-100 ms on an idle machine, more on one busy with
# other work, against 470-580 ms when the table was drawn whole. The drawing
# steps themselves stay under TASK_LIMIT_MS.
TABLE_STREAMED_LIMIT_MS = 150

# Each shape: its answer, how its section reads once drawn, what it must
# read, and the bound of its streamed phase.
SHAPES = {
    'table': (f'Ecco il piano:\n\n{TABLE}\n\nFine del piano.', TABLE_SHAPE,
              {'rows': ROWS, 'bold': ROWS, 'tables': 1, 'raw': False}, TABLE_STREAMED_LIMIT_MS),
    'listing': (f'Ecco il codice:\n\n```js\n{LISTING}\n```\n\nFine del piano.', LISTING_SHAPE,
                {'listings': 1, 'text': LISTING + '\n'}, TASK_LIMIT_MS),
}


class HugeSectionTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def drawn(self, app, shape, whole):
        self.assertTrue(answer_drawn(app, ANSWER, settle=0.5, timeout=120))
        self.assertEqual(app.execute(shape, ANSWER), whole)
        return round(app.execute(STALL)), round(app.execute(STEP))

    def watch(self, app):
        app.execute(STALL_MONITOR + "performance.clearMeasures('vantor-answer-step');")

    def test_a_100_kb_table_never_holds_the_page_streamed_or_opened_again(self):
        self.one_shape(*SHAPES['table'])

    def test_a_100_kb_listing_never_holds_the_page_streamed_or_opened_again(self):
        self.one_shape(*SHAPES['listing'])

    def one_shape(self, reply, shape, whole, streamed_limit):
        app = ready_app(self, reply=reply.replace('\n', '\\n'))
        tries = []

        def reopened(question):
            open_again(app, question, before_click=lambda: (time.sleep(0.3), self.watch(app)))
            return self.drawn(app, shape, whole)

        for n in range(5):
            question = f'Piano {n}'
            click(app, '#newChat')
            self.watch(app)
            type_keys(app, '#composer', question)
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: idle(app) and 'Fine del piano.' in app.execute(
                f"return document.querySelector('{ANSWER}')?.textContent ?? ''"), timeout=120))
            streamed = self.drawn(app, shape, whole)
            tries.append([streamed, reopened(question), reopened(question)])
        phases = ('streamed', 'reopened once', 'reopened again')
        # Per phase, the best try: [longest task, longest drawing step].
        best = {phase: [min(t[at][k] for t in tries) for k in (0, 1)] for at, phase in enumerate(phases)}
        print(f'\nlongest task / longest drawing step, ms, per try: {tries}; best: {best}')
        for phase, (task, step) in best.items():
            self.assertLess(step, TASK_LIMIT_MS, phase)
            self.assertLess(task, streamed_limit if phase == 'streamed' else TASK_LIMIT_MS, phase)
        self.assertEqual(page_log(app), [])


if __name__ == '__main__':
    unittest.main()
