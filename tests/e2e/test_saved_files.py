"""Files the page offers are saved whole or not at all, every one of them,
into any download folder the system allows, and the page says a file was
saved only once it is in the folder; in the real window."""
import json
import os
import re
import shutil
import signal
import threading
import time
import unittest

from chat_helpers import click, history_titles, home_with_downloads, reload_page, wait_for
from webdriver import AppSession, alive, process_tree

TEMPORARY = re.compile(r'^\.vantor-salvataggio-[0-9a-f]{16}\.part$')
SAVED = re.compile(r'^File salvato in (.*)$')


def conversation(n, words):
    return {'id': f'chat-{n}', 'title': f'Relazione {n}', 'preview': '', 'updatedAt': 1700000000000 + n,
            'messages': [{'role': 'user', 'text': f'Riassumi la relazione {n}.', 'timestamp': 1700000000000},
                         {'role': 'assistant', 'text': 'parola ' * words, 'timestamp': 1700000000500,
                          'status': 'complete', 'trace': [], 'citations': [], 'citation': None,
                          'contextMeta': None}]}


SMALL = [conversation(1, 5), conversation(2, 5)]
# About 2.8 MB as an export: the web view takes a while to write it, and it
# still fits the page's storage.
LARGE = [conversation(n, 130_000) for n in range(1, 4)]


def seed(app, conversations):
    reload_page(app, "localStorage.setItem('pexa-chat-conversations-v1', arguments[0]);", json.dumps(conversations))
    if not wait_for(lambda: len(history_titles(app)) == len(conversations)):
        raise AssertionError('the seeded history was not shown')


def record_every_toast(app):
    """Keeps every text the toast shows, with the time it was shown, in
    window.__shown: one entry per change, even for two changes in one task."""
    app.execute("""
      window.__shown = [];
      new MutationObserver((records) => {
        for (const record of records) {
          const text = [...record.addedNodes].map((node) => node.textContent).join('');
          if (text) window.__shown.push([text, Date.now()]);
        }
      }).observe(document.getElementById('toast'), { childList: true });
    """)


def shown(app):
    return app.execute('return window.__shown')


def export_toasts(app):
    """The toasts about saving files, in order, with the times they were shown."""
    return [(text, at) for text, at in shown(app)
            if text in ('Cronologia esportata', 'Conversazione esportata') or SAVED.match(text)
            or text.startswith('Salvataggio del file non riuscito')]


def finished_toasts(app):
    return [text for text, _ in shown(app) if SAVED.match(text) or text.startswith('Salvataggio del file non riuscito')]


def kill_whole_app(app):
    """kill -9 of the app and of every process it started (the web view's)."""
    pid = app.app_pid()
    if pid is None:
        raise AssertionError('the app is not running')
    tree = process_tree(pid)
    for member in tree:
        try:
            os.kill(member, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not wait_for(lambda: not any(alive(member) for member in tree), timeout=20):
        raise AssertionError('the app outlived kill -9')


def user_files(folder):
    """The names a user sees in the folder: the app's temporary names aside."""
    return sorted(name for name in os.listdir(folder) if not TEMPORARY.match(os.fsdecode(name)))


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if TEMPORARY.match(os.fsdecode(name)))


