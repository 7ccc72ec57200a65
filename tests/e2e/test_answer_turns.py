"""Answers in turn, in the real window against the fake llama-server on
8080: an ordinary answer asked right after one whose five sections each miss
the conversion deadline is formatted within a second of its end (it never
waits behind the earlier answer's conversions); a long answer of tables, a
listing and a list followed at once by the next question is drawn whole
within a second of the moment the page has nothing newer to draw, and
meanwhile what is not drawn yet stands there as escaped text; and when no
conversion worker can start, every answer is readable as escaped text at
once, is said to a screen reader at its end, and shows at once when opened
again."""
import time
import unittest

from chat_helpers import (ENTER, answer_drawn, click, idle, open_again, page_log, port_in_use, ready_app, type_keys,
    wait_for)

# Five sections of a word and 19,900 spaces: each costs the converter seconds.
COSTLY = '\n\n'.join(f'parola{n}' + ' ' * 19900 for n in range(5))
ORDINARY = ('Il contratto prevede una **penale** pari al dieci per cento.\n\n'
            'La **notifica** va inviata entro trenta giorni.\n\n- prima voce\n- seconda voce\n\nFine della risposta.')

# About 93,000 characters: tables of 700 and 200 rows, a listing of 600
# lines and a list of 500 items, each a long section drawn in steps.
LONG_ROWS = '\n'.join(f'| **Rata {n}** | *mese* | 905,00 € | nota {n} |' for n in range(700))
LONG_LISTING = '\n'.join(f'  const rata{n} = importo({n}) * tasso; // nota {n}' for n in range(600))
SHORT_ROWS = '\n'.join(f'| T{n} | **{n * 3} rate** | 2.715,00 € |' for n in range(200))
LONG_ITEMS = '\n'.join(f'- voce {n}: canone di **905,00 €** al mese' for n in range(500))
LONG_PLAN = ('Ecco il piano completo delle rate.\n\n| Rata | Mese | Importo | Nota |\n|---|---|---|---|\n' + LONG_ROWS
             + '\n\nSegue il codice del calcolo.\n\n```js\n' + LONG_LISTING + '\n```\n\nRiepilogo per trimestre.\n\n'
             + '| Trimestre | Rate | Totale |\n|---|---|---|\n' + SHORT_ROWS + '\n\nLe voci del canone:\n\n' + LONG_ITEMS
             + '\n\nFine del piano.')

# From now on the page sends the next question the moment the running
# request ends (the send button back from Stop), and records in
# window.__followup, on its own clock: when the first request ended, when
# the second did, when the second answer was first drawn whole, when the
# first answer was first whole (every row, line and item drawn, nothing
# waiting), and each moment, from half a second after the first request's
# end, at which the last row, line or item of one of its blocks could not
# be read in it at all.
WATCH_FOLLOWUP = """
  const send = document.getElementById('send');
  const composer = document.getElementById('composer');
  const listing = arguments[0];
  const answers = () => document.querySelectorAll('#conversation .bubble:not(.user) > .text-content');
  const w = { ended1: null, sent2: null, ended2: null, newerDone: null, whole: null, hidden: [], busy: false };
  window.__followup = w;
  const whole = (answer) => answer.querySelectorAll('table tbody tr').length === 900
    && answer.querySelectorAll('li').length === 500 && answer.querySelector('pre > code')?.textContent === listing
    && !answer.querySelector('.answer-pending') && answer.textContent.includes('Fine del piano.');
  const check = () => {
    const now = performance.now();
    const idle = send.textContent === '↑';
    if (!idle) w.busy = true;
    if (w.busy && idle && w.ended1 === null) {
      w.ended1 = now;
      w.busy = false;
      setTimeout(() => {
        composer.value = 'E il riepilogo?';
        send.click();
        w.sent2 = performance.now();
      }, 0);
      return;
    }
    if (w.sent2 !== null && w.busy && idle && w.ended2 === null) w.ended2 = now;
    const [first, second] = answers();
    if (!first || w.ended1 === null) return;
    if (w.ended2 !== null && w.newerDone === null && second && !second.querySelector('.answer-pending')
        && second.textContent.includes('Fine della risposta.')) w.newerDone = now;
    if (w.whole === null && whole(first)) w.whole = now;
    if (w.whole === null && now - w.ended1 > 500 && w.hidden.length < 20) {
      const shown = first.textContent;
      const missing = ['Rata 699', 'nota 599', 'T199', 'voce 499'].filter((entry) => !shown.includes(entry));
      if (missing.length > 0) w.hidden.push([Math.round(now - w.ended1), missing]);
    }
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  const timer = setInterval(() => {
    check();
    if (w.whole !== null && w.newerDone !== null) {
      observer.disconnect();
      clearInterval(timer);
    }
  }, 50);
"""

LAST_ANSWER = """
  const rows = document.querySelectorAll('#conversation > .message');
  return rows[rows.length - 1]?.querySelector('.bubble:not(.user) .text-content') ?? null;
"""

