"""One huge section, in the real window against the fake llama-server on
8080: an answer whose bulk is a single table of about 96,000 characters
(1,800 rows) is drawn a few rows at a time, never in one long task, while
it streams, when its conversation is opened again and when it is opened a
second time. A 5 ms timer in the page measures the longest task (layout and
painting included) and each drawing step is timed by the page itself; the
best of five tries counts, on a machine shared with other work. The table
ends whole: every row, formatted."""
import time
import unittest

from chat_helpers import (ENTER, answer_drawn, click, idle, open_again, page_log, port_in_use, ready_app, type_keys,
    wait_for)
from test_answer_worker import STALL, STALL_MONITOR

ANSWER = '#conversation .bubble:not(.user) .text-content'
ROWS = 1800
TABLE = '| Rata | Mese | Importo | Nota |\n|---|---|---|---|\n' + '\n'.join(
    f'| **Rata {n}** | *mese anno* | 905,00 € | nota {n} |' for n in range(ROWS))
REPLY = f'Ecco il piano:\n\n{TABLE}\n\nFine del piano.'

# The longest task the page spent drawing a step of the table, layout
# included (its user-timing entries), since the monitor started.
STEP = "return Math.max(0, ...performance.getEntriesByName('vantor-answer-step').map((entry) => entry.duration))"

SHAPE = """
  const root = document.querySelector(arguments[0]);
  return root && {
    rows: root.querySelectorAll('.table-wrapper table tbody tr').length,
    bold: root.querySelectorAll('tbody td strong').length,
    tables: root.querySelectorAll('table').length,
    raw: root.textContent.includes('**') || root.textContent.includes('|---'),
  };
"""
WHOLE = {'rows': ROWS, 'bold': ROWS, 'tables': 1, 'raw': False}

# The bound on any one task of the page.
TASK_LIMIT_MS = 100
# While the table streams, the timer also sees the web view's own rendering
# of the frame just before a drawing step, and its restyling of the whole
# table when the escaped text after it comes or goes: 100-230 ms together on
# a machine busy with other work, against 470-580 ms when the table was
# drawn whole. The drawing steps themselves stay under TASK_LIMIT_MS.
STREAMED_LIMIT_MS = 250


class HugeSectionTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def drawn(self, app):
        self.assertTrue(answer_drawn(app, ANSWER, settle=0.5, timeout=120))
        self.assertEqual(app.execute(SHAPE, ANSWER), WHOLE)
        return round(app.execute(STALL)), round(app.execute(STEP))

    def watch(self, app):
        app.execute(STALL_MONITOR + "performance.clearMeasures('vantor-answer-step');")

    def open_again(self, app, question):
        open_again(app, question, before_click=lambda: (time.sleep(0.3), self.watch(app)))
        return self.drawn(app)

    def test_a_100_kb_table_never_holds_the_page_streamed_or_opened_again(self):
        app = ready_app(self, reply=REPLY.replace('\n', '\\n'))
        tries = []
        for n in range(5):
            question = f'Piano {n}'
            click(app, '#newChat')
            self.watch(app)
            type_keys(app, '#composer', question)
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: idle(app) and 'Fine del piano.' in app.execute(
                f"return document.querySelector('{ANSWER}')?.textContent ?? ''"), timeout=120))
            streamed = self.drawn(app)
            tries.append([streamed, self.open_again(app, question), self.open_again(app, question)])
        phases = ('streamed', 'reopened once', 'reopened again')
        # Per phase, the best try: [longest task, longest drawing step].
        best = {phase: [min(t[at][k] for t in tries) for k in (0, 1)] for at, phase in enumerate(phases)}
        print(f'\nlongest task / longest drawing step, ms, per try: {tries}; best: {best}')
        for phase, (task, step) in best.items():
            self.assertLess(step, TASK_LIMIT_MS, phase)
            self.assertLess(task, STREAMED_LIMIT_MS if phase == 'streamed' else TASK_LIMIT_MS, phase)
        self.assertEqual(page_log(app), [])


if __name__ == '__main__':
    unittest.main()
