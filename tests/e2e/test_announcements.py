"""What a screen reader is handed in the real window, against the fake
llama-server on 8080: everything the page adds to a live region is recorded
while a long answer streams and the history is searched. The answer is
heard once, when it has ended, its row is marked busy until then, the
history list is not a live region, and the runtime status label says each
change once."""
import os
import tempfile
import time
import unittest

from chat_helpers import (ENTER, FakeModelServer, click, history_titles, idle, port_in_use, ready_app, reload_page,
    type_keys, wait_for, wait_interactive)
from webdriver import AppSession

# Every kind of live region a reader follows; the innermost one around a
# change is the one that announces it.
LIVE = '[aria-live]:not([aria-live="off"]), [role="log"], [role="status"], [role="alert"]'


def long_reply():
    """About 10,000 characters of Markdown: headings, paragraphs, lists and
    tables, sent as the fake server's reply ("\\n" stands for a line break)."""
    blocks, n = [], 0
    while len('\n\n'.join(blocks)) < 10000:
        n += 1
        blocks += [
            f'## Sezione {n}',
            f'Il contratto numero {n} prevede una **penale** pari al {n} per cento del canone annuo, '
            'previa notifica scritta entro trenta giorni dalla scadenza indicata nelle condizioni generali.',
            f'- prima voce della sezione {n}\n- seconda voce con `codice-{n}`\n- terza voce',
            f'| voce | importo |\n|---|---|\n| canone {n} | {n * 100} € |',
        ]
    return '\n\n'.join(blocks).replace('\n', '\\n')


SEED_HISTORY = """
  const now = Date.now();
  const conversations = Array.from({ length: 20 }, (_, n) => {
    const title = (n % 2 ? 'Contratto di fornitura ' : 'Verbale di assemblea ') + n;
    return { id: `chat-${now - n}-seed${n}`, title, preview: title, updatedAt: now - n * 60000,
             messages: [{ role: 'user', text: title, timestamp: now - n * 60000 }] };
  });
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify(conversations));
"""

# From now on each change inside a live region is kept in window.__heard:
# the region (its id), how many nodes it added and the text they carry.
LISTEN = """
  const LIVE = arguments[0];
  window.__listener?.disconnect();
  window.__heard = [];
  window.__listener = new MutationObserver((records) => {
    for (const record of records) {
      const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
      const region = target?.closest(LIVE);
      if (!region) continue;
      const added = record.type === 'characterData' ? [record.target] : [...record.addedNodes];
      if (added.length === 0) continue;
      window.__heard.push({ region: region.id || region.className, nodes: added.length,
                            text: added.map((node) => node.textContent).join('') });
    }
  });
  window.__listener.observe(document.body, { childList: true, characterData: true, subtree: true });
"""

# Where the page's live regions are, and whether the last row is busy.
ATTRIBUTES = """
  const LIVE = arguments[0];
  const rows = document.querySelectorAll('#conversation > .message');
  return {
    historyListLive: document.getElementById('historyList').closest(LIVE) !== null,
    statusRegion: document.getElementById('runtimeStatus').closest(LIVE)?.id ?? null,
    lastRowBusy: rows[rows.length - 1]?.getAttribute('aria-busy') ?? null,
    busy: document.querySelectorAll('#conversation [aria-busy="true"]').length,
  };
"""


def status(app):
    return app.execute("return document.getElementById('runtimeStatus').textContent")


def heard(app):
    return app.execute('return window.__heard')


