import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const html = readFileSync(resolve(here, '../../index.html'), 'utf8');
const bodyHtml = html.match(/<body>([\s\S]*)<\/body>/)[1];

// The system colour scheme, switchable during a test.
function installColorScheme(dark) {
  const listeners = [];
  const query = {
    matches: dark,
    addEventListener: (_type, listener) => listeners.push(listener),
  };
  window.matchMedia = () => query;
  return (nowDark) => {
    query.matches = nowDark;
    for (const listener of listeners) listener({ matches: nowDark });
  };
}

async function startPage({ dark = false } = {}) {
  vi.resetModules();
  document.documentElement.setAttribute('data-theme', 'system');
  document.documentElement.removeAttribute('data-theme-preference');
  document.body.innerHTML = bodyHtml;
  const switchScheme = installColorScheme(dark);
  const app = await import('../../src/app.js');
  const missing = await app.startApp();
  const { appState } = await import('../../src/state/app_state.js');
  return { app, appState, missing, switchScheme, root: document.documentElement };
}

const $ = (id) => document.getElementById(id);

beforeEach(() => {
  localStorage.clear();
  vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64', userAgentData: undefined });
  // No model server: every request is refused as a closed port would be.
  vi.stubGlobal('fetch', vi.fn(async () => {
    throw new TypeError('fetch failed');
  }));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('markup', () => {
  test('every control id exists once and start-up finds them all', async () => {
    const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    expect(new Set(ids).size).toBe(ids.length);
    const { missing } = await startPage();
    expect(missing).toEqual([]);
  });

  test('no inline script or event-handler attribute (the policy would block them)', () => {
    expect(html).not.toMatch(/\son[a-z]+\s*=/i);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.map((m) => m[1].trim())).toEqual(['type="module" src="/src/main.js"']);
    expect(scripts.every((m) => m[2].trim() === '')).toBe(true);
  });
});

describe('start-up', () => {
  test('loads the stored state, marks the latest conversation active and fills the header', async () => {
    localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify([
      { id: 'a', title: 'Vecchia', updatedAt: 10, messages: [] },
      { id: 'b', title: 'Recente', updatedAt: 30, messages: [] },
      { id: 'c', title: 'Media', updatedAt: 20, messages: [] },
    ]));
    // Switched off, so the start-up re-index leaves its repaired status alone.
    localStorage.setItem('pexa-chat-orlume-v1', JSON.stringify([{ id: 'k-7', name: 'Contratti', path: '/c', status: 'bogus', active: false }]));
    const { appState } = await startPage();
    expect(appState.conversations.map((c) => c.id)).toEqual(['a', 'b', 'c']);
    expect(appState.activeId).toBe('b');
    expect([...appState.favoriteToolIds]).toEqual(['@Archivio_Locale', '/confronta', '#tabella']);
    expect(appState.currentOS).toBe('linux');
    expect($('systemMeta').textContent).toBe('0.9.9-beta.1 BETA · Local-first · LINUX');
    expect($('selectedModel').textContent).toBe('Runtime non disponibile');
    expect($('contextMessageLimit').textContent).toBe('4');
    expect($('runtimeStatus').textContent).toBe('OFFLINE');
    expect($('send').textContent).toBe('↑');
    // The repaired source list is written back.
    await Promise.resolve();
    expect(JSON.parse(localStorage.getItem('pexa-chat-orlume-v1'))[0].status).toBe('ready');
  });

  test('an unreadable stored source list is not replaced at start-up', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem('pexa-chat-orlume-v1', '[{"id":"k-7",');
    const { appState } = await startPage();
    await Promise.resolve();
    expect(appState.orlume).toEqual([]);
    expect(localStorage.getItem('pexa-chat-orlume-v1')).toBe('[{"id":"k-7",');
  });

  test('completes when storage refuses every read and write', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { appState, root } = await startPage();
    expect(appState.conversations).toEqual([]);
    expect(root.dataset.themePreference).toBe('system');
    expect($('themeBtn').textContent).toBe('◐');
  });

  test.each([
    ['the conversation column', 'conversation', 'Errore disegno conversazioni:'],
    ['the source list', 'orlumeList', 'Errore disegno Orlume:'],
  ])('a failure drawing %s at start-up is logged and every control is still bound', async (_name, id, logged) => {
    localStorage.setItem('pexa-chat-conversations-v1', '[{"id":"x","title":"T","updatedAt":1,"messages":[]}]');
    const replaceChildren = Element.prototype.replaceChildren;
    const draw = vi.spyOn(Element.prototype, 'replaceChildren').mockImplementation(function failOnce(...children) {
      if (this.id === id) throw new RangeError('Invalid time value');
      return replaceChildren.apply(this, children);
    });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { appState, root } = await startPage();
    expect(log).toHaveBeenCalledWith(logged, expect.any(RangeError));
    draw.mockRestore();
    $('themeBtn').click();
    await vi.waitFor(() => expect(root.dataset.themePreference).toBe('light'), { timeout: 30000 });
    $('newChat').click();
    expect(appState.conversations).toHaveLength(2);
  });

  test('a restart restores the conversations and the theme', async () => {
    const first = await startPage();
    $('themeBtn').click();
    await vi.waitFor(() => expect(first.root.dataset.themePreference).toBe('light'), { timeout: 30000 });
    localStorage.setItem('pexa-chat-conversations-v1', '[{"id":"x","title":"T","updatedAt":1,"messages":[]}]');
    const second = await startPage({ dark: true });
    expect(second.root.dataset.theme).toBe('light');
    expect(second.appState.activeId).toBe('x');
  });
});

