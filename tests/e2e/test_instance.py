"""One window per data folder: a second launch on the same data hands over to
the running window and ends; other data folders keep their own window."""
import ctypes
import os
import subprocess
import unittest

from chat_helpers import wait_for, wait_interactive
from webdriver import APP, AppSession, end_process


def take_keyboard_focus_away():
    """Gives the X keyboard focus to nobody, as when the user works in another
    program; the app's window then reports that it is not focused."""
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError('cannot open the X display')
    try:
        # None as the focus window, RevertToNone, CurrentTime.
        x11.XSetInputFocus(display, 0, 0, 0)
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)


def data_env(home, bus=None):
    """The environment of a launch on `home`'s folders, with or without a session bus."""
    env = dict(os.environ)
    env.update({
        'XDG_DATA_HOME': os.path.join(home, 'data'),
        'XDG_CONFIG_HOME': os.path.join(home, 'config'),
        'XDG_CACHE_HOME': os.path.join(home, 'cache'),
        'HOME': home,
    })
    env.pop('DBUS_SESSION_BUS_ADDRESS', None)
    if bus:
        env['DBUS_SESSION_BUS_ADDRESS'] = bus
    return env


class SessionBus:
    """A private session bus of our own, ended with the test."""

    def __init__(self):
        self.process = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError('the session bus did not start')

    def stop(self):
        end_process(self.process, 5)
        self.process.stdout.close()


def focused(app):
    return app.execute('return document.hasFocus()')


class SingleInstanceTest(unittest.TestCase):
    def test_a_second_launch_on_the_same_data_brings_the_window_forward_and_ends(self):
        for with_bus in (False, True):
            with self.subTest(session_bus=with_bus):
                bus = SessionBus() if with_bus else None
                address = bus.address if bus else None
                extra = {'DBUS_SESSION_BUS_ADDRESS': address} if address else {}
                first = other = None
                try:
                    first = AppSession(extra_env=extra)
                    self.assertTrue(wait_interactive(first))
                    # Another data folder is another instance, with its own window.
                    other = AppSession(extra_env=extra)
                    self.assertTrue(wait_interactive(other))
                    self.assertEqual(other.execute('return location.origin'), 'app://localhost')

                    first.execute("localStorage.setItem('vantor-instance-probe', 'primo')")
                    take_keyboard_focus_away()
                    self.assertTrue(wait_for(lambda: not focused(first)), 'the window kept the focus')

                    second = subprocess.run([APP], env=data_env(first.home, address), capture_output=True,
                                            text=True, timeout=120)
                    self.assertEqual((second.returncode, second.stderr), (0, ''))
                    self.assertTrue(wait_for(lambda: focused(first)), 'the running window was not brought forward')
                    # The running instance goes on as before, and so does the other one.
                    self.assertEqual(first.execute("return localStorage.getItem('vantor-instance-probe')"), 'primo')
                    self.assertEqual(other.execute('return document.readyState'), 'complete')
                    self.assertEqual(other.close(), 0)

                    # Once the window has closed, the next launch opens its own
                    # again over what the first one left in the folder.
                    self.assertEqual(first.close(), 0)
                    again = AppSession(home=first.home, extra_env=extra)
                    try:
                        self.assertEqual(wait_for(lambda: again.execute(
                            "return localStorage.getItem('vantor-instance-probe')")), 'primo')
                    finally:
                        self.assertEqual(again.close(), 0)
                finally:
                    for app in (other, first):
                        if app:
                            app.close()
                            app.cleanup()
                    if bus:
                        bus.stop()


if __name__ == '__main__':
    unittest.main()
