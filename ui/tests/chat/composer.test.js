// The composer's suggestion list, the quick tools and favourites, and the
// tool library, in the real page (jsdom).
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { $, startPage } from './page.js';
import { TYPING_PAUSE_MS } from '../../src/action_status.js';

const SOURCES = [
  { id: 'k-1700000000000-aaaaaa', name: 'Città', path: '/c', status: 'ready', files: 2, sourceToken: '@Citta' },
  { id: 'k-1700000000000-bbbbbb', name: 'Archivio vecchio', path: '/a', status: 'ready', files: 1, active: false, sourceToken: '@Archivio_vecchio' },
];

beforeEach(() => {
  localStorage.clear();
  // The stored sources are re-indexed at start-up, which fails outside the desktop shell.
  vi.spyOn(console, 'error').mockImplementation(() => {});
  localStorage.setItem('pexa-chat-orlume-v1', JSON.stringify(SOURCES));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

// Types `before` with the caret after it and `after` following the caret.
function typeWithCaret(before, after = '') {
  const composer = $('composer');
  composer.value = before + after;
  composer.setSelectionRange(before.length, before.length);
  composer.dispatchEvent(new Event('input', { bubbles: true }));
}

function key(name, options = {}) {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...options });
  $('composer').dispatchEvent(event);
  return event;
}

function shown() {
  const popup = $('autocompletePopup');
  if (!popup.classList.contains('show')) return null;
  return [...popup.querySelectorAll('.ac-item .ac-id')].map((e) => e.textContent);
}

function selectedIndex() {
  return [...$('autocompletePopup').children].findIndex((item) => item.classList.contains('selected'));
}

describe('suggestions', () => {
  test.each([
    ['/co', ['/confronta']],
    ['/', ['/strict', '/source', '/confronta', '/verifica']],
    ['@arch', ['@Archivio_Locale', '@Archivio_vecchio']],
    ['@Citt', ['@Citta']],
    ['@Città', null],
    ['x@', null],
    ['testo #', ['#tabella', '#json']],
    ['riga\n#js', ['#json']],
    ['/zzz', null],
    ['nessun trigger', null],
  ])('typing %j lists %j', async (text, expected) => {
    await startPage();
    typeWithCaret(text);
    expect(shown()).toEqual(expected);
    expect($('composer').getAttribute('aria-expanded')).toBe(expected ? 'true' : 'false');
  });

  test('choosing keeps the text after the caret: "/con" before "fronta" gives "/confronta fronta"', async () => {
    const page = await startPage();
    typeWithCaret('/con', 'fronta');
    expect(page.appState.currentAcMatch).toEqual({ triggerWord: '/con', start: 0, end: 4 });
    const enter = key('Enter');
    expect(enter.defaultPrevented).toBe(true);
    expect($('composer').value).toBe('/confronta fronta');
    expect($('composer').selectionStart).toBe('/confronta '.length);
    expect(shown()).toBe(null);
    expect(page.appState.request.phase).toBe('idle');
  });

  test('arrows wrap around, Tab inserts the selection, Escape closes', async () => {
    await startPage();
    typeWithCaret('Vedi /');
    expect(selectedIndex()).toBe(0);
    key('ArrowUp');
    expect(selectedIndex()).toBe(3);
    expect($('composer').getAttribute('aria-activedescendant')).toBe('ac-option-3');
    key('ArrowDown');
    expect(selectedIndex()).toBe(0);
    key('ArrowDown');
    key('Tab');
    expect($('composer').value).toBe('Vedi /source ');
    typeWithCaret('Vedi /source #');
    key('Escape');
    expect(shown()).toBe(null);
    expect($('composer').hasAttribute('aria-activedescendant')).toBe(false);
  });

  test('the mouse: hovering selects, a click inserts, pressing does not take the focus', async () => {
    await startPage();
    $('composer').focus();
    typeWithCaret('@');
    const items = $('autocompletePopup').querySelectorAll('.ac-item');
    items[1].dispatchEvent(new MouseEvent('mouseenter'));
    expect(selectedIndex()).toBe(1);
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    items[1].dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    items[1].click();
    expect($('composer').value).toBe('@Citta ');
  });

  test('a click outside the composer frame closes the list; one inside keeps it', async () => {
    await startPage();
    typeWithCaret('/');
    $('composerBox').click();
    expect(shown()).not.toBe(null);
    $('historySearch').click();
    expect(shown()).toBe(null);
  });

  test.each([
    ['ciao', 'ciao @'],
    ['ciao ', 'ciao @'],
    ['', '@'],
  ])('"＋ Fonte" on %j gives %j and lists the sources', async (text, expected) => {
    await startPage();
    $('composer').value = text;
    $('attach').click();
    expect($('composer').value).toBe(expected);
    expect(shown()).toEqual(['@Archivio_Locale', '@Citta', '@Archivio_vecchio']);
    $('cmd').click();
    expect($('composer').value).toBe(`${expected} /`);
    expect(shown()).toHaveLength(4);
  });
});

