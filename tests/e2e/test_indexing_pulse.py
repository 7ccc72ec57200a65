"""The status dot of a source that is indexing, in the real window: it pulses
between opacity 1 and 0.4 every 1.2 s in a few drawn states, and not at all
when the desktop asks for reduced motion (GTK's "enable animations" setting
off)."""
import json
import os
import shutil
import tempfile
import unittest

from chat_helpers import reload_page, wait_for, wait_interactive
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

# The dot's pulse, read through the Web Animations API: the animation is
# paused and set to every 5 ms of one round in turn, and the opacity the
# window would draw there is read back. Sampling a paused animation makes
# the figures independent of how fast a busy machine draws.
DOT = """
const dot = document.querySelector('#orlumeList .orlume-status.indexing');
if (!dot) return null;
const style = getComputedStyle(dot);
const state = {
  reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
  animation: style.animationName,
  running: dot.getAnimations().length,
};
const pulse = dot.getAnimations().find((a) => a.animationName === 'pulse');
if (!pulse) return { ...state, opacity: Number(style.opacity) };
const timing = pulse.effect.getComputedTiming();
state.duration = timing.duration;
state.iterations = String(timing.iterations);
pulse.pause();
state.samples = [];
for (let t = 0; t < timing.duration; t += 5) {
  pulse.currentTime = t;
  state.samples.push(Number(getComputedStyle(dot).opacity));
}
pulse.play();
return state;
"""


def changes_per_round(samples):
    """How many times the drawn opacity changes in one round, counting the
    step from the round's end into the next round's start."""
    return sum(1 for i, value in enumerate(samples) if value != samples[i - 1])


class IndexingPulseWindowTest(unittest.TestCase):
    def dot_state(self, settings):
        home = tempfile.mkdtemp(prefix='vantor-e2e-')
        try:
            if settings:
                os.makedirs(os.path.join(home, 'config', 'gtk-3.0'))
                with open(os.path.join(home, 'config', 'gtk-3.0', 'settings.ini'), 'w') as out:
                    out.write(settings)
            app = AppSession(home=home)
            try:
                self.assertTrue(wait_interactive(app))
                self.assertTrue(reload_page(app, "localStorage.setItem('pexa-chat-orlume-v1', arguments[0]);",
                                            json.dumps([SOURCE])))
                return wait_for(lambda: app.execute(DOT), 60)
            finally:
                self.assertEqual(app.close(), 0)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_the_indexing_dot_pulses_in_two_drawn_states_or_stays_still(self):
        cases = [
            ('animations on', None,
             {'reduce': False, 'animation': 'pulse', 'running': 1, 'duration': 1200, 'iterations': 'Infinity'}),
            ('reduced motion', '[Settings]\ngtk-enable-animations=false\n',
             {'reduce': True, 'animation': 'none', 'running': 0, 'opacity': 1}),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                state = self.dot_state(settings)
                samples = state.pop('samples', None)
                self.assertEqual(state, expected)
                if samples is None:
                    continue
                # Each change of the dot costs the window a whole composited
                # frame, so a round dims once and brightens once: bright at
                # its start, dim at its middle, and bright again as the next
                # round begins, never in between.
                self.assertEqual(len(samples), 240)
                self.assertEqual((samples[0], samples[120]), (1, 0.4))
                self.assertEqual((min(samples), max(samples)), (0.4, 1))
                self.assertEqual(changes_per_round(samples), 2, samples)


if __name__ == '__main__':
    unittest.main()
