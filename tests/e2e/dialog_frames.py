"""Opens a dialog of the page with a user's click and finds the first frame
of the window that shows it: WebKitWebDriver's screenshot copies the
window's composited frame, so the time from the click to the first
screenshot that shows the dialog is the time the user waits for it."""
import base64
import time

from chat_helpers import element
from png import read_png

# The dialogs the page opens from a button: the button, the dialog and its title.
DIALOGS = {
    'settings': ('#settingsBtn', 'settingsModal', 'settingsTitle'),
    'folder': ('#addOrlumeBtn', 'orlumeModal', 'orlumeTitle'),
    'library': ('#openLibraryBtn', 'cmdLibraryModal', 'cmdLibraryTitle'),
}

# The dialog's box and its panel colour, in screenshot pixels.
DIALOG_BOX = """
  const dialog = document.getElementById(arguments[0]);
  const k = window.devicePixelRatio || 1;
  const box = dialog.getBoundingClientRect();
  return { left: Math.ceil(box.left * k), top: Math.ceil(box.top * k), right: Math.floor(box.right * k),
           bottom: Math.floor(box.bottom * k), open: dialog.open,
           panel: getComputedStyle(dialog).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number) };
"""

def decode(png_base64):
    return read_png(base64.b64decode(png_base64))[2]


def distance(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def shows_dialog(rows, before, box):
    """True when the frame shows the dialog's box: its panel colour just
    inside its left edge, and the page just outside that edge darkened by the
    backdrop against the frame taken before the click, along its height."""
    ys = range(box['top'] + 24, box['bottom'] - 24, 16)
    if box['left'] < 12 or not ys:
        raise ValueError(f'the dialog leaves no page beside it to compare: {box}')
    inside = sum(distance(rows[y][box['left'] + 4], box['panel']) <= 12 for y in ys)
    darker = sum(sum(before[y][box['left'] - 8]) - sum(rows[y][box['left'] - 8]) >= 45 for y in ys)
    return inside >= 0.9 * len(ys) and darker >= 0.9 * len(ys)


def open_and_time(app, which, sample=lambda: 0, limit=30):
    """Clicks the dialog's button as a user would and takes screenshots until
    one shows the dialog. Answers (seconds from the click to that screenshot,
    how far `sample` (such as a processor time) moved from the click to that
    screenshot, the dialog's box); the two figures are None when no
    screenshot showed it within the limit."""
    button, dialog, _ = DIALOGS[which]
    before = decode(app._session('GET', '/screenshot'))
    target = element(app, button)
    frames = []
    at_click = sample()
    started = time.monotonic()
    app._session('POST', f'/element/{target}/click', {})
    def take():
        shot = app._session('GET', '/screenshot')
        frames.append((time.monotonic() - started, sample() - at_click, shot))

    # The pictures are decoded once the dialog is known to be open: decoding
    # one takes longer than a frame.
    while len(frames) < 2 or not app.execute('return document.getElementById(arguments[0]).open', dialog):
        take()
        if time.monotonic() - started > limit:
            break
    box = app.execute(DIALOG_BOX, dialog)
    seen = {}

    def shown(index):
        if index not in seen:
            seen[index] = shows_dialog(decode(frames[index][2]), before, box)
        return seen[index]

    while not shown(len(frames) - 1):
        if time.monotonic() - started > limit:
            return None, None, box
        take()
    # Once drawn the dialog stays: the first frame that shows it is found by halving.
    low, high = 0, len(frames) - 1
    while low < high:
        middle = (low + high) // 2
        if shown(middle):
            high = middle
        else:
            low = middle + 1
    return frames[low][0], frames[low][1], box
