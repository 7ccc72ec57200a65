"""However the app ends, a file it has begun to save lands whole or leaves
nothing: closing the window during a save on a slow device, a save that
outlasts the exit's limit, a close signal and a second one; in the real
window. The slow device is the test variant's pause before each write of a
save's temporary file (VANTOR_TEST_SAVE_WRITE_PAUSE_MS, per MiB written)."""
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from chat_helpers import click, home_with_downloads, wait_for, wait_interactive
from test_saved_files import LARGE, seed, temporaries, user_files
from webdriver import CALL_HELPER, AppSession, alive

# About 2.8 MB: three writes of up to 1 MiB each.
WRITES = 3
WAITING = re.compile(r"^vantor: finestra chiusa con un salvataggio di file in corso: l'app termina quando è completo, "
                     r"al massimo tra \d+ s$", re.M)

# Opens the page's dialogs as the page does, each call's answer kept in the
# page's storage under its own key once it comes.
OPEN_DIALOGS = CALL_HELPER + """
  const calls = {
    folder: ['plugin:dialog|open', { options: { title: 'Seleziona cartella Orlume', directory: true, multiple: false,
                                                recursive: true, fileAccessMode: 'scoped' } }],
    message: ['plugin:dialog|message', { message: 'Avviso di prova', title: 'Avviso di prova', kind: 'info' }],
  };
  for (const [name, [cmd, args]] of Object.entries(calls))
    window.vantorCall(cmd, JSON.stringify(args)).then((answer) => localStorage.setItem('answer-' + name, JSON.stringify(answer)));
"""


def mapped_windows(pid):
    """The titles of the windows of process `pid` that are on the screen."""
    def run(*args):
        return subprocess.run(args, capture_output=True, text=True, errors='replace').stdout

    titles = []
    for window in re.findall(r'^\s+(0x[0-9a-f]+)', run('xwininfo', '-root', '-children'), re.M):
        if 'Map State: IsViewable' not in run('xwininfo', '-id', window):
            continue
        properties = run('xprop', '-id', window, '_NET_WM_PID', '_NET_WM_NAME')
        if re.search(rf'^_NET_WM_PID\(CARDINAL\) = {pid}$', properties, re.M):
            titles.append(''.join(re.findall(r'^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$', properties, re.M)))
    return titles