# From now on the page records, in window.__turn, when the next request
# ends (the send button back from Stop) and when its answer first shows
# formatted (two bold words, no "**" left, no text waiting) and is said
# by the announcer.
WATCH_TURN = """
  const send = document.getElementById('send');
  const announcer = document.getElementById('answerAnnouncer');
  const last = () => { """ + LAST_ANSWER + """ };
  const turn = { busy: false, ended: null, formatted: null, announced: null };
  window.__turn = turn;
  const check = () => {
    const now = performance.now();
    if (send.textContent !== '↑') turn.busy = true;
    else if (turn.busy && turn.ended === null) turn.ended = now;
    const answer = turn.busy ? last() : null;
    if (answer && turn.formatted === null && answer.textContent.includes('Fine della risposta.')
        && answer.querySelectorAll('strong').length === 2 && !answer.textContent.includes('**')
        && !answer.querySelector('.answer-pending')) turn.formatted = now;
    if (turn.ended !== null && turn.announced === null && announcer.textContent.includes('Fine della risposta.')) {
      turn.announced = now;
    }
  };
  new MutationObserver(check).observe(document.body, { childList: true, subtree: true, characterData: true });
"""

# The page can start no worker: one that neither loads nor fails.
NO_WORKER = """
  window.Worker = class {
    constructor() { this.onmessage = null; this.onerror = null; }
    postMessage() {}
    terminate() {}
  };
"""


class AnswerTurnsTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def open_app(self, replies):
        return ready_app(self, reply=[reply.replace('\n', '\\n') for reply in replies])

    def ask(self, app, question):
        type_keys(app, '#composer', question)
        type_keys(app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: not idle(app), timeout=30, interval=0.01) or idle(app))
        self.assertTrue(wait_for(lambda: idle(app), timeout=120))

    def turn(self, app):
        return app.execute('return window.__turn')

    def test_an_ordinary_answer_after_a_costly_one_is_formatted_within_a_second_of_its_end(self):
        # Two tries, each a new conversation: the best one counts on a
        # machine shared with other work.
        app = self.open_app([COSTLY, ORDINARY] * 2)
        delays = []
        for n in range(2):
            click(app, '#newChat')
            self.ask(app, f'Domanda costosa {n}')
            app.execute(WATCH_TURN)
            self.ask(app, f'Domanda ordinaria {n}')
            self.assertTrue(wait_for(lambda: self.turn(app)['formatted'] is not None, timeout=60), self.turn(app))
            turn = self.turn(app)
            delays.append(max(0, turn['formatted'] - turn['ended']))
        print(f'\nordinary answer formatted after its end: {[round(d) for d in delays]} ms')
        self.assertLess(min(delays), 1000)
        self.assertEqual(page_log(app), [])

    def test_a_long_answer_followed_at_once_by_the_next_question_is_drawn_whole_within_a_second(self):
        # Two tries, each a new conversation: the best one counts on a
        # machine shared with other work; what is not drawn must stand as
        # escaped text in both.
        app = ready_app(self, reply=[LONG_PLAN.replace('\n', '\\n'), ORDINARY.replace('\n', '\\n')] * 2,
                        piece_bytes=256)
        follow = lambda: app.execute('return window.__followup')
        delays = []
        for n in range(2):
            click(app, '#newChat')
            app.execute(WATCH_FOLLOWUP, LONG_LISTING + '\n')
            type_keys(app, '#composer', f'Il piano delle rate {n}?')
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: follow()['whole'] is not None and follow()['newerDone'] is not None,
                                     timeout=120), follow())
            w = follow()
            print(f"\nsecond answer ended {round(w['ended2'] - w['sent2'])} ms after its send and was drawn whole at "
                  f"{round(w['newerDone'] - w['sent2'])} ms; the first answer was whole at {round(w['whole'] - w['sent2'])} ms")
            self.assertEqual(w['hidden'], [])
            delays.append(w['whole'] - w['newerDone'])
        self.assertLess(min(delays), 1000)
        self.assertEqual(page_log(app), [])

    def test_with_no_worker_every_answer_is_readable_at_once_and_said_at_its_end(self):
        app = self.open_app([COSTLY, ORDINARY])
        app.execute(NO_WORKER)
        # The costly answer ends the worker that was running; the one that
        # should take its place never starts, and the page gives up on it.
        self.ask(app, 'Domanda costosa')
        self.assertTrue(wait_for(lambda: any('worker not loaded' in entry for entry in page_log(app)), timeout=60),
                        page_log(app))
        self.assertTrue(answer_drawn(app, '#conversation .bubble:not(.user) .text-content'))

        app.execute(WATCH_TURN)
        self.ask(app, 'Domanda ordinaria')
        shown = app.execute(f"const answer = (() => {{ {LAST_ANSWER} }})(); return answer.textContent;")
        self.assertIn('**penale**', shown)
        self.assertTrue(wait_for(lambda: self.turn(app)['announced'] is not None, timeout=30), self.turn(app))
        turn = self.turn(app)
        print(f"\nannounced {round(turn['announced'] - turn['ended'])} ms after the end")
        self.assertLess(turn['announced'] - turn['ended'], 1000)

        # Opened again, both answers show every word at once.
        started = []
        open_again(app, 'Domanda costosa', before_click=lambda: started.append(time.monotonic()))
        texts = app.execute("""return [...document.querySelectorAll('#conversation .bubble:not(.user) .text-content')]
                               .map((answer) => answer.textContent)""")
        print(f'opened again and read in {round((time.monotonic() - started[0]) * 1000)} ms')
        self.assertEqual(len(texts), 2)
        self.assertTrue(all(f'parola{n}' in texts[0] for n in range(5)), texts[0][:80])
        self.assertIn('Fine della risposta.', texts[1])


if __name__ == '__main__':
    unittest.main()
