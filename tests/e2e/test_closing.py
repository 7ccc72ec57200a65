"""However the app ends, a file it has begun to save lands whole or leaves
nothing: closing the window during a save on a slow device, a save that
outlasts the exit's limit, a close signal and a second one; in the real
window. The slow device is the test variant's pause before each write of a
save's temporary file (VANTOR_TEST_SAVE_WRITE_PAUSE_MS, per MiB written),
held in the kernel: not even the app's end cuts it short, and until it
returns the kernel keeps the app's descriptors open, as a device that no
longer answers does."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from chat_helpers import click, history_titles, home_with_downloads, wait_for, wait_interactive
from test_saved_files import LARGE, seed, temporaries, user_files
from webdriver import BUILD, CALL_HELPER, AppSession, alive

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




def given_up(downloads, limit_s):
    """The line that names the export given up at the exit's limit."""
    return re.compile('^vantor: Salvataggio del file non riuscito: cartella ' + re.escape(downloads)
                      + rf': cronologia-completa-\d+\.json non completato entro {limit_s} s dalla chiusura della finestra$',
                      re.M)


def held_writes(home):
    """The ids of the tasks that hold a write of the app of `home` in the
    kernel (see the test variant's slow device)."""
    found = []
    for entry in os.listdir('/proc'):
        try:
            with open(f'/proc/{entry}/comm') as f:
                if f.read().strip() != 'vantor-held-io':
                    continue
            with open(f'/proc/{entry}/environ', 'rb') as f:
                if f'HOME={home}'.encode() in f.read().split(b'\0'):
                    found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def answer_held_writes(home):
    """The device answers at last: the held writes end."""
    for pid in held_writes(home):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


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
        self.assertRegex(app.stderr(), given_up(downloads, 2))

    def test_a_launch_opens_once_a_save_past_the_limit_is_given_up_though_the_device_still_holds_it(self):
        home, downloads = self.new_home()
        # The device holds the first write of the export for 90 s, longer
        # than a launch waits for the folder; the app gives the save up at
        # its limit of 2 s.
        app = self.start(home, save_write_pause_ms=90_000, save_limit_ms=2000)
        self.addCleanup(answer_held_writes, home)
        seed(app, LARGE)
        pid = self.export_then(app, 0.5)
        self.close_window(app)
        # A launch right after the close waits for the folder, and opens
        # once the app has given the save up and ended.
        again = self.start(home)
        self.assertTrue(wait_interactive(again))
        self.assertFalse(alive(pid))
        # Not once the device let go of the write (or after a failed wait).
        self.assertTrue(held_writes(home), 'the launch opened only once the device had answered')
        self.assertTrue(wait_for(lambda: len(history_titles(again)) == len(LARGE)))
        self.assertRegex(app.stderr(), WAITING)
        self.assertRegex(app.stderr(), given_up(downloads, 2))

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
                # The device answers the write the app was ended in; until
                # then the kernel keeps the file that write holds, which the
                # next start leaves alone as another instance's save.
                held = held_writes(home)
                answer_held_writes(home)
                self.assertTrue(wait_for(lambda: not any(alive(task) for task in held), timeout=10), held)
                # What the ended save left is removed by the next start.
                again = self.start(home)
                self.assertTrue(wait_interactive(again))
                self.assertTrue(wait_for(lambda: temporaries(downloads) == [], timeout=20), temporaries(downloads))


class SilentDisplay:
    """An X display that takes connections and never answers them, as a
    display that hangs. It listens on the abstract socket that X clients try
    first, under a display number nobody uses."""

    def __init__(self):
        self.connections = []
        for number in range(4000, 4200):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                listener.bind(f'\0/tmp/.X11-unix/X{number}')
            except OSError:
                listener.close()
                continue
            if os.path.exists(f'/tmp/.X11-unix/X{number}'):
                listener.close()
                continue
            listener.listen(16)
            self.listener, self.name = listener, f':{number}'
            break
        else:
            raise RuntimeError('no free display number')
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def stop(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


class ClosingAStartUpTest(unittest.TestCase):
    """A close signal that comes before the window exists ends the start-up
    at once, and the data folder is free for the next launch."""

    def launch(self, program, home, display):
        env = dict(os.environ)
        env.update({'XDG_DATA_HOME': os.path.join(home, 'data'), 'XDG_CONFIG_HOME': os.path.join(home, 'config'),
                    'XDG_CACHE_HOME': os.path.join(home, 'cache'), 'HOME': home, 'DISPLAY': display})
        env.pop('WAYLAND_DISPLAY', None)
        process = subprocess.Popen([os.path.join(BUILD, program)], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(self.kill, process)
        return process

    @staticmethod
    def kill(process):
        if process.poll() is None:
            process.kill()
            process.wait()

    def new_home(self):
        home = tempfile.mkdtemp(prefix='vantor-e2e-start-')
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        return home

    def silent_display(self):
        display = SilentDisplay()
        self.addCleanup(display.stop)
        return display

    def assert_ends_by_one(self, process, signo, statuses):
        process.send_signal(signo)
        try:
            # A safety limit: the end comes at once.
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.fail(f'one {signo.name} did not end the start-up')
        self.assertIn(process.returncode, statuses)

    def assert_folder_free(self, home):
        """A launch claims the folder: it goes on to its display, where it stops."""
        display = self.silent_display()
        self.launch('vantor', home, display.name)
        self.assertTrue(wait_for(lambda: len(display.connections) == 1, timeout=30),
                        'a launch could not claim the data folder')

    def test_one_close_signal_ends_a_start_up_whose_display_does_not_answer(self):
        for signo, program in [(signal.SIGTERM, 'vantor'), (signal.SIGINT, 'vantor'), (signal.SIGHUP, 'vantor-test')]:
            with self.subTest(signal=signo.name, program=program):
                home = self.new_home()
                display = self.silent_display()
                first = self.launch(program, home, display.name)
                self.assertTrue(wait_for(lambda: len(display.connections) == 1, timeout=30),
                                'the app never reached its display')
                self.assert_ends_by_one(first, signo, [-signo])
                self.assert_folder_free(home)

    def test_one_close_signal_early_in_an_ordinary_start_up_ends_it(self):
        # Before the window exists it ends by the signal; once it exists, as
        # the close button ends it.
        for delay in (0, 0.1, 0.3):
            with self.subTest(delay=delay):
                home = self.new_home()
                first = self.launch('vantor', home, os.environ['DISPLAY'])
                time.sleep(delay)
                self.assert_ends_by_one(first, signal.SIGTERM, [-signal.SIGTERM, 0])
                self.assert_folder_free(home)


if __name__ == '__main__':
    unittest.main()
