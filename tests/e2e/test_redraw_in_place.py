"""The conversation shown at start-up is drawn again once its folder source
is indexed again, so its citations become links. The reader who has
scrolled up meanwhile keeps their place, and no answer's text goes blank
while the conversation is drawn again."""
import os
import unittest

from chat_helpers import ENTER, FakeModelServer, click, port_in_use, type_keys, wait_for
from test_folder_sources import QUESTION, FolderWindow

# An answer long enough that three of them make the column scroll, in several
# sections each converted on its own, citing the folder's document.
ANSWER = '\n\n'.join(
    [f'## Punto {n}\n\nIl canone è di **novecento euro** annui, come stabilisce l\'articolo {n} del contratto.\n\n'
     f'- versato in rate *mensili*\n- con ricevuta scritta\n- entro il giorno {n}'
     for n in range(1, 9)] + ['Fonte: [Contratto.docx].'])

# From now on the page records, at every change of the column and every
# frame, whether an answer shows no text, and the column's scroll position.
MONITOR = """
  const column = document.getElementById('conversation');
  const scroller = document.getElementById('chatScroll');
  window.__redraw = { blank: 0, tops: [] };
  const look = () => {
    const answers = column.querySelectorAll('.bubble:not(.user) > .text-content');
    if ([...answers].some((answer) => answer.textContent.trim() === '')) window.__redraw.blank += 1;
  };
  new MutationObserver(look).observe(column, { childList: true, subtree: true, characterData: true });
  const frame = () => {
    look();
    window.__redraw.tops.push(scroller.scrollTop);
    if (window.__redraw.linkedAt === undefined && column.querySelector('button.citation')) {
      window.__redraw.linkedAt = window.__redraw.tops.length - 1;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
"""

# How many answers show their citations as links.
# The column's height, when it is taller than three screens and scrolled
# to its end (the start-up's own scroll has ended), else null.
AT_END = """const s = document.getElementById('chatScroll');
  return s.scrollHeight > 3 * s.clientHeight && s.scrollHeight - s.clientHeight - s.scrollTop < 2 ? s.scrollHeight : null"""

LINKED = "return document.querySelectorAll('#conversation .bubble:has(button.citation)').length"


class RedrawInPlaceWindowTest(FolderWindow):
    """A folder of many files (32 MB), so that indexing it again at start-up
    takes the reader the time to scroll, with the fake llama-server on 8080."""

    def setUp(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        super().setUp()
        self.server = FakeModelServer(load_ms=0, reply=ANSWER.replace('\n', '\\n'))
        self.addCleanup(self.server.stop)

    def make_folder(self):
        folder = super().make_folder()
        filler = os.path.join(folder, 'archivio')
        os.makedirs(filler)
        paragraph = 'Verbale di riunione sulla gestione ordinaria degli spazi comuni e delle spese condivise. '
        for n in range(600):
            with open(os.path.join(filler, f'verbale-{n:03}.md'), 'w') as out:
                out.write(f'# Verbale {n}\n\n' + paragraph * 600)
        return folder

    def test_the_reader_keeps_their_place_and_every_answer_its_text(self):
        self.start()
        self.add_source_through_the_dialog()
        self.assertTrue(wait_for(lambda: self.sidebar() == [['Cartella', 'Pronto · 603 file']], timeout=300),
                        self.sidebar())
        self.assertTrue(wait_for(lambda: self.text('runtimeStatus') == 'PRONTO'), self.text('runtimeStatus'))
        click(self.app, '#newChat')
        for asked in range(1, 4):
            type_keys(self.app, '#composer', QUESTION)
            type_keys(self.app, '#composer', ENTER)
            self.assertTrue(wait_for(lambda: self.app.execute(LINKED) == asked and self.app.execute(
                "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'),
                self.app.execute("return document.getElementById('conversation').innerHTML")[-3000:])
        self.assertEqual(self.app.close(), 0)

        # Started again: the conversation is drawn before its source is
        # indexed, its citations without their links.
        self.start()
        self.assertTrue(wait_for(lambda: self.app.execute(AT_END)))
        # In one go, so that the drawing cannot come in between: the links
        # are not there yet, the reader scrolls up, the monitor starts.
        place = self.app.execute(f'''
          if ({LINKED[len('return '):]} > 0) return null;
          const reader = document.getElementById('chatScroll');
          // At once: the column scrolls smoothly otherwise.
          reader.scrollTo({{ top: Math.floor((reader.scrollHeight - reader.clientHeight) / 2), behavior: 'instant' }});
          {MONITOR}
          return reader.scrollTop;
        ''')
        if place is None:
            # A fast machine: nothing was left to see.
            self.skipTest('the source was indexed again before the reader could scroll')
        self.assertGreater(place, 200)
        self.assertTrue(wait_for(lambda: self.app.execute(LINKED) == 3, timeout=300))
        # A few frames after the drawing, when its scroll to the end and the
        # return to the reader's place have both run.
        drawn = len(self.app.execute('return window.__redraw.tops'))
        self.assertTrue(wait_for(lambda: len(self.app.execute('return window.__redraw.tops')) > drawn + 10))
        seen = self.app.execute('return window.__redraw')
        first_move = next((n for n in range(1, len(seen['tops'])) if seen['tops'][n] != seen['tops'][n - 1]), None)
        moves = [top for n, top in enumerate(seen['tops']) if n == 0 or top != seen['tops'][n - 1]]
        print(f'\nscroll place {place}; after the drawing {seen["tops"][-1]} (moves {moves[:12]}, first at frame {first_move}, links at frame {seen.get("linkedAt")});'
              f' blank answers seen {seen["blank"]}')
        self.assertEqual(seen['blank'], 0)
        self.assertEqual(set(seen['tops']), {place})


if __name__ == '__main__':
    unittest.main()
