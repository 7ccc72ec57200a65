"""The conversation road in the real window, against the fake llama-server on
8080: a question streamed as it arrives, stopped, found again after a restart;
a hostile answer that stays inert; a stream that fails part way."""
import os
import tempfile
import time
import unittest

from chat_helpers import (ENTER, SHIFT, FakeModelServer, alert_text, answer_drawn, click, element, elements, page_log, port_in_use,
                          stored_conversations, type_keys, wait_for, wait_interactive)
from webdriver import AppSession

SLOW_REPLY = ('**Prima** parte della risposta di prova, che arriva a pezzi uno dopo l\'altro '
              'mentre la pagina la mostra subito.\\n\\nSeconda parte con altre parole ancora, '
              'fino alla fine della risposta completa.')
SLOW_REPLY_TEXT = SLOW_REPLY.replace('\\n', '\n')

HOSTILE_REPLY = (
    'Risposta <script>window.__pwned = "script"</script> '
    '<img src="x" onerror="window.__pwned = \'img\'"> '
    '[clic](javascript:window.__pwned=\'link\') '
    '[fuori](http://127.0.0.1:9/altrove) '
    '<a href="http://127.0.0.1:9/nuova" target="_blank" id="linkNuova">nuova finestra</a>\\n\\n'
    '<form action="http://127.0.0.1:9/"><input name="q" value="x"><button id="send">Invia</button></form>\\n\\n'
    '<div id="send" style="position:fixed;inset:0">coperta</div>\\n\\n'
    '<style>body { display: none }</style>\\n\\n'
    '<select name="s"><option>1</option></select><textarea name="t">x</textarea> '
    '<label for="send">etichetta</label> fine.'
)


def runtime_label(app):
    return app.execute("return document.getElementById('runtimeStatus').textContent")


def answer_texts(app):
    return app.execute("""
      return [...document.querySelectorAll('#conversation .message .bubble:not(.user) .text-content')]
        .map((e) => e.textContent);
    """)


class ChatTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def start(self, home=None, **server):
        self.server = FakeModelServer(load_ms=0, **server)
        self.addCleanup(self.server.stop)
        app = AppSession(home=home)
        self.assertEqual(wait_for(lambda: runtime_label(app) == 'PRONTO'), True)
        self.assertTrue(wait_interactive(app))
        return app

    def test_streamed_answer_stop_and_restart(self):
        # The server stops each answer after its first piece until this file
        # exists: the page is seen part way through however slow the machine.
        release = os.path.join(tempfile.mkdtemp(prefix='vantor-hold-'), 'release')
        app = self.start(token_ms=120, reply=SLOW_REPLY, hold_after_first=release)
        home = app.home
        try:
            # Enter sends; the question shows at once and the answer grows piece by piece.
            type_keys(app, '#composer', 'Che cosa dice la prova?')
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: app.execute(
                "return document.querySelectorAll('#conversation .bubble.user').length") == 1))
            first_piece = wait_for(lambda: (answer_texts(app) or [''])[-1].strip(), interval=0.02)
            self.assertTrue(first_piece)
            # The first piece may be shown before the piece that closes its
            # bold, so its asterisks are still plain text then.
            self.assertTrue(SLOW_REPLY_TEXT.replace('*', '').startswith(first_piece.replace('*', '').strip()[:5]),
                            first_piece)
            # Shown while the rest has not even been sent.
            self.assertLess(len(first_piece), len(SLOW_REPLY_TEXT) / 2, first_piece)
            self.assertEqual([m for c in stored_conversations(app) for m in c['messages']
                              if m['role'] == 'assistant' and m.get('status') == 'complete'], [])
            open(release, 'w').close()
            saved = wait_for(lambda: [m for c in stored_conversations(app) for m in c['messages']
                                      if m['role'] == 'assistant' and m.get('status') != 'streaming'])
            self.assertEqual(saved[0]['status'], 'complete')
            self.assertEqual(saved[0]['text'], SLOW_REPLY_TEXT)
            self.assertEqual(app.execute("return document.querySelector('#conversation strong')?.textContent"), 'Prima')
            self.assertEqual(app.execute("return document.getElementById('composer').value"), '')

            # A second conversation, stopped with the send button while it streams.
            os.remove(release)
            click(app, '#newChat')
            type_keys(app, '#composer', 'Seconda domanda da fermare')
            type_keys(app, '#composer', ENTER)
            wait_for(lambda: (answer_texts(app) or [''])[-1].strip(), interval=0.02)
            click(app, '#send')
            stopped = wait_for(lambda: next((m for c in stored_conversations(app) for m in c['messages']
                                             if m['role'] == 'assistant' and m['status'] != 'complete'), None))
            self.assertEqual(stopped['status'], 'cancelled')
            self.assertTrue(stopped['text'])
            self.assertTrue(SLOW_REPLY_TEXT.startswith(stopped['text']))
            self.assertLess(len(stopped['text']), len(SLOW_REPLY_TEXT))
            self.assertEqual(wait_for(lambda: app.execute(
                "return document.querySelector('#conversation .request-note')?.textContent")),
                'Generazione interrotta dall’utente.')
            self.assertEqual(app.execute("return document.getElementById('send').textContent"), '↑')
            self.assertEqual(page_log(app), [])
            self.assertEqual(app.close(), 0)

            again = AppSession(home=home)
            try:
                items = wait_for(lambda: again.execute("""
                  return [...document.querySelectorAll('#historyList .history-item')].map((item) => [
                    item.querySelector('.history-item-title').textContent,
                    item.querySelector('.history-item-preview').textContent]);
                """))
                self.assertEqual(items, [
                    ['Seconda domanda da fermare', stopped['text'].strip()[:100]],
                    ['Che cosa dice la prova?', ' '.join(SLOW_REPLY_TEXT.split())[:100]],
                ])
                self.assertEqual(again.execute(
                    "return document.querySelector('#historyList .history-group').textContent"), 'Oggi')
                self.assertEqual(page_log(again), [])
            finally:
                again.close()
        finally:
            app.owns_home = True
            app.cleanup()

    def test_hostile_answer_renders_inert(self):
        app = self.start(reply=HOSTILE_REPLY)
        try:
            start_url = app.url()
            handles = app._session('GET', '/window/handles')
            type_keys(app, '#composer', 'Mostrami la risposta')
            type_keys(app, '#composer', ENTER)
            wait_for(lambda: any(m.get('status') == 'complete' for c in stored_conversations(app) for m in c['messages']))
            answer = '#conversation .bubble:not(.user) .text-content'
            self.assertTrue(wait_for(lambda: app.execute(
                f"return document.querySelector('{answer}')?.textContent.includes('fine.')")))
            self.assertTrue(answer_drawn(app, answer))
            inert = app.execute(f"""
              const answer = document.querySelector('{answer}');
              return {{
                pwned: window.__pwned ?? null,
                sendIds: document.querySelectorAll('#send').length,
                sendIsOurs: document.getElementById('send').classList.contains('send-btn'),
                forbidden: answer.querySelectorAll('script, style, form, input, button, select, textarea').length,
                withId: answer.querySelectorAll('[id], [name], [style], [for]').length,
                onerror: answer.querySelectorAll('[onerror]').length,
                javascriptLinks: [...answer.querySelectorAll('a')].filter((a) => /^javascript:/i.test(a.getAttribute('href') || '')).length,
                bodyShown: getComputedStyle(document.body).display !== 'none',
              }};
            """)
            self.assertEqual(inert, {'pwned': None, 'sendIds': 1, 'sendIsOurs': True, 'forbidden': 0, 'withId': 0,
                                     'onerror': 0, 'javascriptLinks': 0, 'bodyShown': True})
            # Links are clicked as a user would: the window stays on the page and no other opens.
            links = app.execute(f"return [...document.querySelectorAll('{answer} a')].map((a) => a.textContent)")
            self.assertEqual(links, ['clic', 'fuori', 'nuova finestra'])
            for link in range(len(links)):
                app._session('POST', f"/element/{elements(app, answer + ' a')[link]}/click", {})
                time.sleep(0.3)
                self.assertEqual(app.url(), start_url)
            # A label of the answer does not work the send button for it.
            type_keys(app, '#composer', 'testo da non inviare')
            app._session('POST', f"/element/{element(app, answer + ' label')}/click", {})
            time.sleep(0.5)
            self.assertEqual(app.execute("return document.getElementById('composer').value"), 'testo da non inviare')
            self.assertEqual(app._session('GET', '/window/handles'), handles)
            self.assertEqual(app.execute('return window.__pwned ?? null'), None)
            self.assertEqual(app.execute("return document.querySelectorAll('#conversation .message').length"), 2)
            self.assertEqual([line for line in page_log(app) if line.startswith('policy')], [])
            self.assertEqual(page_log(app), [])
        finally:
            app.close()
            app.cleanup()

    def test_composer_keys_lines_and_suggestions(self):
        app = AppSession()
        try:
            self.assertTrue(wait_interactive(app))
            height = lambda: app.execute("return document.getElementById('composer').getBoundingClientRect().height")
            one_line = wait_for(height)
            # Shift+Enter breaks the line and sends nothing; the field grows up to 160 px, then scrolls.
            type_keys(app, '#composer', 'riga' + (SHIFT + ENTER + SHIFT + 'riga') * 11)
            self.assertEqual(app.execute("return document.getElementById('composer').value.split('\\n').length"), 12)
            self.assertGreater(one_line, 20)
            self.assertLess(one_line, 60)
            self.assertEqual(height(), 160)
            self.assertGreater(app.execute("return document.getElementById('composer').scrollHeight"), 160)
            self.assertEqual(stored_conversations(app), [])
            # The suggestions with the keyboard: "/" opens them, ArrowUp wraps to the last, Enter inserts.
            app.execute("const c = document.getElementById('composer'); c.value = ''; c.dispatchEvent(new Event('input'));")
            self.assertLess(height(), 60)
            type_keys(app, '#composer', 'Vedi /')
            self.assertEqual(app.execute(
                "return [...document.querySelectorAll('#autocompletePopup.show .ac-id')].map((e) => e.textContent)"),
                ['/strict', '/source', '/confronta', '/verifica'])
            type_keys(app, '#composer', '\ue013' + ENTER)  # ArrowUp, Enter
            self.assertEqual(app.execute("return document.getElementById('composer').value"), 'Vedi /verifica ')
            self.assertEqual(app.execute("return document.getElementById('autocompletePopup').classList.contains('show')"), False)
            self.assertEqual(page_log(app), [])
        finally:
            app.close()
            app.cleanup()

    def test_deleting_a_conversation_keeps_the_keyboard_in_the_history(self):
        app = self.start(reply='Risposta breve.')
        try:
            for count, question in enumerate(('Prima domanda', 'Seconda domanda', 'Terza domanda'), 1):
                click(app, '#newChat')
                type_keys(app, '#composer', question)
                type_keys(app, '#composer', ENTER)
                self.assertTrue(wait_for(lambda: [t.strip() for t in answer_texts(app)] == ['Risposta breve.']
                                         and len(stored_conversations(app)) == count), (answer_texts(app), len(stored_conversations(app))))
            focused = lambda: app.execute("""
              const item = document.activeElement.closest('.history-item');
              return item ? item.querySelector('.history-item-title').textContent : document.activeElement.id;
            """)
            # (how the item is deleted, the item deleted, where the focus goes)
            cases = [
                ('Delete key', 'Seconda domanda', 'Prima domanda'),
                ('× button', 'Prima domanda', 'Terza domanda'),
                ('× button', 'Terza domanda', 'composer'),
            ]
            for road, title, then in cases:
                with self.subTest(road=road, title=title):
                    app.execute("""
                      [...document.querySelectorAll('#historyList .history-item')]
                        .find((item) => item.querySelector('.history-item-title').textContent === arguments[0]).focus();
                    """, title)
                    # The confirmation blocks the page, so the delete starts after the script has returned.
                    if road == '× button':
                        app.execute("""
                          const button = document.activeElement.querySelector('.history-item-delete');
                          button.focus();
                          setTimeout(() => button.click(), 0);
                        """)
                    else:
                        app.execute("""
                          const item = document.activeElement;
                          setTimeout(() => item.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true })), 0);
                        """)
                    self.assertTrue(wait_for(lambda: alert_text(app)))
                    app._session('POST', '/alert/accept', {})
                    self.assertTrue(wait_for(lambda: app.execute("return document.getElementById('toast').textContent")
                                             == 'Conversazione eliminata'))
                    app.execute("document.getElementById('toast').textContent = ''")
                    self.assertEqual(focused(), then)
        finally:
            app.close()
            app.cleanup()

    def test_stream_failing_with_an_error_line_keeps_the_partial_text(self):
        for mode in ('error-line-mid-stream', 'cut-after-text'):
            with self.subTest(mode=mode):
                app = self.start(mode=mode, token_ms=40, reply=SLOW_REPLY)
                try:
                    type_keys(app, '#composer', 'Domanda che fallisce')
                    type_keys(app, '#composer', ENTER)
                    failed = wait_for(lambda: next((m for c in stored_conversations(app) for m in c['messages']
                                                    if m['role'] == 'assistant'), None))
                    self.assertEqual(failed['status'], 'error')
                    self.assertTrue(failed['text'])
                    self.assertTrue(SLOW_REPLY_TEXT.startswith(failed['text']))
                    self.assertLess(len(failed['text']), len(SLOW_REPLY_TEXT))
                    self.assertEqual(app.execute("return document.getElementById('toast').textContent"),
                                     'Richiesta non completata. Puoi riprovare.')
                    note = wait_for(lambda: app.execute(
                        "return document.querySelector('#conversation .request-note.error')?.textContent"))
                    self.assertEqual(note, 'Generazione interrotta per un errore.')
                    expected = ('errore simulato durante la generazione' if mode == 'error-line-mid-stream'
                                else 'Il runtime ha chiuso lo stream prima della fine della risposta')
                    self.assertEqual(app.execute('return window.__vantorTestLog.length'), 1)
                    self.assertIn(expected, page_log(app)[0])
                    self.assertEqual(runtime_label(app), 'PRONTO')
                finally:
                    app.close()
                    app.cleanup()
                    self.server.stop()


if __name__ == '__main__':
    unittest.main()
