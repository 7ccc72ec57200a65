"""What the conversation tests share: the fake model server on 8080, real
key presses and clicks through WebDriver, and reads of the page's state."""
import contextlib
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from webdriver import FAKE_SERVER, AppSession, WebDriverError, end_process

# WebDriver's key codes.
ENTER = '\ue007'
SHIFT = '\ue008'


def port_in_use(port):
    with socket.socket() as probe:
        return probe.connect_ex(('127.0.0.1', port)) == 0


class FakeModelServer:
    """The fake llama-server on 127.0.0.1:8080 with the given mode-file lines
    (a list gives one line per item: reply=[...] streams the replies in turn)."""

    def __init__(self, **settings):
        self.folder = tempfile.mkdtemp(prefix='vantor-fake-')
        mode_file = os.path.join(self.folder, 'mode.txt')
        with open(mode_file, 'w') as out:
            for key, value in settings.items():
                for item in value if isinstance(value, list) else [value]:
                    out.write(f"{key.replace('_', '-')} {item}\n")
        self.process = subprocess.Popen([FAKE_SERVER, '--port', '8080', '--alias', 'modello-prova',
                                         '--fake-mode-file', mode_file],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The page probes the server once at start-up: it must listen before the app starts.
        if not wait_for(lambda: port_in_use(8080), timeout=60, interval=0.05):
            self.stop()
            raise RuntimeError('the fake llama-server never listened on 127.0.0.1:8080')

    def stop(self):
        end_process(self.process, 5)


# The limits are for a stuck page only: a slow or busy machine may take
# seconds for what takes milliseconds here, and a check that holds ends the
# wait at once.
def wait_for(check, timeout=60, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(interval)
    return check()


def wait_interactive(app, timeout=60):
    """Waits until the page's start-up has bound its controls (before that a
    click or a key is lost); answers whether it did."""
    return wait_for(lambda: app.execute(
        "return performance.getEntriesByName('vantor-interactive').length > 0"), timeout=timeout)


# While a page is being replaced, a call the driver sent to the old page may
# fail with one of these: the call itself did no harm, and the next one
# reaches the new page.
RELOAD_RACES = ('no such frame', 'no such window', 'unload')


def reload_page(app, script=None, *args, timeout=60):
    """Runs `script` with `args` in the page (a change to its storage, say),
    then starts the page again and waits until the new page has bound its
    controls; answers whether it did.

    The reload is deferred to a timer, so the script that asks for it has
    returned before the old page unloads: a reload inside the executed
    script can end that call with "no such frame: Callback was not called
    before the unload event". Until the old page is gone a read may still
    see it, interactive, so the new page is known by a mark the old one
    carried and it lacks; a read that meets the unload is simply repeated."""
    if script is not None:
        app.execute(script, *args)
    app.execute('window.__vantorReloading = true; setTimeout(() => location.reload(), 0);')

    def new_page_interactive():
        try:
            return app.execute("return window.__vantorReloading === undefined"
                               " && performance.getEntriesByName('vantor-interactive').length > 0")
        except WebDriverError as error:
            if any(race in str(error) for race in RELOAD_RACES):
                return False
            raise
    return wait_for(new_page_interactive, timeout=timeout)


def ready_app(test, **settings):
    """Starts the fake server with `settings` and the app for `test`, both
    ended with it; answers the app once its model is ready and its page
    interactive."""
    server = FakeModelServer(load_ms=0, **settings)
    test.addCleanup(server.stop)
    app = AppSession()
    test.addCleanup(app.cleanup)
    test.addCleanup(app.close)
    test.assertTrue(wait_for(lambda: app.execute(
        "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
    test.assertTrue(wait_interactive(app))
    return app


def idle(app):
    """Whether no request is under way: the send button shows its arrow again."""
    return app.execute("return document.getElementById('send').textContent === '↑'")


def open_again(app, title, before_click=None):
    """Opens another conversation, then the one named `title` again from the
    history list, as a user would; runs `before_click` (a monitor, say) just
    before the click that opens it."""
    click(app, '#newChat')
    if not wait_for(lambda: not app.execute("return !!document.querySelector('#conversation .message')")):
        raise AssertionError('the new conversation still shows messages')
    # The list items are drawn only once they come into view, a frame after
    # the list changes: the click waits until the title is where it shows.
    if not wait_for(lambda: app.execute(DRAWN_TITLE, title)):
        raise AssertionError(f'the history list shows no item titled {title!r}')
    titles = app.execute("return [...document.querySelectorAll('#historyList .history-item-title')]"
                         ".map((title) => title.textContent)")
    item = elements(app, '#historyList .history-item-title')[titles.index(title)]
    if before_click:
        before_click()
    app._session('POST', f'/element/{item}/click', {})


# Whether the history item titled arguments[0] is brought into view and is
# what a click at the middle of its title reaches.
DRAWN_TITLE = """
  const title = [...document.querySelectorAll('#historyList .history-item-title')]
    .find((element) => element.textContent === arguments[0]);
  if (!title) return false;
  title.scrollIntoView({ block: 'nearest' });
  const box = title.getBoundingClientRect();
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return box.width > 0 && box.height > 0 && hit !== null && title.closest('.history-item').contains(hit);
"""


def element(app, css):
    answer = app._session('POST', '/element', {'using': 'css selector', 'value': css})
    return next(iter(answer.values()))


def elements(app, css):
    return [next(iter(e.values())) for e in app._session('POST', '/elements', {'using': 'css selector', 'value': css})]


def type_keys(app, css, text):
    """Types into an element with real key events, as a user would."""
    app._session('POST', f'/element/{element(app, css)}/value', {'text': text})


def click(app, css):
    """A user's click on the first element matching the selector."""
    app._session('POST', f'/element/{element(app, css)}/click', {})


def text(app, css):
    """The text of the first element matching the selector, or None when there is none."""
    return app.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', css)


def alert_text(app):
    """The text of the open confirmation or alert, or None when none is open."""
    try:
        return app._session('GET', '/alert/text')
    except Exception:
        return None


def stored_conversations(app):
    return json.loads(app.execute("return localStorage.getItem('pexa-chat-conversations-v1') || '[]'"))

def answer_complete(app):
    """Whether a complete answer is stored in any conversation."""
    return any(m['role'] == 'assistant' and m.get('status') == 'complete'
               for c in stored_conversations(app) for m in c['messages'])



def page_log(app):
    return app.execute('return window.__vantorTestLog')


def toast(app):
    return app.execute("return document.getElementById('toast').textContent")


def history_titles(app):
    return app.execute("return [...document.querySelectorAll('#historyList .history-item-title')].map((e) => e.textContent)")


def home_with_downloads(prefix):
    """A new home whose desktop names the download folder $HOME/Scaricati;
    answers the home and that folder."""
    home = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(home, 'config'))
    with open(os.path.join(home, 'config', 'user-dirs.dirs'), 'w') as out:
        out.write('XDG_DOWNLOAD_DIR="$HOME/Scaricati"\n')
    return home, os.path.join(home, 'Scaricati')


@contextlib.contextmanager
def mounted_over(folder, *, read_only=False, size=None):
    """Mounts over `folder` while the block runs: the folder itself again,
    read-only (a bind mount), or an empty tmpfs of `size` bytes (a volume
    that fills). As root a folder's mode does not stop a write, so only a
    mount makes it fail. Skips the test where mounting is not possible; the
    volume is always unmounted after the block, and a volume the app still
    holds open then fails the test."""
    if read_only:
        first = ['mount', '--bind', folder, folder]
    else:
        first = ['mount', '-t', 'tmpfs', '-o', f'size={size},mode=0755', 'tmpfs', folder]
    made = subprocess.run(first, capture_output=True, text=True)
    if made.returncode != 0:
        raise unittest.SkipTest(f'mounting over {folder} is not possible here: {made.stderr.strip()}')
    busy = False
    try:
        if read_only:
            subprocess.run(['mount', '-o', 'remount,bind,ro', folder], check=True, capture_output=True)
        yield folder
    finally:
        busy = subprocess.run(['umount', folder], capture_output=True).returncode != 0
        if busy:
            subprocess.run(['umount', '-l', folder], capture_output=True)
    if busy:
        raise AssertionError(f'{folder} was still held open after the save')


def record_toasts(app):
    """From now on the page keeps every text its toast shows, in
    window.__toasts, so a notice replaced by the next one is still seen."""
    app.execute("""
      window.__toasts = [];
      new MutationObserver(() => window.__toasts.push(document.getElementById('toast').textContent))
        .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
    """)


def toasts(app):
    return app.execute('return window.__toasts')


def saved_file(app, downloads, name_pattern):
    """Waits for the toast of a file saved by the page; checks that it is in
    the download folder under a name matching `name_pattern`, and answers its
    path and its text (None when no such toast came)."""
    saved = wait_for(lambda: re.fullmatch(r'File salvato in (.*)', toast(app)))
    if not saved:
        return None, None
    path = saved.group(1)
    if os.path.dirname(path) != downloads or not re.fullmatch(name_pattern, os.path.basename(path)):
        raise AssertionError(f'saved where it should not be: {path}')
    with open(path, encoding='utf-8') as f:
        return path, f.read()


def answer_drawn(app, css, settle=0.3, timeout=60):
    """Waits until the answer matching `css` is drawn in full, and answers
    whether it was: its sections are converted off the page's thread and
    drawn as they come back, so it shows something, holds no text waiting
    for its conversion, and stays the same for `settle` seconds."""
    read = """const answer = document.querySelector(arguments[0]);
              return answer && !answer.querySelector('.answer-pending') ? answer.innerHTML : null;"""

    def stable():
        first = app.execute(read, css)
        if not first:
            return False
        time.sleep(settle)
        return app.execute(read, css) == first
    return wait_for(stable, timeout=timeout)


# A 5 ms timer in the page whose longest gap between two runs tells how long
# its main thread was held at a time, layout and painting included: run
# STALL_MONITOR to start it, STALL to read the longest gap so far.
STALL_MONITOR = """
  window.__stall = { last: performance.now(), max: 0 };
  const tick = () => {
    const now = performance.now();
    window.__stall.max = Math.max(window.__stall.max, now - window.__stall.last);
    window.__stall.last = now;
    setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
"""
STALL = 'return Math.max(window.__stall.max, performance.now() - window.__stall.last)'
