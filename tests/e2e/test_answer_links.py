"""Reference links of a long answer, in the real window against the fake
llama-server on 8080: 300 short paragraphs that each use a label defined in
the answer's last section (its line ended), streamed in 4 KB pieces with a
pause before the stream ends. Every link is live when the answer has ended,
when its conversation is opened again and when it is opened a second time."""
import unittest

from chat_helpers import ENTER, answer_drawn, idle, open_again, page_log, port_in_use, ready_app, type_keys, wait_for

ANSWER = '#conversation .bubble:not(.user) .text-content'
HREF = 'https://example.com/guida'
PARAGRAPHS = 300
REPLY = '\n\n'.join(f'Paragrafo {n}: per i dettagli vedi la [guida operativa][g] del servizio.'
                    for n in range(PARAGRAPHS)) + f'\n\n[g]: {HREF}\n'

LINKS = """
  const answer = document.querySelector(arguments[0]);
  if (!answer) return null;
  return {
    links: answer.querySelectorAll('a[href="' + arguments[1] + '"]').length,
    labels: (answer.textContent.match(/\\[guida operativa\\]/g) ?? []).length,
  };
"""


class AnswerLinksTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def links(self, app):
        self.assertTrue(answer_drawn(app, ANSWER))
        return app.execute(LINKS, ANSWER, HREF)


    def test_every_link_is_live_streamed_and_at_each_reopening(self):
        app = ready_app(self, piece_bytes=4096, end_pause_ms=150, reply=REPLY.replace('\n', '\\n'))
        type_keys(app, '#composer', 'Dove trovo la guida?')
        type_keys(app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: idle(app) and 'Paragrafo 299' in (app.execute(
            f"return document.querySelector('{ANSWER}')?.textContent ?? ''")), timeout=120))

        every = {'links': PARAGRAPHS, 'labels': 0}
        shown = {'streamed': self.links(app)}
        for reopening in ('reopened once', 'reopened again'):
            open_again(app, 'Dove trovo la guida?')
            self.assertTrue(wait_for(lambda: app.execute(f"return !!document.querySelector('{ANSWER}')")))
            shown[reopening] = self.links(app)
        self.assertEqual(shown, {'streamed': every, 'reopened once': every, 'reopened again': every})
        self.assertEqual(page_log(app), [])


if __name__ == '__main__':
    unittest.main()