class AnnouncementTest(unittest.TestCase):
    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')

    def assert_said_once_per_change(self, said, before):
        """Each text the status region received is a change from the one before."""
        self.assertTrue(said, 'the status region received nothing')
        self.assertEqual([r['nodes'] for r in said], [1] * len(said), said)
        texts = [before] + [r['text'] for r in said]
        self.assertEqual([(a, b) for a, b in zip(texts, texts[1:]) if a == b], [], texts)

    def test_a_long_answer_is_heard_once_and_the_status_at_each_change(self):
        # The server holds each answer after its first piece until this file
        # exists, so the streaming row is seen however slow the machine is.
        release = os.path.join(tempfile.mkdtemp(prefix='vantor-hold-'), 'release')
        server = FakeModelServer(load_ms=0, token_ms=3, reply=long_reply(), hold_after_first=release)
        self.addCleanup(server.stop)
        app = AppSession()
        self.addCleanup(app.cleanup)
        self.addCleanup(app.close)
        self.assertTrue(wait_for(lambda: status(app) == 'PRONTO'))
        self.assertTrue(wait_interactive(app))
        self.assertTrue(reload_page(app, SEED_HISTORY))
        self.assertTrue(wait_for(lambda: len(history_titles(app)) == 20 and status(app) == 'PRONTO'))
        click(app, '#newChat')

        attributes = app.execute(ATTRIBUTES, LIVE)
        self.assertFalse(attributes['historyListLive'])
        self.assertEqual(attributes['statusRegion'], 'runtimeStatus')

        before = status(app)
        app.execute(LISTEN, LIVE)
        type_keys(app, '#composer', 'Riassumi i contratti.')
        type_keys(app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: app.execute(ATTRIBUTES, LIVE)['lastRowBusy'] == 'true'),
                        app.execute(ATTRIBUTES, LIVE))

        # The rest of the answer streams while the history is searched, one
        # key at a time: each key rebuilds the list.
        open(release, 'w').close()
        type_keys(app, '#historySearch', 'fornitura')
        self.assertTrue(wait_for(lambda: idle(app), timeout=240))
        self.assertEqual(len(history_titles(app)), 10)
        self.assertEqual(app.execute(ATTRIBUTES, LIVE)['busy'], 0)

        shown = app.execute("""
          const rows = document.querySelectorAll('#conversation > .message');
          return rows[rows.length - 1].querySelector('.bubble:not(.user) .text-content').textContent.trim();
        """)
        self.assertGreater(len(shown), 8000)
        records = heard(app)
        answer = [r for r in records if r['region'] != 'runtimeStatus']
        received = ''.join(r['text'] for r in answer)
        # The whole answer, once; a few words around it may say what it is.
        self.assertEqual(received.count(shown), 1, f'{len(answer)} additions of {len(received)} characters')
        self.assertLess(len(received), len(shown) + 200, f'{len(answer)} additions of {len(received)} characters')
        said = [r for r in records if r['region'] == 'runtimeStatus']
        self.assert_said_once_per_change(said, before)
        self.assertIn('GENERAZIONE', [r['text'] for r in said])
        self.assertEqual(said[-1]['text'], 'PRONTO')

        # The model server goes away: the next question fails and the label
        # turns to OFFLINE, each change said once.
        server.stop()
        before = status(app)
        app.execute(LISTEN, LIVE)
        type_keys(app, '#composer', 'Ci sei ancora?')
        type_keys(app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: status(app) == 'OFFLINE'), status(app))
        self.assertTrue(wait_for(lambda: idle(app), timeout=60))
        said = [r for r in heard(app) if r['region'] == 'runtimeStatus']
        self.assert_said_once_per_change(said, before)
        self.assertEqual(said[-1]['text'], 'OFFLINE')

    def test_an_answer_still_drawing_when_the_next_begins_is_heard_too_in_order(self):
        # The first answer's last section takes the whole conversion
        # deadline; the next question goes 0.3 s after the page is idle.
        first = 'Prima risposta.\n\n' + 'parola' + ' ' * 19900
        app = ready_app(self, reply=[first.replace('\n', '\\n'), 'Seconda risposta, **breve**.'])
        app.execute(LISTEN, LIVE)
        for question in ('Prima domanda', 'Seconda domanda'):
            type_keys(app, '#composer', question)
            type_keys(app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: not idle(app), timeout=30, interval=0.01) or idle(app))
            self.assertTrue(wait_for(lambda: idle(app), timeout=60))
            time.sleep(0.3)

        def answers():
            return [r['text'] for r in heard(app) if r['region'] == 'answerAnnouncer']
        self.assertTrue(wait_for(lambda: len(answers()) >= 2, timeout=30), answers())
        time.sleep(1)
        said = answers()
        self.assertEqual(len(said), 2, said)
        self.assertTrue(said[0].startswith('Prima risposta.') and 'parola' in said[0], said[0][:60])
        self.assertEqual(said[1], 'Seconda risposta, breve.')


if __name__ == '__main__':
    unittest.main()
