import { afterEach, describe, expect, test, vi } from 'vitest';
import { createStoredListWriter } from '../../src/state/stored_list.js';
import { storedJson } from '../../src/state/stored_json.js';

// A conversation as the page stores it: a question and an answer with its
// trace, citations and context, Italian text with marks above U+00FF.
function conversation(n) {
  return {
    id: `chat-${n}`,
    title: `Penale n° ${n}`,
    preview: 'L’importo è di 1.250 €',
    updatedAt: 1_700_000_000_000 + n,
    messages: [
      { role: 'user', text: `Qual è l’importo della penale ${n}?`, runtimeText: 'x', timestamp: 1 },
      {
        role: 'assistant',
        text: `La penale è di 1.250 € – pari al 10 % “del canone”… 😀 ${n}`,
        trace: [{ label: '[ROUTING]', value: 'llama-server' },
          { sourceId: 'k-1', score: 3, snippet: { docId: 'd', chunkId: 'c', docName: 'Contratto', page: null, text: 't', highlight: 'h' } }],
        citation: { label: 'Contratto', docName: 'Contratto', docId: 'd', chunkId: 'c', page: 2, highlight: 'h' },
        citations: [{ label: 'Contratto', docName: 'Contratto', docId: 'd', chunkId: 'c', page: 2, highlight: 'h' }],
        contextMeta: { policy: 'standard', historyCount: 4, sourceIds: ['@Contratti'] },
        timestamp: 2,
        status: 'complete',
      },
    ],
  };
}

const history = (count) => [...Array(count).keys()].map(conversation);

afterEach(() => vi.restoreAllMocks());

describe('the stored text of the conversation list', () => {
  // Each change is made to a list that was written once; the next text must
  // be exactly what a whole save writes.
  const CHANGES = [
    ['nothing', () => {}],
    ['a message appended', (list) => list[1].messages.push({ role: 'user', text: 'Un’altra?', timestamp: 3 })],
    ['an answer’s text changed in place', (list) => { list[2].messages[1].text += ' Fine.'; }],
    ['a trace entry’s value changed', (list) => { list[0].messages[1].trace[0].value = 'mock'; }],
    ['a snippet’s page set', (list) => { list[0].messages[1].trace[1].snippet.page = 7; }],
    ['a text replaced by an equal one', (list) => { list[0].title = `Penale n° ${'0'}`; }],
    ['a number replaced by an equal one written otherwise', (list) => { list[0].updatedAt = Number(`${list[0].updatedAt}.0`); }],
    ['a time set to minus zero', (list) => { list[0].messages[0].timestamp = -0; }],
    ['the same key order rebuilt', (list) => { const { id, ...rest } = list[0]; list[0] = { id, ...rest }; }],
    ['keys reordered', (list) => { const { id } = list[0]; delete list[0].id; list[0].id = id; }],
    ['a key added with no value', (list) => { list[1].messages[0].extra = undefined; }],
    ['a value removed', (list) => { delete list[1].messages[1].contextMeta; }],
    ['a value no JSON holds', (list) => { list[1].updatedAt = Number.NaN; }],
    ['a list item removed', (list) => list[1].messages[1].citations.pop()],
    ['a conversation replaced', (list) => { list[2] = { ...list[2], title: 'Nuova' }; }],
    ['a conversation deleted', (list) => list.splice(1, 1)],
    ['the first conversation added', (list) => list.unshift(conversation(9))],
    ['the same conversation twice', (list) => list.push(list[0])],
    ['a date in a record', (list) => { list[0].messages[0].when = new Date(5); }],
    ['a record with its own toJSON', (list) => { list[0].messages[0].toJSON = () => ({ role: 'user', text: 'altro' }); }],
    ['a record without a prototype', (list) => { list[0].messages[0] = Object.assign(Object.create(null), list[0].messages[0]); }],
    ['an item that is no record', (list) => list.push(null, 'testo', 7)],
    ['nested far deeper than any record', (list) => {
      let deep = {};
      list[0].deep = deep;
      for (let i = 0; i < 200; i += 1) deep = (deep.next = {});
    }],
  ];

  test.each(CHANGES)('after %s it is exactly what a whole save writes', (_name, change) => {
    const writer = createStoredListWriter();
    const list = history(3);
    expect(writer.textOf(list)).toBe(storedJson(list));
    change(list);
    expect(writer.textOf(list)).toBe(storedJson(list));
    // And again, from what that save kept.
    change(list);
    expect(writer.textOf(list)).toBe(storedJson(list));
  });

  test.each([
    ['an empty list', []],
    ['a list with holes', [conversation(0), , conversation(1)]], // eslint-disable-line no-sparse-arrays
    ['not a list', { id: 'c' }],
  ])('%s is written as a whole save writes it', (_name, value) => {
    expect(createStoredListWriter().textOf(value)).toBe(storedJson(value));
  });

  test.each([
    ['a cycle', (list) => { list[0].self = list[0]; }],
    ['a big integer', (list) => { list[0].updatedAt = 5n; }],
  ])('a list with %s fails as a whole save fails', (_name, change) => {
    const writer = createStoredListWriter();
    const list = history(2);
    writer.textOf(list);
    change(list);
    expect(() => storedJson(list)).toThrow(TypeError);
    expect(() => writer.textOf(list)).toThrow(TypeError);
  });

  test('a save stringifies only the conversations that changed since the last one', () => {
    const writer = createStoredListWriter();
    const list = history(50);
    writer.textOf(list);
    const stringify = vi.spyOn(JSON, 'stringify');
    list[7].messages.push({ role: 'user', text: 'Ancora?', timestamp: 3 });
    list[30].messages[1].status = 'cancelled';
    writer.textOf(list);
    expect(stringify.mock.calls.map(([value]) => value)).toEqual([list[7], list[30]]);
    stringify.mockClear();
    writer.textOf(list);
    expect(stringify).not.toHaveBeenCalled();
  });

  test('prepared conversations cost the next save nothing; the work yields between slices', async () => {
    let now = 0;
    const yields = [];
    const writer = createStoredListWriter({ clock: () => now, yieldTask: async () => { yields.push(now); } });
    const list = history(10);
    const real = JSON.stringify;
    // Each conversation takes 3 ms to write.
    const stringify = vi.spyOn(JSON, 'stringify').mockImplementation((...args) => {
      now += 3;
      return Reflect.apply(real, JSON, args);
    });
    await writer.prepare(list);
    expect(stringify).toHaveBeenCalledTimes(10);
    // Slices of at most 4 ms: the page's other tasks run after every second one.
    expect(yields).toEqual([6, 12, 18, 24]);
    stringify.mockClear();
    const text = writer.textOf(list);
    expect(stringify).not.toHaveBeenCalled();
    stringify.mockRestore();
    expect(text).toBe(storedJson(list));
  });

  test('a conversation changed after it was prepared is written as it is now', async () => {
    const writer = createStoredListWriter();
    const list = history(3);
    await writer.prepare(list);
    list[1].messages[0].text = 'Cambiata dopo';
    expect(writer.textOf(list)).toBe(storedJson(list));
  });
});
