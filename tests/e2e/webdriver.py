"""A small WebDriver client that starts the test variant of the app through
WebKitWebDriver and drives its real window. Each AppSession gets its own
data folders, so tests never share page storage or grants."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.environ.get('VANTOR_BUILD_DIR', os.path.join(ROOT, 'build'))
APP = os.path.join(BUILD, 'vantor-test')
# The tests' stand-in model server; vantor-test runs it when VANTOR_TEST_COMPANION names it.
FAKE_SERVER = os.path.join(BUILD, 'tests', 'fake-llama-server', 'fake-llama-server')
WRAPPER = os.path.join(os.path.dirname(__file__), 'launch.sh')
ARTIFACTS = os.path.join(ROOT, 'artifacts')


def alive(pid):
    """True while the process exists and has not ended (a zombie has ended)."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


def process_tree(root_pid):
    """The ids of a process and of every process below it, as they are now."""
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, stack = [], [root_pid]
    while stack:
        pid = stack.pop()
        found.append(pid)
        stack.extend(children.get(pid, []))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


# Defines vantorCall(cmd, argsText, id) in the page: the same transport the
# page's bridge module uses, answering [kind, text].
CALL_HELPER = """
  if (!window.vantorCall) {
    const waiting = new Map();
    window.addEventListener('vantor:reply', (event) => {
      const d = event.detail, bar = d.indexOf('|'), id = Number(d.slice(0, bar));
      const done = waiting.get(id);
      if (!done) return;
      waiting.delete(id);
      done([d.charAt(bar + 1) === 'o' ? 'ok' : 'err', d.slice(bar + 2)]);
    });
    let next = 1e9;
    window.vantorCall = (cmd, args) => new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      window.dispatchEvent(new CustomEvent('vantor:call', { detail: JSON.stringify({ id, cmd, bytes: false }) + '\\n' + args }));
    });
  }
"""



def end_process(process, timeout=10):
    """Asks a child process to end; kills it if it has not within the timeout."""
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()

class WebDriverError(Exception):
    pass


class AppSession:
    """One run of the app. `home` holds XDG data and config folders; pass the
    same home to a second session to see what the first one kept."""

    def __init__(self, home=None, extra_env=None, launcher=None, cwd=None):
        # `launcher`: a command and its options that run the app in its
        # place (the app's path is appended), such as setpriv. `cwd`: the
        # working folder the app starts in (the test's own when None).
        self.launcher = list(launcher or [])
        self.cwd = cwd
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix='vantor-e2e-')
        self.status_file = os.path.join(self.home, 'exit-status')
        self.start_file = os.path.join(self.home, 'exec-ns')
        self.stderr_file = os.path.join(self.home, 'stderr.log')
        for name in ('data', 'config', 'cache'):
            os.makedirs(os.path.join(self.home, name), exist_ok=True)
        env = dict(os.environ)
        env.update({
            'XDG_DATA_HOME': os.path.join(self.home, 'data'),
            'XDG_CONFIG_HOME': os.path.join(self.home, 'config'),
            'XDG_CACHE_HOME': os.path.join(self.home, 'cache'),
            'HOME': self.home,
        })
        # Under Xvfb the web view paints through Mesa's software GL, which
        # now and then crashes the web process (a read of freed memory in
        # swrast_dri.so) when the painting workers and the compositor use
        # their GL contexts at the same time, most often while a long table
        # is drawn. Painting with the CPU leaves GL to the compositor alone;
        # the page's own thread does the same work either way.
        env.setdefault('WEBKIT_SKIA_ENABLE_CPU_RENDERING', '1')
        env.update(extra_env or {})
        for stale in (self.status_file, self.start_file):
            if os.path.exists(stale):
                os.remove(stale)
        # A loaded machine can miss the first start; one more try then fails clearly.
        for attempt in (1, 2):
            try:
                self._start(env)
                break
            except Exception:
                self._stop_driver()
                if attempt == 2:
                    raise

    def _start(self, env):
        self.port = free_port()
        self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=env, cwd=self.cwd,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with socket.create_connection(('127.0.0.1', self.port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.05)
        caps = {'capabilities': {'alwaysMatch': {
            'browserName': 'vantor-test',
            'webkitgtk:browserOptions': {'binary': WRAPPER,
                                         'args': self._app_args()},
            # A safety limit for asynchronous scripts (WebDriver's own is 30 s),
            # which a busy machine may need for the bridge's larger tests.
            'timeouts': {'script': 120000},
        }}}
        answer = self._request('POST', '/session', caps, timeout=90)
        self.session = answer['sessionId']

    def _app_args(self):
        """The wrapper's arguments: the program it runs, its three files, then that program's own arguments."""
        if not self.launcher:
            return [APP, self.status_file, self.start_file, self.stderr_file]
        return [self.launcher[0], self.status_file, self.start_file, self.stderr_file, *self.launcher[1:], APP]

    def _stop_driver(self):
        driver = getattr(self, 'driver', None)
        if driver and driver.poll() is None:
            end_process(driver, 5)

    # -- protocol -------------------------------------------------------------
    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                value = json.loads(response.read())['value']
        except urllib.error.HTTPError as error:
            value = json.loads(error.read())['value']
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}")
        return value

    def _session(self, method, path, body=None, timeout=60):
        return self._request(method, f'/session/{self.session}{path}', body, timeout)

    def execute(self, script, *args):
        return self._session('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def execute_async(self, script, *args, timeout=150):
        return self._session('POST', '/execute/async', {'script': script, 'args': list(args)}, timeout)

    def url(self):
        return self._session('GET', '/url')

    def navigate(self, url):
        return self._session('POST', '/url', {'url': url})

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        png = base64.b64decode(self._session('GET', '/screenshot'))
        path = os.path.join(ARTIFACTS, name)
        with open(path, 'wb') as out:
            out.write(png)
        return path

    # -- the page's bridge ----------------------------------------------------
    def invoke(self, cmd, args=None, raw_args=None):
        """Calls a command the way the page does; answers ('ok', value) or ('err', text)."""
        script = CALL_HELPER + """
          const [cmd, args, done] = arguments;
          window.vantorCall(cmd, args).then(done);
        """
        payload = raw_args if raw_args is not None else json.dumps(args if args is not None else {})
        kind, value = self.execute_async(script, cmd, payload)
        # The answer travels back as the JSON text the native side wrote, so
        # key order survives the trip through the driver.
        return (kind, json.loads(value)) if kind == 'ok' else (kind, value)

    # -- end ------------------------------------------------------------------
    def close(self, timeout=20):
        """Closes the window as a user would and answers the app's exit status."""
        try:
            self._session('DELETE', '', timeout=timeout)
        except Exception:
            pass
        status = None
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.status_file):
                with open(self.status_file) as f:
                    text = f.read().strip()
                if text:
                    status = int(text)
                    break
            time.sleep(0.05)
        self._stop_driver()
        return status

    def app_pid(self):
        """The id of this session's app process (found by its data folders), or None."""
        return self.process_id('vantor-test')

    def process_id(self, name):
        """The id of this session's process named `name` (found by its data folders), or None."""
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open(f'/proc/{entry}/comm') as f:
                    comm = f.read().strip()
                with open(f'/proc/{entry}/environ', 'rb') as f:
                    environ = f.read().split(b'\0')
            except OSError:
                continue
            if comm == name and f'HOME={self.home}'.encode() in environ:
                return int(entry)
        return None

    def stderr(self):
        try:
            with open(self.stderr_file) as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def cleanup(self):
        if self.owns_home:
            shutil.rmtree(self.home, ignore_errors=True)


