import { describe, expect, test, vi } from 'vitest';
import {
  MAX_IMPORT_BYTES,
  createHistoryTransfer,
  foldTitle,
  mergeConversations,
  pickConversations,
} from '../../src/history_transfer.js';

const NOW = Date.UTC(2026, 2, 1, 9, 15, 0, 0);

const message = (text, timestamp = 1) => ({ role: 'user', text, timestamp });
const conv = (id, updatedAt, texts = ['ciao']) => ({
  id,
  title: `T ${id}`,
  preview: '',
  updatedAt,
  messages: texts.map((text) => message(text)),
});

// A chosen file as the page's file input hands it over (jsdom's File cannot be read as text).
const fileOf = (text) => ({ name: 'scelto.json', size: new TextEncoder().encode(text).length, text: async () => text });

function setup(conversations = [], activeId = null) {
  const state = { conversations, activeId };
  const store = { save: vi.fn(async () => true) };
  // The window saves every offered file at once unless a test says otherwise.
  const download = vi.fn(async (_value, _name, whenSaved) => {
    whenSaved();
    return true;
  });
  const toast = vi.fn();
  const render = vi.fn();
  const log = { error: vi.fn() };
  const transfer = createHistoryTransfer({ state, store, download, toast, render, now: () => NOW, log });
  return { state, store, download, toast, render, log, ...transfer };
}

describe('file names', () => {
  test.each([
    ['Contratto: scadenze 2024?', 'Contratto_scadenze_2024_'],
    ['', 'chat'],
    [undefined, 'chat'],
    ['Perché è così', 'Perch_cos_'],
    ['a'.repeat(39) + '!!b', `${'a'.repeat(39)}_`],
    ['x-y_z 1', 'x-y_z_1'],
  ])('%j folds to %j', (title, folded) => {
    expect(foldTitle(title)).toBe(folded);
  });

  test('the current conversation and the history get their own names and the export shape', () => {
    const current = { ...conv('a', 5), title: 'Contratto: scadenze 2024?' };
    const page = setup([current, conv('b', 3)], 'a');
    page.exportConversation();
    page.exportHistory();
    const [[single, singleName], [all, allName]] = page.download.mock.calls;
    expect(singleName).toBe(`chat-Contratto_scadenze_2024_-${NOW}.json`);
    expect(allName).toBe(`cronologia-completa-${NOW}.json`);
    expect(Object.keys(single)).toEqual(['exportedAt', 'app', 'version', 'conversation']);
    expect(Object.keys(all)).toEqual(['exportedAt', 'app', 'version', 'conversations']);
    expect(single).toMatchObject({ exportedAt: '2026-03-01T09:15:00.000Z', app: 'Chat locale — Vantor', version: 2 });
    expect(single.conversation).toBe(current);
    expect(all.conversations.map((c) => c.id)).toEqual(['a', 'b']);
    expect(page.toast.mock.calls.map((c) => c[0])).toEqual(['Conversazione esportata', 'Cronologia esportata']);
  });

  test.each([
    ['saved', (whenSaved) => whenSaved(), ['Cronologia esportata']],
    ['failed', () => {}, []],
  ])('the history export is announced only once its file is %s', async (_label, answer, toasts) => {
    const page = setup([conv('a', 2)], 'a');
    let settle;
    page.download.mockImplementationOnce(
      (_value, _name, whenSaved) =>
        new Promise((resolve) => {
          settle = () => {
            answer(whenSaved);
            resolve(toasts.length > 0);
          };
        }),
    );
    const exported = page.exportHistory();
    expect(page.toast).not.toHaveBeenCalled();
    settle();
    await exported;
    expect(page.toast.mock.calls.map((c) => c[0])).toEqual(toasts);
  });

  test.each([
    ['no conversation is active', [conv('a', 1)], null, 'Nessuna conversazione da esportare'],
    ['the active one has no messages', [conv('a', 1, [])], 'a', 'Nessuna conversazione da esportare'],
  ])('exporting the current conversation when %s offers nothing', (_label, conversations, activeId, text) => {
    const page = setup(conversations, activeId);
    page.exportConversation();
    expect(page.download).not.toHaveBeenCalled();
    expect(page.toast).toHaveBeenCalledWith(text);
  });

  test('an empty history is not exported', () => {
    const page = setup();
    page.exportHistory();
    expect(page.download).not.toHaveBeenCalled();
    expect(page.toast).toHaveBeenCalledWith('Cronologia vuota');
  });
});

