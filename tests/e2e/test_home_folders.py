"""A home, or only the data folder, whose path is not UTF-8 (a folder named
on a Latin-1 system): the history outlives a restart, an export is saved and
answered, a folder grant is kept, a second launch hands over to the window,
and the web view keeps its storage and cache in the app's own folder, never
in the working folder; in the real window. A data folder whose path is too
long for the page's storage: the longest that fits keeps the history, a
longer one is refused at start-up with the reason, never run with a storage
that keeps nothing."""
import json
import os
import re
import shutil
import subprocess
import signal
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


# The longest path of the app's own data folder (XDG_DATA_HOME joined with
# app.pexa.local), links resolved, in which the page's storage works.
LONGEST_LOCAL_FOLDER = 452
APP_FOLDER = '/app.pexa.local'


def deep_folder(base, length):
    """Makes a folder below `base` whose path is `length` bytes long, in
    components of at most 200 bytes, and answers its path."""
    path = base
    while (left := length - len(os.fsencode(path))) > 0:
        take = min(200, left - 1)
        if left - 1 - take == 1:  # never leave room for an empty component only
            take -= 1
        path = os.path.join(path, 'd' * take)
    os.makedirs(path)
    return path


class LongDataFolderTest(unittest.TestCase):
    def new_base(self):
        base = os.path.realpath(tempfile.mkdtemp(prefix='vantor-e2e-long-'))
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        return base

    def test_the_longest_folder_that_fits_keeps_the_history_across_a_restart(self):
        base = self.new_base()
        data = deep_folder(base, LONGEST_LOCAL_FOLDER - len(APP_FOLDER))
        env = {'XDG_DATA_HOME': data}
        app = AppSession(home=base, extra_env=env)
        self.addCleanup(app.close)
        self.assertTrue(wait_interactive(app))
        seed(app, SMALL)
        self.assertEqual(app.close(), 0)
        again = AppSession(home=base, extra_env=env)
        self.addCleanup(again.close)
        self.assertTrue(wait_interactive(again))
        self.assertTrue(wait_for(lambda: history_titles(again) == ['Relazione 2', 'Relazione 1']),
                        history_titles(again))

    def test_a_longer_folder_is_refused_at_start_up_with_its_reason(self):
        refusal = re.compile(r"^Failed to setup app: Impossibile avviare Vantor: la vista web non può usare la "
                             r"cartella dei dati (/.*), il cui percorso è lungo (\d+) byte: la vista web ne accetta al "
                             rf"massimo {LONGEST_LOCAL_FOLDER}\. Sposta la cartella in un percorso più breve, oppure indica un'altra "
                             r"cartella dei dati con la variabile XDG_DATA_HOME\.\n$")
        # Each makes the data folder as the app is given it, and answers it
        # with the app's own folder in it, links resolved.
        def one_byte_too_long(base):
            data = deep_folder(base, LONGEST_LOCAL_FOLDER - len(APP_FOLDER) + 1)
            return data, data + APP_FOLDER

        def three_thousand_bytes(base):
            data = deep_folder(base, 3000)
            return data, data + APP_FOLDER

        def short_link_to_a_long_folder(base):
            target = deep_folder(os.path.join(base, 'lontano'), 470)
            link = os.path.join(base, 'dati')
            os.symlink(target, link)
            return link, target + APP_FOLDER

        def not_utf8_and_too_long(base):
            # Such a folder reaches the web view by a short name, which the
            # page's storage resolves into this long path all the same.
            data = deep_folder(os.path.join(base, LATIN1_NAME), LONGEST_LOCAL_FOLDER - len(APP_FOLDER) + 10)
            return data, data + APP_FOLDER

        for make in (one_byte_too_long, three_thousand_bytes, short_link_to_a_long_folder, not_utf8_and_too_long):
            with self.subTest(make.__name__):
                base = self.new_base()
                data, real = make(base)
                launch = subprocess.Popen([APP], env={**os.environ, 'HOME': base, 'XDG_DATA_HOME': data,
                                                     'XDG_CONFIG_HOME': os.path.join(base, 'config')},
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    _, errors = launch.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    launch.send_signal(signal.SIGTERM)
                    launch.communicate(timeout=30)
                    self.fail('the app started on a folder its storage cannot use')
                self.assertEqual(launch.returncode, 1)
                found = refusal.match(errors.decode('utf-8'))
                self.assertTrue(found, errors)
                shown = os.fsencode(real).decode('utf-8', 'replace')
                self.assertEqual(found.groups(), (shown, str(len(os.fsencode(real)))))

    def test_a_folder_whose_path_the_system_cannot_resolve_is_refused_at_start_up(self):
        # A short link to a deep folder, and a folder below it: the system
        # reaches it by the short name, but its path, links resolved, is
        # longer than the system resolves, and far longer than the page's
        # storage takes.
        base = self.new_base()
        target = deep_folder(os.path.join(base, 'lontano'), 4000)
        link = os.path.join(base, 'dati')
        os.symlink(target, link)
        data = os.path.join(link, 'e' * 200)
        os.makedirs(data)
        launch = subprocess.Popen([APP], env={**os.environ, 'HOME': base, 'XDG_DATA_HOME': data,
                                             'XDG_CONFIG_HOME': os.path.join(base, 'config')},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, errors = launch.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            launch.send_signal(signal.SIGTERM)
            launch.communicate(timeout=30)
            self.fail('the app started on a folder its storage cannot use')
        self.assertEqual(launch.returncode, 1)
        self.assertRegex(errors.decode('utf-8'),
                         r"^Failed to setup app: Impossibile avviare Vantor: la vista web non può usare la cartella "
                         rf"dei dati {re.escape(data + APP_FOLDER)}, il cui percorso non si risolve \(.+\): la vista "
                         rf"web ne accetta al massimo {LONGEST_LOCAL_FOLDER} byte\. ")


if __name__ == '__main__':
    unittest.main()
