// The conversation list and its actions in the real page (jsdom).
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { $, startPage, storedConversations } from './page.js';
import { HISTORY_FIRST_PART } from '../../src/renderers/history.js';
import { TYPING_PAUSE_MS } from '../../src/action_status.js';

function at(daysAgo, hour, minute) {
  const date = new Date();
  date.setDate(date.getDate() - daysAgo);
  date.setHours(hour, minute, 0, 0);
  return date.getTime();
}

function conversation(id, title, updatedAt, messages = [], preview = '') {
  return { id, title, preview, updatedAt, messages };
}

function seed(conversations) {
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify(conversations));
}

function listed() {
  return [...$('historyList').children].filter((e) => !e.hidden).map((element) => {
    if (element.classList.contains('history-group')) return `# ${element.textContent}`;
    if (element.classList.contains('history-item')) {
      return `${element.querySelector('.history-item-title').textContent} ${element.querySelector('.history-item-time').textContent}`;
    }
    return element.textContent;
  });
}

function search(text) {
  $('historySearch').value = text;
  $('historySearch').dispatchEvent(new Event('input', { bubbles: true }));
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(window, 'confirm').mockReturnValue(true);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('list', () => {
  test('newest first, one header per day label, each item with its hour and minute', async () => {
    const march3 = new Date(new Date().getFullYear() - 1, 2, 3, 9, 5).getTime();
    seed([
      conversation('a', 'Marzo', march3),
      conversation('b', 'Oggi presto', at(0, 0, 1)),
      conversation('c', 'Ieri', at(1, 23, 59)),
      conversation('d', 'Oggi tardi', at(0, 0, 2)),
      conversation('e', 'Pari merito', at(0, 0, 1)),
    ]);
    await startPage();
    expect(listed()).toEqual([
      '# Oggi', 'Oggi tardi 00:02', 'Oggi presto 00:01', 'Pari merito 00:01',
      '# Ieri', 'Ieri 23:59',
      '# 3 marzo', 'Marzo 09:05',
    ]);
    const active = $('historyList').querySelector('.history-item.active');
    expect(active.getAttribute('aria-current')).toBe('true');
    expect(active.getAttribute('aria-label')).toBe('Apri conversazione Oggi tardi');
    expect($('historyList').querySelector('.history-item-preview').textContent).toBe('Nessun messaggio');
  });

  test.each([
    ['a word only in a message', 'penale', ['Contratto']],
    ['the same word in capitals, with blanks around', '  PENALE ', ['Contratto']],
    ['a word of a title', 'ferie', ['Ferie']],
    ['a word of a preview', 'riassunto', ['Note']],
    ['nothing matches', 'zzz', ['Nessuna conversazione trovata.']],
    ['an empty search', '', ['Ferie', 'Note', 'Contratto']],
  ])('search: %s', async (_name, text, expected) => {
    seed([
      conversation('c', 'Contratto', 1000, [{ role: 'user', text: 'La Penale di recesso?', timestamp: 1 }]),
      conversation('n', 'Note', 2000, [], 'un riassunto breve'),
      conversation('f', 'Ferie', 3000),
    ]);
    await startPage();
    search(text);
    expect(listed().filter((line) => !line.startsWith('#')).map((line) => line.replace(/ \d\d:\d\d$/, ''))).toEqual(expected);
  });

  test.each([
    ['one found', ['p', 'pe', 'pen'], ['1 conversazione trovata']],
    ['several found', ['n', 'no'], ['2 conversazioni trovate']],
    ['none found', ['z', 'zz'], ['Nessuna conversazione trovata.']],
  ])('search: the number %s is said once typing pauses', async (_name, keys, expected) => {
    seed([
      conversation('c', 'Contratto', 1000, [{ role: 'user', text: 'La Penale di recesso?', timestamp: 1 }]),
      conversation('n', 'Note', 2000, [], 'un riassunto breve'),
      conversation('f', 'Ferie', 3000, [], 'nota'),
    ]);
    await startPage();
    const said = [];
    new MutationObserver(() => said.push($('actionStatus').textContent))
      .observe($('actionStatus'), { childList: true, characterData: true, subtree: true });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      for (const text of keys) search(text);
      await Promise.resolve();
      expect(said).toEqual([]);
      vi.advanceTimersByTime(TYPING_PAUSE_MS);
      await Promise.resolve();
      expect(said).toEqual(expected);
      expect($('historyList').closest('[aria-live]')).toBe(null);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a long history drawn at start-up in two parts ends as the whole list; a search meanwhile drops the rest', async () => {
    // Three days of equal share: the first part ends in the middle of the second day.
    const count = HISTORY_FIRST_PART * 2;
    const long = Array.from({ length: count }, (_, index) =>
      conversation(`c${index}`, `Conversazione ${index}`, at(Math.floor((index * 3) / count), 12, 0) - index));
    seed(long);
    const { history } = await startPage();
    const { renderHistory } = history;
    const firstPart = listed();
    renderHistory();
    const whole = listed();
    expect(whole.filter((line) => !line.startsWith('#'))).toHaveLength(long.length);
    expect(firstPart).toEqual(whole.slice(0, firstPart.length));
    expect(firstPart.length).toBeLessThan(whole.length);

    renderHistory({ firstPart: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(listed()).toEqual(whole);

    renderHistory({ firstPart: true });
    search('Conversazione 1');
    const found = listed();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(listed()).toEqual(found);
  });

  // Every drawing of the list ends as a fresh start would draw the same
  // conversations, and keeps the very elements of the items that show the
  // same: the window lays out and paints only what changed.
  test.each([
    ['an answer moves its conversation to the top', (page) => {
      Object.assign(page.appState.conversations.find((c) => c.id === 'c4'), { preview: 'La risposta', updatedAt: at(0, 23, 0) });
    }, ['c4']],
    ['another conversation is opened', (page) => { page.appState.activeId = 'c3'; }, ['c0', 'c3']],
    ['a new conversation', (page) => page.appState.conversations.unshift(conversation('n', 'Nuova', at(0, 23, 30))), ['n']],
    ['one is deleted', (page) => page.appState.conversations.splice(2, 1), []],
    ['the last of a day is deleted', (page) => page.appState.conversations.splice(3, 1), []],
    ['a title changed in place', (page) => { page.appState.conversations[5].title = 'Rinominata'; }, ['c5']],
    ['a search typed, then emptied', () => { search('conversazione 1'); search(''); }, ['c0', 'c2', 'c3', 'c4', 'c5']],
  ])('after %s the list is as a fresh start draws it; unchanged items keep their elements', async (_name, change, changed) => {
    const days = [0, 0, 0, 1, 2, 2];
    seed(days.map((day, n) => conversation(`c${n}`, `Conversazione ${n}`, at(day, 12 - n, 0), [], `Anteprima ${n}`)));
    const page = await startPage();
    const drawn = () => [...$('historyList').children].filter((e) => !e.hidden).map((e) => (e.classList.contains('history-item')
      ? [e.dataset.id, e.textContent, e.classList.contains('active'), e.getAttribute('aria-label')].join('|')
      : `# ${e.textContent}`));
    const items = () => new Map([...$('historyList').querySelectorAll('.history-item')].map((e) => [e.dataset.id, e]));
    const before = items();
    change(page);
    page.history.renderHistory();
    const after = items();
    const shown = drawn();
    for (const [id, element] of after) expect([id, element === before.get(id)]).toEqual([id, !changed.includes(id)]);

    const { activeId } = page.appState;
    seed(page.appState.conversations);
    const fresh = await startPage();
    fresh.appState.activeId = activeId;
    fresh.history.renderHistory();
    expect(shown).toEqual(drawn());
  });

  test('an item whose time no date can hold is drawn without it, and the rest as usual', async () => {
    seed([conversation('a', 'A', at(0, 10, 0))]);
    const page = await startPage();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    page.appState.conversations.push(conversation('z', 'Fuori scala', 1e300));
    page.history.renderHistory();
    expect(listed()).toEqual(['Fuori scala ', '# Oggi', 'A 10:00']);
    expect(console.error).toHaveBeenCalledWith('Errore data conversazione:', expect.any(RangeError));
  });

  test('a click on an item opens it; Enter and Space on the item open it too', async () => {
    seed([conversation('x', 'Primo', 1000, [{ role: 'user', text: 'ciao x', timestamp: 1 }]), conversation('y', 'Secondo', 2000)]);
    const page = await startPage();
    const item = (id) => $('historyList').querySelector(`[data-id="${id}"]`);
    item('x').click();
    expect(page.appState.activeId).toBe('x');
    expect($('conversation').textContent).toContain('ciao x');
    for (const key of ['Enter', ' ']) {
      item(key === 'Enter' ? 'y' : 'x').dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    }
    expect(page.appState.activeId).toBe('x');
  });

  test.each([
    ['the list', false, (id) => `history-item ${id}`],
    ['the open drawer, which closes', true, () => 'menuToggle'],
  ])('Enter on a focused item in %s opens it and keeps the keyboard on the page\'s controls', async (_name, inDrawer, expected) => {
    seed([conversation('x', 'Primo', 1000), conversation('y', 'Secondo', 2000)]);
    await startPage();
    if (inDrawer) $('chatSidebar').classList.add('open');
    $('historyList').querySelector('[data-id="x"]').focus();
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    const focused = document.activeElement;
    const seen = focused.classList.contains('history-item') ? `history-item ${focused.dataset.id}` : focused.id;
    expect([seen, $('chatSidebar').classList.contains('open')]).toEqual([expected('x'), false]);
  });
});

describe('delete', () => {
  test('deleting the active one of three activates the most recently updated of the others', async () => {
    seed([conversation('a', 'A', 3000), conversation('b', 'B', 1000), conversation('c', 'C', 2000)]);
    const page = await startPage();
    expect(page.appState.activeId).toBe('a');
    $('historyList').querySelector('[data-id="a"] .history-item-delete').click();
    await vi.waitFor(() => expect(page.appState.activeId).toBe('c'), { timeout: 30000 });
    expect(window.confirm).toHaveBeenCalledWith('Eliminare la conversazione “A”?');
    expect(storedConversations().map((c) => c.id)).toEqual(['b', 'c']);
    expect($('toast').textContent).toBe('Conversazione eliminata');
  });

  test('deleting the last one shows the empty state; refusing the confirmation keeps it', async () => {
    seed([conversation('a', 'A', 3000, [{ role: 'user', text: 'ciao', timestamp: 1 }])]);
    const page = await startPage();
    window.confirm.mockReturnValueOnce(false);
    $('historyList').querySelector('.history-item-delete').click();
    expect(page.appState.conversations).toHaveLength(1);
    $('historyList').querySelector('.history-item-delete').click();
    await vi.waitFor(() => expect(page.appState.conversations).toHaveLength(0), { timeout: 30000 });
    expect($('conversation').querySelector('.empty-state h1').textContent).toBe('Parla con la tua conoscenza.');
    expect(page.appState.activeId).toBe(null);
  });

  test.each([
    ['the item itself', (item) => item, 1],
    ['its delete button', (item) => item.querySelector('.history-item-delete'), 0],
    ['the search field', () => $('historySearch'), 0],
    ['the composer', () => $('composer'), 0],
  ])('Delete with the focus on %s asks %i time(s)', async (_name, target, asked) => {
    seed([conversation('a', 'A', 3000), conversation('b', 'B', 1000)]);
    await startPage();
    window.confirm.mockReturnValue(false);
    const item = $('historyList').querySelector('[data-id="a"]');
    for (const key of ['Delete', 'Backspace']) {
      target(item).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    }
    expect(window.confirm).toHaveBeenCalledTimes(asked * 2);
  });

  test('switching and deleting are refused while a request runs', async () => {
    seed([conversation('a', 'A', 3000), conversation('b', 'B', 1000)]);
    const page = await startPage();
    page.requestState.startRequest('a');
    $('historyList').querySelector('[data-id="b"]').click();
    expect($('toast').textContent).toBe('Interrompi la richiesta prima di cambiare conversazione');
    $('historyList').querySelector('[data-id="b"] .history-item-delete').click();
    expect($('toast').textContent).toBe('Interrompi la richiesta prima di eliminare la conversazione');
    expect(page.appState.activeId).toBe('a');
    expect(window.confirm).not.toHaveBeenCalled();
  });
});

describe('a save the storage refuses', () => {
  // The storage refuses the conversations key the way the web view does:
  // for want of room, or for any other reason.
  function refuseConversationWrites(name) {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function refuse(key, value) {
      if (key === 'pexa-chat-conversations-v1') throw new DOMException('refused', name);
      return setItem.call(this, key, value);
    });
  }

  const ACTIONS = [
    ['deleting one', () => $('historyList').querySelector('[data-id="a"] .history-item-delete').click(), ['b']],
    ['clearing all', () => $('clearAll').click(), []],
    ['a new conversation', () => $('newChat').click(), [expect.any(String), 'a', 'b']],
  ];

  test.each(ACTIONS)('for another reason: %s leaves the history, shown and in memory, as stored', async (_name, act) => {
    const stored = [conversation('a', 'A', at(0, 10, 0)), conversation('b', 'B', at(0, 9, 0))];
    seed(stored);
    const page = await startPage();
    const shown = listed();
    refuseConversationWrites('SecurityError');
    act();
    await vi.waitFor(() => expect($('toast').textContent).toBe('Errore di salvataggio locale'), { timeout: 30000 });
    await vi.waitFor(() => expect(page.appState.conversations.map((c) => c.id)).toEqual(['a', 'b']), { timeout: 30000 });
    expect(page.appState.activeId).toBe('a');
    expect(listed()).toEqual(shown);
    expect(storedConversations()).toEqual(stored);
  });

  // For want of room the change is kept in memory, the user is told the
  // history is full, and the change is stored once there is room.
  test.each(ACTIONS)('for want of room: %s is kept in memory and stored once there is room', async (_name, act, ids) => {
    const stored = [conversation('a', 'A', at(0, 10, 0)), conversation('b', 'B', at(0, 9, 0))];
    seed(stored);
    const page = await startPage();
    refuseConversationWrites('QuotaExceededError');
    act();
    await vi.waitFor(() => expect($('toast').textContent).toMatch(/^Cronologia piena: /), { timeout: 30000 });
    await vi.waitFor(() => expect(page.appState.conversations.map((c) => c.id)).toEqual(ids), { timeout: 30000 });
    expect(storedConversations()).toEqual(stored);
    vi.restoreAllMocks();
    await page.stores.conversationStore.save(page.appState.conversations);
    expect(storedConversations().map((c) => c.id)).toEqual(ids);
  });
});

describe('new and clear', () => {
  test('a new conversation goes first, becomes active and takes the focus to the composer', async () => {
    seed([conversation('a', 'A', 3000, [{ role: 'user', text: 'x', timestamp: 1 }])]);
    const page = await startPage();
    $('newChat').click();
    expect(page.appState.conversations[0]).toMatchObject({ title: 'Nuova conversazione', preview: '', messages: [] });
    expect(page.appState.activeId).toBe(page.appState.conversations[0].id);
    expect(page.appState.conversations[0].id).toMatch(/^chat-\d+-[0-9a-z]{1,6}$/);
    expect(document.activeElement).toBe($('composer'));
    expect($('conversation').querySelector('.empty-state')).not.toBe(null);
    expect(storedConversations()).toHaveLength(2);
  });

  test('new and clear are refused while the managed activation runs', async () => {
    seed([conversation('a', 'A', 3000)]);
    const page = await startPage();
    page.requestState.setActivationRunning(true);
    $('newChat').click();
    expect($('toast').textContent).toBe('Interrompi la richiesta prima di creare una nuova conversazione');
    $('clearAll').click();
    expect($('toast').textContent).toBe('Interrompi la richiesta prima di svuotare la cronologia');
    expect(page.appState.conversations).toHaveLength(1);
  });

  test('clearing an empty history asks nothing; clearing asks, empties and resets the card', async () => {
    await startPage();
    $('clearAll').click();
    expect($('toast').textContent).toBe('Cronologia già vuota');
    expect(window.confirm).not.toHaveBeenCalled();
    seed([conversation('a', 'A', 3000)]);
    const again = await startPage();
    window.confirm.mockReturnValueOnce(false);
    $('clearAll').click();
    expect(again.appState.conversations).toHaveLength(1);
    $('modalClearAll').click();
    await vi.waitFor(() => expect(again.appState.conversations).toHaveLength(0), { timeout: 30000 });
    expect(window.confirm).toHaveBeenLastCalledWith('Eliminare definitivamente tutte le conversazioni?');
    expect(storedConversations()).toEqual([]);
    expect($('toast').textContent).toBe('Cronologia svuotata');
    expect($('lastSourceCard').classList.contains('is-empty')).toBe(true);
  });
});