describe('picking the conversations of a parsed file', () => {
  test.each([
    ['a history export', { conversations: [{ id: 'a' }] }, [{ id: 'a' }]],
    ['a conversation export', { conversation: { id: 'a' } }, [{ id: 'a' }]],
    ['a bare list', [{ id: 'a' }, 3], [{ id: 'a' }, 3]],
    ['a list wins over a conversation', { conversations: [], conversation: { id: 'a' } }, []],
    ['a non-list conversations falls through to conversation', { conversations: 'x', conversation: { id: 'b' } }, [{ id: 'b' }]],
  ])('%s', (_label, parsed, expected) => {
    expect(pickConversations(parsed)).toEqual(expected);
  });

  test.each([
    ['null', null],
    ['a number', 42],
    ['a text', 'conversations'],
    ['an object without either key', { app: 'Chat locale — Vantor' }],
    ['conversations that is not a list', { conversations: { id: 'a' } }],
    ['a false conversation', { conversation: false }],
    ['a zero conversation', { conversation: 0 }],
    ['an empty-text conversation', { conversation: '' }],
    ['a null conversation', { conversation: null }],
  ])('%s is not recognised', (_label, parsed) => {
    expect(() => pickConversations(parsed)).toThrow('Formato non riconosciuto');
  });
});

describe('merging into the history', () => {
  const ids = (list) => list.map((c) => c.id);
  const counter = () => {
    let n = 0;
    return () => `chat-new-${++n}`;
  };

  test.each([
    {
      label: 'ids already in the history are renewed',
      history: [conv('a', 10)],
      items: [conv('a', 20), conv('b', 5)],
      order: ['chat-new-1', 'a', 'b'],
      count: 2,
    },
    {
      label: 'the second of two equal ids in one file is renewed',
      history: [],
      items: [conv('x', 5), conv('x', 5)],
      order: ['x', 'chat-new-1'],
      count: 2,
    },
    {
      label: 'a renewed id never lands on one already taken',
      history: [conv('a', 1), conv('chat-new-1', 2)],
      items: [conv('a', 3)],
      order: ['chat-new-2', 'chat-new-1', 'a'],
      count: 1,
    },
    {
      label: 'elements that are not conversations are skipped',
      history: [],
      items: [null, 4, 'text', [], conv('a', 1)],
      order: ['a'],
      count: 1,
    },
    {
      label: 'equal times keep history-then-file order',
      history: [conv('h', 7)],
      items: [conv('f1', 7), conv('f2', 9), conv('f3', 7)],
      order: ['f2', 'h', 'f1', 'f3'],
      count: 3,
    },
    { label: 'an empty list still sorts', history: [conv('o', 1), conv('n', 2)], items: [], order: ['n', 'o'], count: 0 },
  ])('$label', ({ history, items, order, count }) => {
    expect(mergeConversations(history, items, counter())).toBe(count);
    expect(ids(history)).toEqual(order);
  });

  test('a record given twice makes two conversations, and no record given is renamed', () => {
    const record = conv('c', 4, ['uno']);
    const clash = conv('h', 2);
    const history = [conv('h', 1)];
    expect(mergeConversations(history, [record, record, clash], counter())).toBe(3);
    expect(ids(history)).toEqual(['c', 'chat-new-1', 'chat-new-2', 'h']);
    expect(history[1]).not.toBe(history[0]);
    expect(history[1].messages).not.toBe(history[0].messages);
    expect([record.id, clash.id]).toEqual(['c', 'h']);
  });

  test('bad fields are repaired, and a conversation without a time is put first with the import time', () => {
    const history = [conv('a', NOW - 1000)];
    vi.useFakeTimers({ now: NOW });
    try {
      mergeConversations(history, [{ id: 7, title: '  ', updatedAt: '5', messages: 'none' }]);
    } finally {
      vi.useRealTimers();
    }
    expect(history[0]).toMatchObject({ title: 'Nuova conversazione', updatedAt: NOW, messages: [] });
    expect(history[0].id).toMatch(/^chat-\d+-[0-9a-z]+$/);
  });
});

