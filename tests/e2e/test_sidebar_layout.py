"""The sidebar laid out in the real window at the sizes a user meets, with
ten conversations and one folder source (and with none): no visible text or
control lies over another, nothing is cut off by the sidebar's edge, the
source row and its buttons can be reached, the history takes the space that
is left and scrolls, and the main buttons keep their labels whole on one
line."""
import os
import tempfile
import unittest

from chat_helpers import reload_page, wait_for, wait_interactive
from webdriver import AppSession

SIZES = [(1440, 900), (1000, 800), (900, 700)]
# Widths at which every main button must show its whole label on one line.
LABEL_WIDTHS = (1000, 1440)
LABELLED = ['newChat', 'addOrlumeBtn', 'activeSpaceBtn', 'exportAll', 'importBtn', 'settingsBtn', 'clearAll',
            'exportChat', 'strictBtn', 'sourceBtn', 'inspectorToggle', 'systemMeta']

SEED_CONVERSATIONS = """
  const day = 86400000, now = Date.now();
  const titles = ['Penale di recesso', 'Rinnovo della polizza', 'Canone di locazione', 'Verbale di assemblea',
                  'Scadenze fiscali', 'Manutenzione ordinaria', 'Contratto di fornitura', 'Preventivo lavori',
                  'Ferie del personale', 'Inventario magazzino'];
  const conversations = titles.map((title, n) => {
    const at = now - n * 3 * day;
    const question = `Che cosa dicono i documenti su ${title.toLowerCase()}?`;
    return { id: `chat-${at}-abc${n}`, title, preview: question, updatedAt: at,
             messages: [{ role: 'user', text: question, timestamp: at }] };
  });
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify(conversations));
"""

# Every visible text fragment and control of the sidebar, each with its box
# clipped by the scroll areas and cut-off boxes around it, and what the
# layout gets wrong: pairs that overlap, parts cut off by the sidebar's edge.
GEOMETRY = """
  const sidebar = document.getElementById('chatSidebar');
  const side = sidebar.getBoundingClientRect();
  const name = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + String(el.className).trim().replace(/\\s+/g, '.');
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden' || parseFloat(style.opacity) === 0) return false;
      if (e === sidebar) return true;
    }
    return true;
  };
  // The part of `r` that the boxes from `from` up to the sidebar (excluded) let through.
  const clip = (from, r) => {
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let e = from; e && e !== sidebar; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const outer = e.getBoundingClientRect();
      const left = outer.left + e.clientLeft, top = outer.top + e.clientTop;
      box = { left: Math.max(box.left, left), top: Math.max(box.top, top),
              right: Math.min(box.right, left + e.clientWidth), bottom: Math.min(box.bottom, top + e.clientHeight) };
    }
    return box;
  };
  const seen = (box) => box.right - box.left > 0.5 && box.bottom - box.top > 0.5;
  const items = [];
  const walker = document.createTreeWalker(sidebar, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const owner = node.parentElement;
    if (!node.textContent.trim() || !shown(owner)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      const box = clip(owner, r);
      if (seen(box)) items.push({ owner, label: `"${node.textContent.trim().slice(0, 40)}"`, box });
    }
  }
  for (const el of sidebar.querySelectorAll('button, input, select, textarea, [role="button"], [tabindex]')) {
    if (!shown(el)) continue;
    const box = clip(el.parentElement, el.getBoundingClientRect());
    if (seen(box)) items.push({ owner: el, label: name(el), box });
  }
  const overlaps = [];
  for (let i = 0; i < items.length; i += 1) {
    for (let j = i + 1; j < items.length; j += 1) {
      const a = items[i], b = items[j];
      if (a.owner.contains(b.owner) || b.owner.contains(a.owner)) continue;
      const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
      const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
      if (w > 1 && h > 1) overlaps.push(`${a.label} over ${b.label}`);
    }
  }
  const cut = items.filter(({ box }) => box.left < side.left - 1 || box.right > side.right + 1
                                     || box.top < side.top - 1 || box.bottom > side.bottom + 1)
                   .map(({ label }) => label);

  // The first source row: whole inside its list, each of its buttons the
  // element found at its own centre.
  let row = null;
  const first = sidebar.querySelector('#orlumeList .orlume-item');
  if (first) {
    const r = first.getBoundingClientRect();
    const box = clip(first.parentElement, r);
    const whole = Math.abs(box.top - r.top) < 1 && Math.abs(box.bottom - r.bottom) < 1 && box.bottom <= side.bottom;
    const reachable = [...first.querySelectorAll('.orlume-action')].map((button) => {
      const b = button.getBoundingClientRect();
      const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
      return !!hit && button.contains(hit);
    });
    row = { whole, reachable };
  }

  const list = document.getElementById('historyList');
  const footer = sidebar.querySelector('.sidebar-footer');
  const bottomGap = side.bottom - parseFloat(getComputedStyle(sidebar).paddingBottom) - footer.getBoundingClientRect().bottom;
  return { overlaps, cut, row, historyScrolls: list.scrollHeight > list.clientHeight + 1,
           footerAtBottom: Math.abs(bottomGap) <= 1 };
"""