class SavedFilesTest(unittest.TestCase):
    def start(self, home):
        app = AppSession(home=home)
        self.addCleanup(app.close)
        return app

    def new_home(self, prefix):
        home, downloads = home_with_downloads(prefix)
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.makedirs(downloads)
        return home, downloads

    def test_a_kill_during_a_save_leaves_no_file_or_a_whole_one(self):
        home, downloads = self.new_home('vantor-e2e-saved-kill-')
        saving = os.path.join(home, 'data', 'app.pexa.local', 'pending-saves')
        # Killed as soon as the save shows in the folder, then later and later
        # into it: at its creation, during the write, at the rename.
        for delay in (0, 0, 0.005, 0.02, 0.05, 0.15):
            with self.subTest(delay=delay):
                app = self.start(home)
                # What the last kill left is gone once the app has started.
                self.assertTrue(wait_for(lambda: temporaries(downloads) == [], timeout=20), temporaries(downloads))
                if os.path.isdir(saving):
                    self.assertTrue(wait_for(lambda: temporaries(saving) == [], timeout=20), os.listdir(saving))
                seed(app, LARGE)
                before = set(os.listdir(downloads))
                click(app, '#exportAll')
                self.assertTrue(wait_for(lambda: set(os.listdir(downloads)) != before, timeout=60, interval=0.0005))
                time.sleep(delay)
                kill_whole_app(app)
                app.close()
                for name in user_files(downloads):
                    with open(os.path.join(downloads, name), encoding='utf-8') as f:
                        text = f.read()
                    self.assertTrue(text.endswith('}'), f'{name}: {len(text)} characters, cut')
                    self.assertEqual(json.loads(text)['conversations'], LARGE, name)
                    # Each kill is judged on what it left alone.
                    os.remove(os.path.join(downloads, name))
        app = self.start(home)
        self.assertTrue(wait_for(lambda: temporaries(downloads) == [], timeout=20), temporaries(downloads))

    def test_twenty_offers_in_one_task_give_twenty_whole_files(self):
        home, downloads = self.new_home('vantor-e2e-saved-twenty-')
        app = self.start(home)
        seed(app, SMALL)
        record_every_toast(app)
        app.execute("for (let i = 0; i < 20; i += 1) document.getElementById('exportAll').click();")
        self.assertTrue(wait_for(lambda: len(finished_toasts(app)) >= 20, timeout=120), finished_toasts(app))
        saved = [SAVED.match(text) for text in finished_toasts(app)]
        self.assertTrue(all(saved), finished_toasts(app))
        paths = [match.group(1) for match in saved]
        self.assertEqual(len(set(paths)), 20)
        self.assertEqual(sorted(os.path.join(downloads, name) for name in user_files(downloads)), sorted(paths))
        for path in paths:
            with open(path, encoding='utf-8') as f:
                self.assertEqual(json.load(f)['conversations'], SMALL, path)
        # Each export is announced once, before the notice of where it went.
        texts = [text for text, _ in export_toasts(app)]
        self.assertEqual(texts[0::2], ['Cronologia esportata'] * 20)
        self.assertEqual(texts[1::2], [f'File salvato in {path}' for path in paths])
        self.assertEqual(temporaries(downloads), [])

    def test_a_download_folder_whose_name_is_not_utf8_gets_whole_files(self):
        home, _ = self.new_home('vantor-e2e-saved-bytes-')
        downloads = os.path.join(os.fsencode(home), b'Scaricati-\xe9t\xe0')
        os.makedirs(downloads)
        with open(os.path.join(home, 'config', 'user-dirs.dirs'), 'wb') as out:
            out.write(b'XDG_DOWNLOAD_DIR="$HOME/Scaricati-\xe9t\xe0"\n')
        app = self.start(home)
        seed(app, SMALL)
        record_every_toast(app)
        click(app, '#exportAll')
        click(app, '#exportChat')
        self.assertTrue(wait_for(lambda: len(finished_toasts(app)) >= 2), shown(app))
        shown_folder = home + '/Scaricati-\ufffdt\ufffd/'
        for text in finished_toasts(app):
            self.assertTrue(text.startswith('File salvato in ' + shown_folder), text)
        names = user_files(downloads)
        self.assertEqual(len(names), 2, names)
        exported = []
        for name in names:
            with open(os.path.join(downloads, name), encoding='utf-8') as f:
                exported.append(json.load(f))
        self.assertEqual(sorted(list(item)[-1] for item in exported), ['conversation', 'conversations'])
        self.assertEqual(temporaries(downloads), [])

    def test_an_export_is_announced_only_once_its_file_is_in_the_folder(self):
        home, downloads = self.new_home('vantor-e2e-saved-order-')
        app = self.start(home)
        seed(app, LARGE)
        record_every_toast(app)
        click(app, '#exportAll')
        self.assertTrue(wait_for(lambda: finished_toasts(app)), shown(app))
        path = SAVED.match(finished_toasts(app)[0]).group(1)
        announced = [at for text, at in export_toasts(app) if text == 'Cronologia esportata']
        self.assertEqual(len(announced), 1, shown(app))
        # The file's last change (its content, its name) came before the words.
        done_ms = os.stat(path).st_ctime_ns // 1_000_000
        self.assertGreaterEqual(announced[0], done_ms)
        with open(path, encoding='utf-8') as f:
            self.assertEqual(json.load(f)['conversations'], LARGE)

        # A save that fails never says the export was made.
        shutil.rmtree(downloads)
        with open(downloads, 'w') as out:
            out.write('non una cartella')
        app.execute('window.__shown = [];')
        click(app, '#exportAll')
        self.assertTrue(wait_for(lambda: finished_toasts(app)), shown(app))
        texts = [text for text, _ in export_toasts(app)]
        self.assertEqual(len(texts), 1, texts)
        # The system's own words, in whatever language the desktop speaks.
        self.assertRegex(texts[0], '^Salvataggio del file non riuscito: cartella ' + re.escape(downloads)
                         + r': .+ \(os error 20\)$')

    def test_a_link_put_in_place_of_the_file_being_saved_is_never_written_through(self):
        home, downloads = self.new_home('vantor-e2e-saved-link-')
        outside = os.path.join(home, 'fuori.json')
        app = self.start(home)
        seed(app, LARGE)
        record_every_toast(app)
        stop = threading.Event()
        swapped = []

        # Someone with write access to the folder puts a link to a file
        # outside it in place of the first file the save makes there.
        def swap_first_file():
            while not stop.is_set() and not swapped:
                for entry in os.scandir(downloads):
                    if entry.is_file(follow_symlinks=False):
                        link = os.path.join(downloads, 'scambio')
                        os.symlink(outside, link)
                        os.rename(link, entry.path)
                        swapped.append(entry.name)
                        break

        swapper = threading.Thread(target=swap_first_file)
        swapper.start()
        try:
            click(app, '#exportAll')
            self.assertTrue(wait_for(lambda: finished_toasts(app)), shown(app))
        finally:
            stop.set()
            swapper.join()
        self.assertTrue(swapped)
        self.assertFalse(os.path.exists(outside), 'the export went outside the download folder')
        # Saved whole under its own name, or refused: never through the link.
        saved = SAVED.match(finished_toasts(app)[0])
        if saved:
            self.assertFalse(os.path.islink(saved.group(1)))
            with open(saved.group(1), encoding='utf-8') as f:
                self.assertEqual(json.load(f)['conversations'], LARGE)
        else:
            self.assertEqual([name for name in user_files(downloads) if not os.path.islink(
                os.path.join(downloads, name))], [])


if __name__ == '__main__':
    unittest.main()