describe('importing a chosen file', () => {
  test('the history export the page just made adds a second copy of each, with new ids', async () => {
    const page = setup([conv('a', 2, ['uno', 'due']), conv('b', 1)], 'a');
    page.exportHistory();
    const [value] = page.download.mock.calls[0];
    await page.importHistory(fileOf(JSON.stringify(value, null, 2)));
    expect(page.state.conversations).toHaveLength(4);
    expect(new Set(page.state.conversations.map((c) => c.id)).size).toBe(4);
    const texts = page.state.conversations.map((c) => c.messages.map((m) => m.text).join('|'));
    expect(texts).toEqual(['uno|due', 'uno|due', 'ciao', 'ciao']);
    expect(page.store.save).toHaveBeenCalledWith(page.state.conversations, { ifFits: true });
    expect(page.render).toHaveBeenCalledTimes(1);
    expect(page.toast).toHaveBeenLastCalledWith('2 conversazione/i importata/e');
    expect(page.state.activeId).toBe('a');
  });

  test.each([
    ['one conversation', JSON.stringify({ conversation: conv('big', 9) }), null],
    ['a history over an active conversation', JSON.stringify([conv('x', 9), conv('a', 8)]), 'a'],
  ])('an import whose save fails (%s) is undone and said so', async (_name, text, activeId) => {
    const page = setup([conv('a', 1), conv('b', 2)], activeId);
    page.store.save.mockResolvedValue(false);
    const before = page.state.conversations;
    await page.importHistory(fileOf(text));
    expect(page.state.conversations).toBe(before);
    expect(page.state.conversations.map((c) => c.id)).toEqual(['a', 'b']);
    expect(page.state.activeId).toBe(activeId);
    expect(page.render).not.toHaveBeenCalled();
    expect(page.toast.mock.calls).toEqual([['Importazione annullata: le conversazioni non entrano nella memoria locale']]);
  });

  test('with nothing active the newest conversation becomes active', async () => {
    const page = setup([conv('old', 1)]);
    await page.importHistory(fileOf(JSON.stringify([conv('new', 9)])));
    expect(page.state.activeId).toBe('new');
  });

  test('an empty list imports nothing but still saves and shows the count 0', async () => {
    const page = setup([conv('a', 1), conv('b', 2)]);
    await page.importHistory(fileOf('{"conversations": []}'));
    expect(page.state.conversations.map((c) => c.id)).toEqual(['b', 'a']);
    expect(page.store.save).toHaveBeenCalledTimes(1);
    expect(page.toast).toHaveBeenLastCalledWith('0 conversazione/i importata/e');
  });

  test.each([
    ['not JSON at all', 'questo non è JSON', 'File non valido'],
    ['an empty file', '', 'File non valido'],
    ['JSON null', 'null', 'File non valido'],
    ['some other JSON object', '{"nome": "impostazioni"}', 'File non valido'],
    ['conversations that is not a list', '{"conversations": {"id": "a"}}', 'File non valido'],
  ])('%s changes nothing and says so', async (_label, text, toast) => {
    const history = [conv('a', 1)];
    const page = setup(history, 'a');
    await page.importHistory(fileOf(text));
    expect(page.state.conversations).toEqual([conv('a', 1)]);
    expect(page.store.save).not.toHaveBeenCalled();
    expect(page.render).not.toHaveBeenCalled();
    expect(page.toast).toHaveBeenCalledWith(toast);
  });

  test('a file over the size limit is refused before it is read', async () => {
    const page = setup([conv('a', 1)]);
    const text = vi.fn();
    await page.importHistory({ size: MAX_IMPORT_BYTES + 1, text });
    expect(text).not.toHaveBeenCalled();
    expect(page.store.save).not.toHaveBeenCalled();
    expect(page.toast).toHaveBeenCalledWith("File troppo grande per l'importazione (massimo 32 MB)");
  });

  test('a file that cannot be read changes nothing', async () => {
    const page = setup([conv('a', 1)]);
    await page.importHistory({ size: 10, text: () => Promise.reject(new Error('NotReadableError')) });
    expect(page.store.save).not.toHaveBeenCalled();
    expect(page.toast).toHaveBeenCalledWith('Errore lettura file');
  });

  test('ten thousand conversations import in one pass, each once', async () => {
    const many = Array.from({ length: 10000 }, (_, i) => conv(`c${i % 5000}`, i));
    const page = setup([]);
    await page.importHistory(fileOf(JSON.stringify({ conversations: many })));
    expect(page.state.conversations).toHaveLength(10000);
    expect(new Set(page.state.conversations.map((c) => c.id)).size).toBe(10000);
    expect(page.store.save).toHaveBeenCalledTimes(1);
    expect(page.toast).toHaveBeenLastCalledWith('10000 conversazione/i importata/e');
  });
});
