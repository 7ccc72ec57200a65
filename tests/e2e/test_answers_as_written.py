"""An ordinary answer in the real window, against the fake llama-server on
8080: streamed in small pieces it is shown as the Markdown it is (tables, code
samples, long lists, paragraphs between blank lines of spaces, CR LF line
ends), and once it has ended it is the very same tree of elements and text
that the conversation shows when it is opened again after a restart."""
import unittest

from chat_helpers import (ENTER, FakeModelServer, answer_complete, answer_drawn, page_log, port_in_use, stored_conversations,
                          type_keys, wait_for, wait_interactive)
from webdriver import AppSession

ANSWER = '#conversation .bubble:not(.user) .text-content'

TABLE = '| Rata | Mese | Importo |\n|---|---|---|\n' + '\n'.join(
    f'| **Rata {n}** | *mese anno* | 905,00 € |' for n in range(1, 46))
HTML_SAMPLE = '```html\n' + '\n'.join(
    f'<li><a href="/pagina_{n}">Voce <b>{n}</b></a></li>' for n in range(40)) + '\n```'
CODE_WITH_BLANKS = '```js\n' + '\n'.join(
    f'const valore_{n} = calcola(**argomenti**, _opzioni_) * {n};' + ('\n' if n % 3 == 2 else '')
    for n in range(90)) + '\n```'
LOOSE_LIST = '\n\n'.join(f'- voce {n} con **nota**' for n in range(1, 181))
PARAGRAPHS = '\n \n'.join(f'Paragrafo {n} con *corsivo* e testo ordinario.' for n in range(70))
UNCLOSED_HTML = 'Consulta il <a href="https://example.com/sito">sito… <i>manuale\n\nDopo il **collegamento**.'
REFERENCE = 'Vedi [il contratto][c].\n\n- [c]: https://example.com/c\n- altra voce'
CR_LF = '**Inizio**\r\n\r\n- uno\r\n- due\r\n\r\nfine.'

# Ordinary Markdown that was once shown as escaped text: a table and code
# samples full of markup characters, paragraphs between blank lines of spaces,
# CR LF line ends.
ORDINARY = '\n\n'.join([TABLE, HTML_SAMPLE, PARAGRAPHS, CR_LF])
# Answers whose live row once ended differently from the same answer opened
# again: a fenced block longer than one rendering with blank lines in it, a
# long loose list, HTML opened mid-line and never closed, a reference
# defined inside a list item.
SPANNING = '\n\n'.join([CODE_WITH_BLANKS, LOOSE_LIST, UNCLOSED_HTML, REFERENCE])

SHAPE = """
  const root = document.querySelector(arguments[0]);
  const wrappers = [...root.querySelectorAll('.table-wrapper')];
  return {
    tables: root.querySelectorAll('table').length,
    boldCells: root.querySelectorAll('td strong').length,
    samples: [...root.querySelectorAll('pre code')].map((code) => code.textContent.split('\\n').filter(Boolean).length),
    items: root.querySelectorAll('li').length,
    italicParagraphs: root.querySelectorAll('p > em').length,
    paragraphsInLinks: root.querySelectorAll('a p, i p').length,
    reference: root.querySelector('a[href="https://example.com/c"]')?.textContent ?? null,
    rawMarks: [...root.childNodes].filter((node) => node.nodeName !== 'PRE')
      .some((node) => /```|\\*\\*|\\r/.test(node.textContent)),
    overflowing: wrappers.filter((w) => w.scrollWidth > w.clientWidth).length,
  };
"""

ORDINARY_SHAPE = {'tables': 1, 'boldCells': 45, 'samples': [40], 'items': 2, 'italicParagraphs': 70,
                  'paragraphsInLinks': 0, 'reference': None, 'rawMarks': False, 'overflowing': 0}
SPANNING_SHAPE = {'tables': 0, 'boldCells': 0, 'samples': [90], 'items': 180 + 2, 'italicParagraphs': 0,
                  'paragraphsInLinks': 0, 'reference': 'il contratto', 'rawMarks': False, 'overflowing': 0}


class AnswersAsWrittenTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def open_app(self, home=None):
        app = AppSession(home=home)
        self.assertTrue(wait_interactive(app))
        return app

    def stream_and_reopen(self, reply):
        """Streams `reply` as the answer to one question, then restarts the app
        on the same data; answers the answer's HTML and shape in the live row
        and once opened again."""
        server = FakeModelServer(load_ms=0, reply=reply.replace('\r', '\\r').replace('\n', '\\n'))
        self.addCleanup(server.stop)
        app = self.open_app()
        home = app.home
        try:
            type_keys(app, '#composer', 'Mostrami la risposta')
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: answer_complete(app)))
            # The request is over once the composer's frame is no longer busy.
            self.assertTrue(wait_for(lambda: app.execute(
                "return !document.getElementById('composerBox').classList.contains('request-active')")))
            stored = [m for m in stored_conversations(app)[0]['messages'] if m['role'] == 'assistant'][0]['text']
            self.assertEqual(stored, reply)
            self.assertTrue(answer_drawn(app, ANSWER))
            live = (app.execute(f"return document.querySelector('{ANSWER}').innerHTML"), app.execute(SHAPE, ANSWER))
            self.assertEqual(page_log(app), [])
            self.assertEqual(app.close(), 0)

            again = self.open_app(home)
            try:
                self.assertTrue(wait_for(lambda: again.execute(f"return !!document.querySelector('{ANSWER}')")))
                self.assertTrue(answer_drawn(again, ANSWER))
                reopened = (again.execute(f"return document.querySelector('{ANSWER}').innerHTML"),
                            again.execute(SHAPE, ANSWER))
            finally:
                again.close()
        finally:
            app.owns_home = True
            app.cleanup()
        return live, reopened

    def test_ordinary_markdown_is_shown_formatted(self):
        (live_html, live_shape), (reopened_html, reopened_shape) = self.stream_and_reopen(ORDINARY)
        self.assertEqual(live_shape, ORDINARY_SHAPE)
        self.assertEqual(reopened_shape, ORDINARY_SHAPE)
        self.assertEqual(reopened_html, live_html)

    def test_the_answer_watched_is_the_answer_reopened(self):
        (live_html, live_shape), (reopened_html, reopened_shape) = self.stream_and_reopen(SPANNING)
        self.assertEqual(reopened_html, live_html)
        self.assertEqual(live_shape, SPANNING_SHAPE)


if __name__ == '__main__':
    unittest.main()
