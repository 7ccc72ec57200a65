"""A home, or only the data folder, whose path is not UTF-8 (a folder named
on a Latin-1 system): the history outlives a restart, an export is saved and
answered, a folder grant is kept, a second launch hands over to the window,
and the web view keeps its storage and cache in the app's own folder, never
in the working folder; in the real window."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from chat_helpers import history_titles, wait_for, wait_interactive
from test_saved_files import SMALL, finished_toasts, record_every_toast, seed, shown
from webdriver import APP, AppSession

# "José" as a Latin-1 system writes it: one byte, 0xE9, that is not UTF-8.
LATIN1_NAME = os.fsdecode(b'Jos\xe9')
# How GLib shows that name: the byte that is not text as U+FFFD.
LATIN1_SHOWN = 'Jos\ufffd'


def layout(base, where):
    """The folders of a launch: the whole home at the Latin-1 path with its
    usual folders inside, or a plain home whose data folder alone is at such a
    path. Answers the environment, the data folder, the download folder and
    how the page shows the download folder."""
    if where == 'home':
        home = os.path.join(base, LATIN1_NAME)
        data = os.path.join(home, '.local', 'share')
        shown_home = os.path.join(base, LATIN1_SHOWN)
    else:
        home = os.path.join(base, 'utente')
        data = os.path.join(base, LATIN1_NAME, 'dati')
        shown_home = home
    config = os.path.join(home, '.config')
    for folder in (data, config, os.path.join(home, '.cache'), os.path.join(home, 'Scaricati')):
        os.makedirs(folder)
    with open(os.path.join(config, 'user-dirs.dirs'), 'w') as out:
        out.write('XDG_DOWNLOAD_DIR="$HOME/Scaricati"\n')
    env = {'HOME': home, 'XDG_DATA_HOME': data, 'XDG_CONFIG_HOME': config,
           'XDG_CACHE_HOME': os.path.join(home, '.cache')}
    return env, data, os.path.join(home, 'Scaricati'), os.path.join(shown_home, 'Scaricati')


def running_with_home(home):
    """The processes whose HOME is `home`: the app and the web view's own."""
    wanted = b'HOME=' + os.fsencode(home)
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/environ', 'rb') as f:
                if wanted in f.read().split(b'\0'):
                    found.append(int(entry))
        except OSError:
            continue
    return found


class NonUtf8HomeTest(unittest.TestCase):
    def remove_once_ended(self, base, home):
        # The web view's processes may still write their caches as they end.
        wait_for(lambda: not running_with_home(home), timeout=30)
        shutil.rmtree(base, ignore_errors=True)

    def start(self, base, env, work, pick_file):
        app = AppSession(home=base, extra_env={**env, 'VANTOR_TEST_PICK_FILE': pick_file}, cwd=work)
        self.addCleanup(app.close)
        self.assertTrue(wait_interactive(app))
        return app

    def readable(self, app, path):
        return app.invoke('plugin:fs|read_dir', {'path': path})[0] == 'ok'

    def add_source(self, app, folder):
        app.execute("document.getElementById('addOrlumeBtn').click()")
        self.assertTrue(wait_for(lambda: app.execute("return document.getElementById('orlumeModal').open")))
        app.execute("document.getElementById('chooseOrlumeFolder').click()")
        self.assertTrue(wait_for(lambda: app.execute("return document.getElementById('folderPath').value") == folder))
        app.execute("document.getElementById('confirmOrlume').click()")
        self.assertTrue(wait_for(lambda: app.execute(
            "return [...document.querySelectorAll('#orlumeList .orlume-name')].map((e) => e.textContent)")
            == ['Scelta']))

    def test_history_exports_and_grants_are_kept(self):
        for where in ('home', 'data'):
            with self.subTest(latin1=where):
                base = tempfile.mkdtemp(prefix='vantor-e2e-latin1-')
                env, data, downloads, shown_downloads = layout(base, where)
                self.addCleanup(self.remove_once_ended, base, env['HOME'])
                # The working folder the app starts in: nothing may land there.
                work = os.path.join(base, 'lavoro')
                os.makedirs(work)
                # A folder the user picks, with a name the page can show.
                chosen = os.path.join(base, 'Scelta')
                os.makedirs(chosen)
                with open(os.path.join(chosen, 'nota.txt'), 'w') as out:
                    out.write('Promemoria: rinnovare la polizza entro giugno.\n')
                pick_file = os.path.join(base, 'pick')
                with open(pick_file, 'w') as out:
                    out.write(chosen)

                app = self.start(base, env, work, pick_file)
                seed(app, SMALL)
                record_every_toast(app)
                app.execute("document.getElementById('exportAll').click()")
                self.assertTrue(wait_for(lambda: finished_toasts(app)), shown(app))
                saved = re.fullmatch(re.escape(f'File salvato in {shown_downloads}/') + r'(cronologia-completa-\d+\.json)',
                                     finished_toasts(app)[0])
                self.assertTrue(saved, shown(app))
                with open(os.path.join(downloads, saved.group(1)), encoding='utf-8') as f:
                    self.assertEqual(json.load(f)['conversations'], SMALL)
                self.add_source(app, chosen)

                # A second launch on the same folders hands over and ends.
                second = subprocess.run([APP], env={**os.environ, **env}, cwd=work, capture_output=True,
                                        timeout=120)
                self.assertEqual((second.returncode, second.stderr), (0, b''))
                self.assertEqual(app.close(), 0)

                again = self.start(base, env, work, pick_file)
                self.assertTrue(wait_for(lambda: history_titles(again) == ['Relazione 2', 'Relazione 1']),
                                history_titles(again))
                self.assertTrue(self.readable(again, chosen), 'the grant did not outlive the restart')
                self.assertEqual(again.close(), 0)

                self.assertEqual(os.listdir(work), [])
                self.assertEqual(os.listdir(data), ['app.pexa.local'])
                self.assertTrue(os.path.isdir(os.path.join(data, 'app.pexa.local', 'EBWebView', 'localstorage')))
                self.assertTrue(os.path.isfile(os.path.join(env['XDG_CONFIG_HOME'], 'app.pexa.local',
                                                            '.persisted-scope')))


if __name__ == '__main__':
    unittest.main()
