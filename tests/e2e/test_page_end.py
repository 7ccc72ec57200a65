"""The page's process ends (SIGKILL to the app's web process, as the
system's memory killer ends it) and the window loads the page again, in the
real window: the question and the answer shown up to about a second before
the end are kept, the answer marked as cut short, and the page says what
happened. A page that keeps ending is not loaded in a loop, and the model
server and the close go on as they are.

WebDriver ends its session when the page's process ends, so these tests
reach the app through its inspector server and open a new session on the
same window after each end (webdriver.AttachedAppSession)."""
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from chat_helpers import ENTER, FakeModelServer, idle, port_in_use, stored_conversations, toast, type_keys, wait_for, \
    wait_interactive
from test_long_use import ANSWERS, REPLY, check_kept_answer
from test_runtime import MODEL_FILE
from webdriver import FAKE_SERVER, AttachedAppSession, WebDriverError, alive, end_process

END_NOTE = {'label': '[CHIUSURA]', 'value': 'Generazione interrotta dalla chiusura imprevista della pagina.'}
RELOADED = 'La pagina si è chiusa in modo imprevisto ed è stata ricaricata.'
ANSWER_KEPT = 'La risposta in corso è conservata fin dove era arrivata.'
RELOAD_LINE = re.compile(r'^vantor: il processo della pagina è terminato per un arresto anomalo: '
                         r'la pagina viene ricaricata$', re.M)
GIVE_UP_LINE = re.compile(r'^vantor: il processo della pagina è terminato tre volte in un minuto: '
                          r'la pagina non viene ricaricata$', re.M)


def end_page(app):
    """Ends the page's process as the system's memory killer does; answers
    when it did (on the wall clock)."""
    pages = wait_for(app.web_processes, timeout=30)
    assert pages, 'the app has no web process'
    for pid in pages:
        os.kill(pid, signal.SIGKILL)
    return time.time()


def page_after_end(app):
    """Reaches the page the window loaded after the end, once it is interactive."""
    app.reattach()
    try:
        interactive = wait_interactive(app)
    except WebDriverError as error:
        # The driver's own words for a page that is gone.
        raise AssertionError(f'no page was loaded after the end ({error})') from None
    assert interactive, 'the page loaded after the end never became interactive'


@contextlib.contextmanager
def screen_in_file(width=1280, height=800):
    """An X screen of its own, smaller than the window (which then covers it
    whole), whose pixels Xvfb keeps in a file: what the window shows when no
    page is there to take a screenshot of. Answers the display and the file."""
    folder = tempfile.mkdtemp(prefix='vantor-e2e-screen-')
    read, write = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', f'{width}x{height}x24',
                             '-fbdir', folder, '-nolisten', 'tcp'], pass_fds=[write],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as answer:
            display = answer.readline().strip()
        if not display:
            raise unittest.SkipTest('Xvfb did not start a screen of its own')
        yield f':{display}', os.path.join(folder, 'Xvfb_screen0')
    finally:
        end_process(xvfb, 5)
        shutil.rmtree(folder, ignore_errors=True)


def drawn_box(screen_file):
    """The box (left, top, right, bottom) of the pixels of a 32-bit XWD
    screen that differ from its top-left corner, or None when none do."""
    with open(screen_file, 'rb') as f:
        data = f.read()
    fields = struct.unpack('>25I', data[:100])
    header, width, height, bits, line, colours = fields[0], fields[4], fields[5], fields[11], fields[12], fields[19]
    assert bits == 32, f'a screen of {bits} bits per pixel'
    pixels = memoryview(data)[header + 12 * colours:]
    background = bytes(pixels[0:4])
    box = None
    for y in range(height):
        row = bytes(pixels[y * line:y * line + 4 * width])
        if row == background * width:
            continue
        xs = [x for x in range(width) if row[4 * x:4 * x + 4] != background]
        left, right = xs[0], xs[-1]
        box = (left, y, right, y) if box is None else (min(box[0], left), box[1], max(box[2], right), y)
    return box