class ClosingDuringSavesTest(unittest.TestCase):
    def new_home(self):
        home, downloads = home_with_downloads('vantor-e2e-closing-')
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.makedirs(downloads)
        return home, downloads

    def start(self, home, **env):
        app = AppSession(home=home, extra_env={f'VANTOR_TEST_{key.upper()}': str(value) for key, value in env.items()})
        self.addCleanup(self.end, app)
        return app

    @staticmethod
    def end(app):
        # An app whose window a test closed has no exit status to wait for.
        if app.app_pid() is not None:
            app.close()
        app._stop_driver()

    def export_then(self, app, delay):
        """Starts the export of the whole history and answers the app's
        process id `delay` seconds after the click."""
        pid = app.app_pid()
        click(app, '#exportAll')
        time.sleep(delay)
        return pid

    def close_window(self, app):
        """Closes the window as the user's close does. The driver ends its
        own hold on the app at once, so the app's exit status is not seen."""
        try:
            app._session('DELETE', '')
        except Exception:
            pass

    def assert_whole_export(self, home, downloads):
        names = user_files(downloads)
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(downloads, names[0]), encoding='utf-8') as f:
            self.assertEqual(json.load(f)['conversations'], LARGE, names[0])
        self.assert_no_temporaries(home, downloads)

    def assert_no_temporaries(self, home, downloads):
        self.assertEqual(temporaries(downloads), [])
        self.assertEqual(temporaries(os.path.join(home, 'data', 'app.pexa.local', 'pending-saves')), [])

    def test_a_save_under_way_when_the_window_closes_lands_whole(self):
        # A device that writes 1 MiB/s: the save takes about 3 s after the
        # click; the window closes at once, at the click, or later into it.
        for delay in (0, 0.5, 1, 2):
            with self.subTest(delay=delay):
                home, downloads = self.new_home()
                app = self.start(home, save_write_pause_ms=1000)
                seed(app, LARGE)
                pid = self.export_then(app, delay)
                self.close_window(app)
                self.assertTrue(wait_for(lambda: not alive(pid), timeout=60), 'the app did not end')
                self.assert_whole_export(home, downloads)
                self.assertRegex(app.stderr(), WAITING)

    def test_a_launch_while_a_closed_app_still_saves_opens_once_the_save_has_landed(self):
        home, downloads = self.new_home()
        app = self.start(home, save_write_pause_ms=2000)
        seed(app, LARGE)
        pid = self.export_then(app, 0.5)
        self.close_window(app)
        # The app has no window now: a launch must not hand over to it.
        again = self.start(home)
        self.assertTrue(wait_interactive(again))
        self.assertFalse(alive(pid))
        self.assert_whole_export(home, downloads)

    def test_a_save_past_the_exit_limit_is_given_up_leaving_nothing(self):
        home, downloads = self.new_home()
        # 15 s of writing against a limit of 2 s.
        app = self.start(home, save_write_pause_ms=5000, save_limit_ms=2000)
        seed(app, LARGE)
        pid = self.export_then(app, 0.5)
        self.close_window(app)
        self.assertTrue(wait_for(lambda: not alive(pid), timeout=60), 'the app did not end')
        self.assertEqual(user_files(downloads), [])
        self.assert_no_temporaries(home, downloads)
        self.assertRegex(app.stderr(), WAITING)
        given_up = re.compile('^vantor: Salvataggio del file non riuscito: cartella ' + re.escape(downloads)
                              + r': cronologia-completa-\d+\.json non completato entro 2 s dalla chiusura della finestra$',
                              re.M)
        self.assertRegex(app.stderr(), given_up)

    def test_the_dialogs_go_with_the_window_and_answer_as_cancelled(self):
        # A save of about 9 s keeps the app running once the window has gone.
        home, downloads = self.new_home()
        app = self.start(home, save_write_pause_ms=3000)
        seed(app, LARGE)
        pid = self.export_then(app, 0.5)
        app.execute(OPEN_DIALOGS)
        self.assertTrue(wait_for(lambda: {'Seleziona cartella Orlume', 'Avviso di prova'} <= set(mapped_windows(pid))),
                        mapped_windows(pid))
        self.close_window(app)
        self.assertTrue(alive(pid), 'the app ended before the save landed')
        self.assertEqual(mapped_windows(pid), [])
        self.assertTrue(wait_for(lambda: not alive(pid), timeout=60), 'the app did not end')
        self.assert_whole_export(home, downloads)
        # The page had its answers before it went: a picker that picked nothing.
        again = self.start(home)
        self.assertTrue(wait_interactive(again))
        self.assertEqual(again.execute("return [localStorage.getItem('answer-folder'), localStorage.getItem('answer-message')]"),
                         ['["ok","null"]', '["ok","true"]'])

    def test_a_second_close_signal_ends_at_once_and_one_request_is_never_two(self):
        # A save of 15 s: the first signal closes the window and lets it land;
        # a second one later ends the app there and then. A service manager's
        # SIGTERM with the SIGHUP it sends right after is one request.
        cases = [
            # first, second, seconds between them, exit status, the export lands
            (signal.SIGTERM, signal.SIGTERM, 1.0, 128 + signal.SIGTERM, False),
            (signal.SIGINT, signal.SIGINT, 1.0, 128 + signal.SIGINT, False),
            (signal.SIGHUP, signal.SIGTERM, 1.0, 128 + signal.SIGTERM, False),
            (signal.SIGTERM, signal.SIGHUP, 0.0, 0, True),
        ]
        for first, second, gap, status, lands in cases:
            with self.subTest(first=first.name, second=second.name, gap=gap):
                home, downloads = self.new_home()
                app = self.start(home, save_write_pause_ms=5000)
                seed(app, LARGE)
                pid = self.export_then(app, 0.5)
                os.kill(pid, first)
                time.sleep(gap)
                os.kill(pid, second)
                sent = time.monotonic()
                self.assertTrue(wait_for(lambda: not alive(pid), timeout=60), 'the app did not end')
                if not lands:
                    # At once: the save alone would have kept it for 10 s more.
                    self.assertLess(time.monotonic() - sent, 5)
                self.assertEqual(app.close(), status)
                if lands:
                    self.assert_whole_export(home, downloads)
                    continue
                self.assertEqual(user_files(downloads), [])
                # What the ended save left is removed by the next start.
                again = self.start(home)
                self.assertTrue(wait_interactive(again))
                self.assertTrue(wait_for(lambda: temporaries(downloads) == [], timeout=20), temporaries(downloads))


if __name__ == '__main__':
    unittest.main()