# For each labelled control shown: whether its text is whole (not cut) and on one line.
LABELS = """
  return arguments[0].map((id) => {
    const el = document.getElementById(id);
    if (!el || el.getClientRects().length === 0) return [id, 'not shown'];
    const range = document.createRange();
    range.selectNodeContents(el);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0.5).map((r) => Math.round(r.top)));
    const whole = el.scrollWidth <= el.clientWidth;
    return [id, lines.size === 1 && whole ? 'whole, one line' : `${lines.size} lines, ${whole ? 'whole' : 'cut'}`];
  });
"""

# Until every transition has ended (a focused row's buttons fade in) the
# boxes and opacities are still moving; the indexing pulse never ends.
SETTLED = """
  return document.getElementById('chatSidebar').getAnimations({ subtree: true })
    .every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);
"""


class SidebarLayoutTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix='vantor-e2e-')
        self.folder = os.path.join(self.home, 'Contratti')
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, 'note.txt'), 'w') as out:
            out.write('Promemoria: rinnovare la polizza entro giugno.\n')
        pick_file = os.path.join(self.home, 'pick')
        with open(pick_file, 'w') as out:
            out.write(self.folder)
        self.app = AppSession(home=self.home, extra_env={'VANTOR_TEST_PICK_FILE': pick_file})
        self.addCleanup(self.app.cleanup)
        self.app.owns_home = True
        self.addCleanup(self.app.close)
        self.assertTrue(wait_interactive(self.app))
        self.assertTrue(reload_page(self.app, SEED_CONVERSATIONS))
        self.assertTrue(wait_for(lambda: self.app.execute(
            "return document.querySelectorAll('#historyList .history-item').length") == 10))

    def add_source(self):
        run = self.app.execute
        run("document.getElementById('addOrlumeBtn').click()")
        self.assertTrue(wait_for(lambda: run("return document.getElementById('orlumeModal').open")))
        run("document.getElementById('chooseOrlumeFolder').click()")
        self.assertTrue(wait_for(lambda: run("return document.getElementById('folderPath').value") == self.folder))
        run("document.getElementById('confirmOrlume').click()")
        self.assertTrue(wait_for(lambda: run(
            "return [...document.querySelectorAll('#orlumeList .orlume-meta')].map((m) => m.textContent)")
            == ['Pronto · 1 file']))
        self.assertTrue(wait_for(lambda: not run("return document.getElementById('orlumeModal').open")))
        # The row's buttons show while the row holds the focus.
        run("document.querySelector('#orlumeList .orlume-action').focus()")

    def resize(self, width, height):
        self.app._session('POST', '/window/rect', {'width': width, 'height': height})
        size = lambda: self.app.execute('return [window.innerWidth, window.innerHeight]')
        self.assertEqual(wait_for(lambda: size() == [width, height] and size()) or size(), [width, height])
        self.assertTrue(wait_for(lambda: self.app.execute(SETTLED)))

    def check_sizes(self, with_source):
        for width, height in SIZES:
            with self.subTest(size=f'{width}x{height}', source=with_source):
                self.resize(width, height)
                geometry = self.app.execute(GEOMETRY)
                self.assertEqual(geometry['overlaps'], [])
                self.assertEqual(geometry['cut'], [])
                self.assertTrue(geometry['historyScrolls'])
                self.assertTrue(geometry['footerAtBottom'])
                if with_source:
                    self.assertEqual(geometry['row'], {'whole': True, 'reachable': [True, True, True]})
                else:
                    self.assertIsNone(geometry['row'])
                if width in LABEL_WIDTHS:
                    labels = dict(self.app.execute(LABELS, LABELLED))
                    shown = {k: v for k, v in labels.items() if v != 'not shown'}
                    self.assertEqual(shown, {k: 'whole, one line' for k in shown})
                    # At both widths the inspector button is the only one that may be hidden.
                    self.assertLessEqual(set(labels) - set(shown), {'inspectorToggle'})

    def test_ten_conversations_without_a_source(self):
        self.assertTrue(wait_for(lambda: self.app.execute("return !document.getElementById('orlumeEmpty').hidden")))
        self.check_sizes(with_source=False)

    def test_ten_conversations_and_one_source(self):
        self.add_source()
        self.check_sizes(with_source=True)


if __name__ == '__main__':
    unittest.main()