describe('theme', () => {
  test('a stored theme "blue" is applied and stored as "system"; the button then cycles to light, dark, system', async () => {
    localStorage.setItem('pexa-chat-theme', 'blue');
    const { root } = await startPage({ dark: true });
    expect(root.dataset.theme).toBe('dark');
    expect(root.dataset.themePreference).toBe('system');
    expect(localStorage.getItem('pexa-chat-theme')).toBe('system');

    const seen = [];
    for (const expectedToast of ['Tema chiaro', 'Tema scuro', 'Tema di sistema']) {
      $('themeBtn').click();
      await vi.waitFor(() => expect($('toast').textContent).toBe(expectedToast), { timeout: 30000 });
      seen.push([root.dataset.themePreference, $('themeBtn').textContent, localStorage.getItem('pexa-chat-theme')]);
    }
    expect(seen).toEqual([
      ['light', '☀', 'light'],
      ['dark', '☾', 'dark'],
      ['system', '◐', 'system'],
    ]);
  });

  test.each([
    ['system', 'dark', 'system'],
    ['light', 'light', 'light'],
  ])('preference %s with the system switching to dark gives theme %s', async (preference, theme, kept) => {
    localStorage.setItem('pexa-chat-theme', preference);
    const { root, switchScheme } = await startPage({ dark: false });
    switchScheme(true);
    expect(root.dataset.theme).toBe(theme);
    expect(root.dataset.themePreference).toBe(kept);
  });

  test('a theme option marks itself and says so', async () => {
    await startPage();
    const dark = document.querySelector('.theme-option[data-theme="dark"]');
    dark.click();
    await vi.waitFor(() => expect(dark.getAttribute('aria-pressed')).toBe('true'), { timeout: 30000 });
    const pressed = [...document.querySelectorAll('.theme-option')].map((o) => [o.dataset.theme, o.classList.contains('active')]);
    expect(pressed).toEqual([['light', false], ['dark', true], ['system', false]]);
    expect($('toast').textContent).toBe('Tema scuro');
  });

  test('a failed theme write keeps the theme in force and cycling moves on', async () => {
    await startPage();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    $('themeBtn').click();
    await vi.waitFor(() => expect(document.documentElement.dataset.themePreference).toBe('light'), { timeout: 30000 });
    $('themeBtn').click();
    await vi.waitFor(() => expect(document.documentElement.dataset.themePreference).toBe('dark'), { timeout: 30000 });
  });
});

describe('dialogs', () => {
  test('settings open, close on the backdrop and give the focus back to their button', async () => {
    await startPage();
    const modal = $('settingsModal');
    $('settingsBtn').click();
    expect(modal.open).toBe(true);
    modal.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(modal.open).toBe(false);
    expect(document.activeElement).toBe($('settingsBtn'));
  });

  test('the folder dialog opens from its button and closes on Annulla', async () => {
    await startPage();
    $('addOrlumeBtn').click();
    expect($('orlumeModal').open).toBe(true);
    $('cancelOrlume').click();
    expect($('orlumeModal').open).toBe(false);
    expect(document.activeElement).toBe($('addOrlumeBtn'));
  });
});

describe('header and conversation bindings', () => {
  test('the strict and source toggles flip their flag, their look and say so', async () => {
    const { appState } = await startPage();
    $('strictBtn').click();
    expect([appState.strictMode, $('strictBtn').getAttribute('aria-pressed'), $('strictBtn').classList.contains('enabled'), $('toast').textContent])
      .toEqual([true, 'true', true, 'Modalità Strict attiva']);
    $('sourceBtn').click();
    $('sourceBtn').click();
    expect([appState.sourceMode, $('sourceBtn').getAttribute('aria-pressed'), $('toast').textContent])
      .toEqual([false, 'false', 'Provenienza opzionale']);
  });

  test('the model menu opens from its trigger and closes on a click elsewhere', async () => {
    await startPage();
    $('modelTrigger').click();
    expect([$('modelMenu').classList.contains('open'), $('modelTrigger').getAttribute('aria-expanded')]).toEqual([true, 'true']);
    $('modelMenu').click();
    expect($('modelMenu').classList.contains('open')).toBe(true);
    $('chatScroll').click();
    expect([$('modelMenu').classList.contains('open'), $('modelTrigger').getAttribute('aria-expanded')]).toEqual([false, 'false']);
  });

  test('a suggested prompt fills the composer and sends nothing', async () => {
    const { appState } = await startPage();
    document.querySelector('.suggestion[data-prompt="Quanto ammonta la penale di recesso?"] span').click();
    expect($('composer').value).toBe('Quanto ammonta la penale di recesso?');
    expect(document.activeElement).toBe($('composer'));
    expect(appState.request.phase).toBe('idle');
  });
});