class PageEndTest(unittest.TestCase):
    def new_home(self):
        home = tempfile.mkdtemp(prefix='vantor-e2e-end-')
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        return home

    def open_app(self, home, **env):
        app = AttachedAppSession(home=home, extra_env=env)
        self.addCleanup(app.close)
        self.assertTrue(wait_interactive(app))
        return app

    def test_an_end_mid_answer_reloads_the_page_with_the_question_and_the_answer_so_far(self):
        if port_in_use(8080):
            self.skipTest('something already listens on 127.0.0.1:8080')
        server = FakeModelServer(load_ms=0, reply=REPLY, token_ms=150)
        self.addCleanup(server.stop)
        app = self.open_app(self.new_home())
        self.assertTrue(wait_for(lambda: app.execute(
            "return document.getElementById('runtimeStatus').textContent") == 'PRONTO'))
        type_keys(app, '#composer', 'Quanto vale la penale?')
        type_keys(app, '#composer', ENTER)
        shown = wait_for(lambda: (lambda t: t if t and len(t) > 60 else None)(app.execute(
            f"return document.querySelector('{ANSWERS} .text-content')?.textContent")), timeout=60)
        self.assertTrue(shown)
        # What was shown a little over a second before the end is what must be kept at least.
        time.sleep(1.2)
        self.assertFalse(idle(app), 'the answer ended before the page did')
        ended_at = end_page(app)

        page_after_end(app)
        started_at = app.execute('return performance.timeOrigin') / 1000
        self.assertLess(started_at - ended_at, 3, 'the page was not loaded again within 3 s of the end')
        self.assertEqual(toast(app), f'{RELOADED} {ANSWER_KEPT}')
        self.assertRegex(app.stderr(), RELOAD_LINE)

        # What was shown a second before the end is kept, cut short by the end.
        check_kept_answer(self, app, shown, END_NOTE)
        # The page works on: the next question is answered in full.
        type_keys(app, '#composer', 'E la disdetta?')
        type_keys(app, '#composer', ENTER)
        self.assertTrue(wait_for(lambda: idle(app) and len(stored_conversations(app)[0]['messages']) == 4, timeout=90))
        self.assertEqual(stored_conversations(app)[0]['messages'][3]['status'], 'complete')
        self.assertEqual(app.close(), 0)

    def test_a_page_that_keeps_ending_is_not_loaded_in_a_loop(self):
        home = self.new_home()
        models = os.path.join(home, 'data', 'app.pexa.local', 'models')
        os.makedirs(models)
        content = b'a small test model\n' * 64
        with open(os.path.join(models, MODEL_FILE), 'wb') as out:
            out.write(content)
        display, screen = self.enterContext(screen_in_file(1280, 800))
        app = self.open_app(home, VANTOR_TEST_CATALOG_URL='https://127.0.0.1:9/model.gguf',
                            VANTOR_TEST_CATALOG_SHA256=hashlib.sha256(content).hexdigest(),
                            VANTOR_TEST_COMPANION=FAKE_SERVER, DISPLAY=display)
        kind, started = app.invoke('start_managed_runtime')
        self.assertEqual(kind, 'ok', started)
        self.assertEqual(app.invoke('wait_managed_runtime_ready')[0], 'ok')
        stored = json.dumps([{'id': 'chat-1', 'title': 'Penale', 'preview': 'La penale', 'updatedAt': 1700000000000,
                              'messages': [{'role': 'user', 'text': 'La penale?', 'timestamp': 1700000000000}]}])
        app.execute('localStorage.setItem(arguments[0], arguments[1])', 'pexa-chat-conversations-v1', stored)

        # Two ends within a minute: the page comes back each time, and the
        # model server it used keeps serving.
        for _ in range(2):
            end_page(app)
            page_after_end(app)
            self.assertEqual(toast(app), RELOADED)
            kind, status = app.invoke('get_managed_runtime_status')
            self.assertEqual((kind, status['status'], status['pid']), ('ok', 'process_started', started['pid']))
        self.assertEqual(app.execute('return localStorage.getItem(arguments[0])', 'pexa-chat-conversations-v1'), stored)

        # The third: the window shows its message and loads nothing more.
        pages_before = set(app.web_processes())
        end_page(app)
        self.assertTrue(wait_for(lambda: GIVE_UP_LINE.search(app.stderr()), timeout=30), app.stderr())
        time.sleep(3)
        self.assertEqual([pid for pid in app.web_processes() if pid not in pages_before], [],
                         'the page was loaded again')
        self.assertTrue(alive(app.app_pid()))
        self.assertTrue(alive(started['pid']), 'the model server stopped with the page')
        # The window holds the message alone, a block in its middle, in
        # place of the page's last frame, which filled it.
        box = drawn_box(screen)
        self.assertIsNotNone(box, 'the window shows nothing')
        left, top, right, bottom = box
        self.assertLess(right - left, 1280 // 2, box)
        self.assertLess(bottom - top, 800 // 4, box)
        self.assertGreater(min(left, top, 1280 - right, 800 - bottom), 200, box)

        # Closing still ends the app, and the model server with it.
        self.assertEqual(app.close(), 0)
        self.assertTrue(wait_for(lambda: not alive(started['pid']), timeout=30), 'the server outlived the app')


if __name__ == '__main__':
    unittest.main()