describe('what a reader hears of the suggestions', () => {
  const PAUSE = Symbol('pause');

  // Each text the status region is given, in order.
  function recordSaid() {
    const said = [];
    new MutationObserver(() => said.push($('actionStatus').textContent))
      .observe($('actionStatus'), { childList: true, characterData: true, subtree: true });
    return said;
  }

  test.each([
    ['keys typed without a pause', ['/', '/c', '/co', PAUSE], ['1 suggerimento']],
    ['a pause after each key', ['/', PAUSE, '/s', PAUSE, '/st', PAUSE], ['4 suggerimenti', '2 suggerimenti', '1 suggerimento']],
    ['the list closed with Escape before the pause', ['/co', 'Escape', PAUSE], []],
    ['a key that leaves nothing to suggest', ['/co', '/cox', PAUSE], []],
    ['a suggestion chosen before the pause', ['/co', 'Enter', PAUSE], []],
  ])('%s', async (_label, steps, expected) => {
    await startPage();
    const said = recordSaid();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    for (const step of steps) {
      if (step === PAUSE) vi.advanceTimersByTime(TYPING_PAUSE_MS);
      else if (step.startsWith('/')) typeWithCaret(step);
      else key(step);
      await Promise.resolve();
    }
    expect(said).toEqual(expected);
    expect($('autocompletePopup').closest('[aria-live]')).toBe(null);
  });
});

describe('quick tools and favourites', () => {
  function quickTools() {
    return [...$('quickTools').querySelectorAll('.tool')].map((b) => b.textContent);
  }

  test('the default favourites in registry order; a click appends the id', async () => {
    await startPage();
    expect(quickTools()).toEqual(['＋ /confronta', '＋ @Archivio_Locale', '＋ #tabella']);
    $('composer').value = 'testo';
    $('quickTools').querySelector('.tool').click();
    expect($('composer').value).toBe('testo /confronta ');
    $('activeSpaceBtn').click();
    expect($('composer').value).toBe('testo /confronta @Archivio_Locale ');
  });

  test('a favourite toggled off in the library disappears at once and stays off after a restart', async () => {
    await startPage();
    $('openLibraryBtn').click();
    const titles = [...$('libraryContent').querySelectorAll('.lib-category-title')].map((e) => e.textContent);
    expect(titles).toEqual(['@ Fonti e Contesto', '/ Comandi Operativi', '# Formattazione']);
    const star = $('libraryContent').querySelector('[aria-label="Rimuovi /confronta dai preferiti"]');
    expect(star.getAttribute('aria-pressed')).toBe('true');
    star.click();
    expect(quickTools()).toEqual(['＋ @Archivio_Locale', '＋ #tabella']);
    expect($('libraryContent').querySelector('[aria-label="Aggiungi /confronta ai preferiti"]')).not.toBe(null);
    await vi.waitFor(() => expect(JSON.parse(localStorage.getItem('pexa-chat-favorite-tools-v1'))).toEqual(['@Archivio_Locale', '#tabella']), { timeout: 30000 });
    const citta = $('libraryContent').querySelector('[aria-label="Aggiungi @Citta ai preferiti"]');
    citta.click();
    expect(quickTools()).toEqual(['＋ @Archivio_Locale', '＋ @Citta', '＋ #tabella']);
    await startPage();
    expect(quickTools()).toEqual(['＋ @Archivio_Locale', '＋ @Citta', '＋ #tabella']);
  });

  test('a library item inserts its id and closes the library; Enter on the item does the same', async () => {
    await startPage();
    $('openLibraryBtn').click();
    expect($('cmdLibraryModal').open).toBe(true);
    const item = $('libraryContent').querySelector('[aria-label="Inserisci #json"]');
    item.click();
    expect($('composer').value).toBe('#json ');
    expect($('cmdLibraryModal').open).toBe(false);
    $('openLibraryBtn').click();
    $('libraryContent').querySelector('[aria-label="Inserisci /verifica"]')
      .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    expect($('composer').value).toBe('#json /verifica ');
    expect($('cmdLibraryModal').open).toBe(false);
  });

  test('a favourite whose source is gone shows no quick tool', async () => {
    localStorage.setItem('pexa-chat-favorite-tools-v1', JSON.stringify(['@Sparita', '#json']));
    await startPage();
    expect(quickTools()).toEqual(['＋ #json']);
  });
});