class AttachedAppSession(AppSession):
    """A run of the app that WebDriver reaches through the web view's
    inspector server rather than starting it. WebDriver ends its session when
    the page's process ends, yet the app lives on and loads its page again:
    `reattach` opens a new session on the same window. The session does not
    own the app, so `close` closes the window as the user does and waits for
    the app to end."""

    def _start(self, env):
        inspector = free_port()
        env = dict(env, WEBKIT_INSPECTOR_SERVER=f'127.0.0.1:{inspector}')
        self.app = subprocess.Popen([WRAPPER, *self._app_args()], env=env, cwd=self.cwd,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.port = free_port()
            self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}', f'--target=127.0.0.1:{inspector}'],
                                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 60
            while True:
                try:
                    self._attach()
                    return
                except (OSError, WebDriverError):
                    # Until the app's inspector server and the driver both listen.
                    if time.time() > deadline:
                        raise
                    time.sleep(0.2)
        except Exception:
            end_process(self.app, 5)
            raise

    def _attach(self):
        caps = {'capabilities': {'alwaysMatch': {'browserName': 'vantor-test', 'timeouts': {'script': 120000}}}}
        self.session = self._request('POST', '/session', caps, timeout=90)['sessionId']

    def reattach(self, timeout=60):
        """Opens a new session once the driver has ended the one whose page
        ended (it does so at the next call to that page)."""
        deadline = time.time() + timeout
        while True:
            try:
                self.execute('return 1')
            except WebDriverError:
                pass
            try:
                self._attach()
                return
            except WebDriverError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def web_processes(self):
        """The ids of the app's web processes as they are now."""
        found = []
        for pid in process_tree(self.app_pid() or -1)[1:]:
            try:
                with open(f'/proc/{pid}/comm') as f:
                    if f.read().strip() == 'WebKitWebProces' and alive(pid):
                        found.append(pid)
            except OSError:
                pass
        return found

    def close(self, timeout=20):
        pid = self.app_pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()
        self._stop_driver()
        try:
            with open(self.status_file) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return None
        return int(text) if text else None
