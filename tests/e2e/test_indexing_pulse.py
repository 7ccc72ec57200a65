"""The status dot of a source that is indexing, in the real window: it pulses
on a layer of its own, and not at all when the desktop asks for reduced
motion (GTK's "enable animations" setting off)."""
import json
import os
import shutil
import tempfile
import unittest

from chat_helpers import wait_for, wait_interactive
from webdriver import AppSession

# A source left "indexing" when the page closed. Being inactive, start-up
# does not index it again, so its dot stays in that state.
SOURCE = {
    'id': 'k-1700000000000-abcdef',
    'name': 'Archivio',
    'path': '/nessuna/cartella',
    'scope': 'recursive',
    'status': 'indexing',
    'files': 0,
    'active': False,
    'updatedAt': 1700000000000,
    'lastIndexedAt': None,
    'errorCode': None,
    'sourceToken': '@Archivio',
}

DOT = """
const dot = document.querySelector('#orlumeList .orlume-status.indexing');
if (!dot) return null;
const style = getComputedStyle(dot);
return {
  reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
  animation: style.animationName,
  willChange: style.willChange,
};
"""


class IndexingPulseWindowTest(unittest.TestCase):
    def test_the_indexing_dot_pulses_on_its_own_layer_or_stays_still(self):
        cases = [
            ('animations on', None, {'reduce': False, 'animation': 'pulse', 'willChange': 'opacity'}),
            ('reduced motion', '[Settings]\ngtk-enable-animations=false\n',
             {'reduce': True, 'animation': 'none', 'willChange': 'auto'}),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                home = tempfile.mkdtemp(prefix='vantor-e2e-')
                try:
                    if settings:
                        os.makedirs(os.path.join(home, 'config', 'gtk-3.0'))
                        with open(os.path.join(home, 'config', 'gtk-3.0', 'settings.ini'), 'w') as out:
                            out.write(settings)
                    app = AppSession(home=home)
                    try:
                        self.assertTrue(wait_interactive(app))
                        app.execute("localStorage.setItem('pexa-chat-orlume-v1', arguments[0]); location.reload();",
                                    json.dumps([SOURCE]))
                        self.assertEqual(wait_for(lambda: app.execute(DOT), 60), expected)
                    finally:
                        self.assertEqual(app.close(), 0)
                finally:
                    shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    unittest.main()
