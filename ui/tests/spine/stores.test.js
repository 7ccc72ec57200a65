import { describe, expect, test, vi } from 'vitest';
import { createHistoryTransfer } from '../../src/history_transfer.js';
import { createStores } from '../../src/state/stores.js';

// A storage over a Map whose reads and writes can be made to fail, the way a
// full quota or disabled storage fails in the web view.
function fakeStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  const faults = { read: null, write: null, writeKeys: null, refuse: null };
  const writes = [];
  const storage = {
    getItem(key) {
      if (faults.read) throw faults.read;
      return data.has(key) ? data.get(key) : null;
    },
    setItem(key, value) {
      if (faults.write && (!faults.writeKeys || faults.writeKeys.includes(key))) throw faults.write;
      // `refuse` answers true for a refusal for room, or the error to fail with.
      const refused = faults.refuse?.(key, String(value));
      if (refused) throw refused instanceof Error ? refused : quotaError();
      if (faults.capacity !== undefined) {
        const others = [...data].filter(([k]) => k !== key).reduce((sum, [k, v]) => sum + storedBytes(k, v), 0);
        if (others + storedBytes(key, String(value)) > faults.capacity) throw quotaError();
      }
      data.set(key, String(value));
      writes.push([key, String(value)]);
    },
    removeItem(key) {
      data.delete(key);
    },
  };
  return { data, faults, storage, writes };
}

// The web view counts a stored string at one byte per character while every
// character is at most U+00FF, and at two bytes per character otherwise.
function storedBytes(key, value) {
  const size = (text) => text.length * (/[^\u0000-\u00ff]/.test(text) ? 2 : 1);
  return size(key) + size(value);
}

function setup(initial) {
  const fake = fakeStorage(initial);
  const notify = vi.fn();
  const log = { error: vi.fn(), warn: vi.fn() };
  const stores = createStores({ storage: () => fake.storage, notify, log });
  return { ...fake, notify, log, ...stores };
}

const quotaError = () => Object.assign(new Error('QuotaExceededError'), { name: 'QuotaExceededError' });

const CONV = 'pexa-chat-conversations-v1';
const CORRUPT = 'pexa-chat-conversations-v1.corrupt';
const ORLUME = 'pexa-chat-orlume-v1';

describe('conversationStore', () => {
  test.each([
    ['missing', undefined, []],
    ['empty', '', []],
    ['not JSON', '{oops', []],
    ['a JSON object', '{"id":"c"}', []],
    ['a list with junk', '[1,null,{"id":"c","title":"T","preview":"","updatedAt":1,"messages":[]}]', [{ id: 'c', title: 'T', preview: '', updatedAt: 1, messages: [] }]],
  ])('list of %s', async (_name, stored, expected) => {
    const s = setup(stored === undefined ? {} : { [CONV]: stored });
    expect(await s.conversationStore.list()).toEqual(expected);
    // Loading never writes anything back.
    expect(s.data.get(CONV)).toBe(stored);
    expect(s.data.has(CORRUPT)).toBe(false);
  });

  test('a failing read logs and gives an empty list', async () => {
    const s = setup({ [CONV]: '[]' });
    s.faults.read = new Error('denied');
    expect(await s.conversationStore.list()).toEqual([]);
    expect(s.log.error).toHaveBeenCalledWith('Errore lettura conversazioni:', s.faults.read);
  });

  const FULL =
    'Cronologia piena: le nuove conversazioni non vengono salvate. Esporta la cronologia ed elimina quelle vecchie per fare spazio.';

  test.each([
    { name: 'for want of room', fault: quotaError(), answer: true, notices: [[FULL]], waiting: true },
    { name: 'for another reason', fault: new Error('denied'), answer: false, notices: [['Errore di salvataggio locale']], waiting: false },
  ])('a write refused $name keeps what was stored; the user is told once', async ({ fault, answer, notices, waiting }) => {
    const s = setup({ [CONV]: '[{"id":"old"}]' });
    s.faults.write = fault;
    for (const id of ['new', 'newer', 'newest']) expect(await s.conversationStore.save([{ id }])).toBe(answer);
    expect(s.notify.mock.calls).toEqual(answer ? notices : [notices[0], notices[0], notices[0]]);
    expect(s.log.error).toHaveBeenCalledWith('Errore salvataggio conversazioni:', fault);
    expect(s.data.get(CONV)).toBe('[{"id":"old"}]');
    expect(s.conversationStore.isWaitingForRoom()).toBe(waiting);
  });

  test('the list kept for want of room is stored by the first save that fits; a later full storage is told again', async () => {
    const s = setup({ [CONV]: '[]' });
    s.faults.write = quotaError();
    await s.conversationStore.save([{ id: 'a' }, { id: 'b' }]);
    s.faults.write = null;
    // A deletion makes the room.
    expect(await s.conversationStore.save([{ id: 'b' }])).toBe(true);
    expect(s.data.get(CONV)).toBe('[{"id":"b"}]');
    expect(s.conversationStore.isWaitingForRoom()).toBe(false);
    s.faults.write = quotaError();
    await s.conversationStore.save([{ id: 'b' }, { id: 'c' }]);
    expect(s.notify.mock.calls).toEqual([[FULL], [FULL]]);
  });

  test('with ifFits a list without room is refused and not kept; nothing is said', async () => {
    const s = setup({ [CONV]: '[]' });
    s.faults.write = quotaError();
    expect(await s.conversationStore.save([{ id: 'import' }], { ifFits: true })).toBe(false);
    expect(s.conversationStore.isWaitingForRoom()).toBe(false);
    expect(s.notify).not.toHaveBeenCalled();
  });

  test('a save makes the text of the conversations that changed only, and writes the whole list', async () => {
    const list = [...Array(40).keys()].map((n) => ({
      id: `c${n}`, title: `Penale n° ${n}`, preview: 'L’importo', updatedAt: n,
      messages: [{ role: 'user', text: `Qual è l’importo ${n}?`, timestamp: n }],
    }));
    const s = setup();
    await s.conversationStore.save(list);
    const stringify = vi.spyOn(JSON, 'stringify');
    list[3].messages.push({ role: 'assistant', text: 'È di 1.250 €.', timestamp: 50 });
    list.unshift({ id: 'nuova', title: 'Nuova', preview: '', updatedAt: 60, messages: [] });
    expect(await s.conversationStore.save(list)).toBe(true);
    expect(stringify.mock.calls.map(([value]) => value)).toEqual([list[0], list[4]]);
    stringify.mockRestore();
    expect(JSON.parse(s.data.get(CONV))).toEqual(list);
  });

  test('save writes compact JSON of exactly the list', async () => {
    const s = setup();
    const list = [{ id: 'c', title: 'x', messages: [{ role: 'user', text: 'a' }] }];
    expect(await s.conversationStore.save(list)).toBe(true);
    expect(s.data.get(CONV)).toBe(JSON.stringify(list));
    expect(s.notify).not.toHaveBeenCalled();
  });

  // Every character above U+00FF is written escaped: the same JSON, at one
  // byte per character to the web view's storage.
  test.each([
    ['typographic marks', 'L’offerta costa 5 € … «ok» — sì'],
    ['Latin-1 letters stay as they are', 'perché è già così: àèìòù ç ñ ü ß ÷'],
    ['a character beyond U+FFFF', 'ciao 😀 fine'],
    ['a backslash before a mark', 'C:\\’cartella\\€'],
    ['escapes of the text itself', '\\u2019 "citato" \n a capo \t fine'],
    ['a lone surrogate', 'rotto \ud800 qui'],
    ['C1 controls, which the decoding alone would change', 'a\u0085b\u0080c\u009f d\u007f'],
  ])('%s: stored at one byte per character, read back unchanged', async (_name, text) => {
    const list = [{ id: 'c', title: text, preview: text, updatedAt: 1, messages: [{ role: 'user', text, timestamp: 1 }] }];
    const s = setup();
    await s.conversationStore.save(list);
    const stored = s.data.get(CONV);
    expect(stored).toMatch(/^[\u0000-\u00ff]*$/);
    expect(JSON.parse(stored)).toEqual(JSON.parse(JSON.stringify(list)));
    expect(await setup({ [CONV]: stored }).conversationStore.list()).toEqual(list);
  });

  test('a history stored unescaped by earlier builds loads unchanged', async () => {
    const list = [{ id: 'c', title: 'Perché l’IVA?', preview: '€ 5', updatedAt: 1, messages: [{ role: 'user', text: '€ 5 …', timestamp: 2 }] }];
    expect(await setup({ [CONV]: JSON.stringify(list) }).conversationStore.list()).toEqual(list);
  });

  test('escaped, Italian conversations take about half the storage', () => {
    const answer = 'Il contratto prevede una penale di recesso pari al 10% del corrispettivo annuo, da versare entro '
      + 'trenta giorni dalla comunicazione scritta. L’importo si calcola sul canone dell’ultimo anno, al netto '
      + 'dell’IVA; per il 2024 è di 1.250 €. ';
    const list = [...Array(20).keys()].map((n) => ({
      id: `chat-${n}`, title: `Domanda ${n}`, preview: '', updatedAt: n,
      messages: [{ role: 'user', text: 'Qual è l’importo?', timestamp: n }, { role: 'assistant', text: answer.repeat(20), timestamp: n }],
    }));
    const s = setup();
    s.conversationStore.saveNow(list);
    const escaped = storedBytes(CONV, s.data.get(CONV));
    const plain = storedBytes(CONV, JSON.stringify(list));
    expect(plain / escaped).toBeGreaterThan(1.75);
  });

  // The copy of an unreadable history is kept in storage at once, then
  // written out as a file beside the saves (`keepAside`), and taken out of
  // storage once the file is saved.
  function keeping(outcome = true) {
    const kept = [];
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const keepAside = vi.fn(async (text) => {
      kept.push(text);
      await gate;
      if (outcome instanceof Error) throw outcome;
      return typeof outcome === 'function' ? outcome(text) : outcome;
    });
    return { kept, keepAside, release: () => release() };
  }

  function setupKeeping(initial, outcome) {
    const fake = fakeStorage(initial);
    const notify = vi.fn();
    const log = { error: vi.fn(), warn: vi.fn() };
    const keep = keeping(outcome);
    const stores = createStores({ storage: () => fake.storage, notify, log, keepAside: keep.keepAside });
    return { ...fake, notify, log, keep, ...stores };
  }

  // Lets every pending promise step run, short of a timer.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  const REPLACED = 'Cronologia illeggibile sostituita: non è stato possibile conservarne una copia';

  const GOOD = { id: 'g', title: 'Buona', preview: '', updatedAt: 1, messages: [] };
  const UNREADABLE = [
    ['not JSON', '{oops', []],
    ['a JSON object', '{"a":1}', []],
    ['a list of JSON texts', JSON.stringify([JSON.stringify(GOOD), JSON.stringify(GOOD)]), []],
    ['a list of lists', JSON.stringify([[GOOD], [GOOD]]), []],
    ['one item that is no conversation', JSON.stringify([GOOD, 7, GOOD]), ['g', 'g']],
    ['messages that are an object', JSON.stringify([{ ...GOOD, messages: { 0: { role: 'user', text: 'a' } } }]), ['g']],
    ['a message that is dropped', JSON.stringify([{ ...GOOD, messages: [{ role: 'system', text: 'a' }] }]), ['g']],
    // A message's words the load would drop: under another key, as a list of parts, as an object.
    ['words under "content"', JSON.stringify([{ ...GOOD, messages: [{ role: 'user', content: 'parole' }] }]), ['g']],
    ['words as a list of parts', JSON.stringify([{ ...GOOD, messages: [{ role: 'user', text: [{ text: 'parole' }] }] }]), ['g']],
    ['words as an object', JSON.stringify([{ ...GOOD, messages: [{ role: 'assistant', text: { value: 'parole' } }] }]), ['g']],
    // A conversation's own values the load would drop or replace.
    ['messages under "msgs"', JSON.stringify([{ ...GOOD, msgs: [{ role: 'user', text: 'parole', timestamp: 1 }] }]), ['g']],
    ['a title that is no text', JSON.stringify([{ ...GOOD, title: { it: 'Contratti' } }]), ['g']],
  ];
  const OUTCOMES = [
    { file: 'saved', outcome: true, corrupt: undefined },
    { file: 'not saved', outcome: false, corrupt: 'bad' },
    { file: 'failing', outcome: new Error('disk full'), corrupt: 'bad' },
  ];

  test.each(UNREADABLE.flatMap(([name, bad, ids]) => OUTCOMES.map((o) => ({ name, bad, ids, ...o }))))(
    '$name: the first save writes at once, the copy kept beside it; file $file',
    async ({ bad, ids, outcome, corrupt }) => {
      const s = setupKeeping({ [CONV]: bad }, outcome);
      expect((await s.conversationStore.list()).map((c) => c.id)).toEqual(ids);
      expect(s.data.get(CONV)).toBe(bad);
      // Written within the call: no save waits for the file.
      const first = s.conversationStore.save([{ id: 'c1' }]);
      expect(s.data.get(CONV)).toBe('[{"id":"c1"}]');
      expect(s.data.get(CORRUPT)).toBe(bad);
      expect(await first).toBe(true);
      await s.conversationStore.save([{ id: 'c2' }]);
      expect(s.data.get(CONV)).toBe('[{"id":"c2"}]');
      await settle();
      expect(s.keep.kept).toEqual([bad]);
      expect(s.data.get(CORRUPT)).toBe(bad);

      s.keep.release();
      await settle();
      expect(s.data.get(CORRUPT)).toBe(corrupt === 'bad' ? bad : corrupt);
      expect(s.notify).not.toHaveBeenCalled();
      // The copy is made once.
      await s.conversationStore.save([{ id: 'c3' }]);
      expect(s.keep.keepAside).toHaveBeenCalledTimes(1);
    },
  );

  // What the load of a readable list would change is found after start-up,
  // between the page's other tasks, or by the first save, whichever comes first.
  test.each([
    ['found between tasks after start-up', true],
    ['found by the first save', false],
  ])('words a load would drop are kept as a copy: %s', async (_name, prepared) => {
    const good = { ...GOOD, messages: [{ role: 'user', text: 'leggibile', timestamp: 1 }] };
    const lossy = { ...GOOD, id: 'l', messages: [{ role: 'assistant', text: { value: 'parole' }, timestamp: 2 }] };
    const bad = JSON.stringify([...Array(200).fill(good), lossy]);
    const s = setupKeeping({ [CONV]: bad }, true);
    const list = await s.conversationStore.list();
    if (prepared) await s.conversationStore.prepareSaves(list);
    expect(s.data.get(CONV)).toBe(bad);
    expect(await s.conversationStore.save(list.slice(0, 1))).toBe(true);
    expect(s.data.get(CORRUPT)).toBe(bad);
    expect(s.keep.kept).toEqual([bad]);
  });

  test('a readable history whose load drops nothing is never copied', async () => {
    const s = setupKeeping({ [CONV]: JSON.stringify([GOOD, { ...GOOD, id: 'h' }]) });
    await s.conversationStore.list();
    await s.conversationStore.save([GOOD]);
    await settle();
    expect(s.data.has(CORRUPT)).toBe(false);
    expect(s.keep.keepAside).not.toHaveBeenCalled();
  });

  test.each([false, true])(
    'a readable history the page changes where it stands before the walk over it is never copied (walk before the save: %s)',
    async (prepared) => {
      // Not in the normalised form (no preview, a message without its
      // runtime text), so loaded as a copy; its load loses nothing.
      const earlier = { id: 'e', title: 'Penale', updatedAt: 1, messages: [{ role: 'user', text: 'ciao', timestamp: 1 }] };
      const s = setupKeeping({ [CONV]: JSON.stringify([earlier]) });
      const list = await s.conversationStore.list();
      // A question sent at once changes the conversation where it stands.
      Object.assign(list[0], { title: 'Altro', updatedAt: 2, preview: 'Di nuovo' });
      list[0].messages.push({ role: 'user', text: 'di nuovo', timestamp: 2 });
      if (prepared) await s.conversationStore.prepareSaves(list);
      expect(await s.conversationStore.save(list)).toBe(true);
      await settle();
      expect(s.data.has(CORRUPT)).toBe(false);
      expect(s.keep.keepAside).not.toHaveBeenCalled();
    },
  );

  test('an unreadable value over half the storage that fits alone is kept: the main key gives way first', async () => {
    const bad = `{"rotta": "${'x'.repeat(600)}`;
    const s = setupKeeping({ [CONV]: bad }, false);
    s.faults.capacity = 1000;
    await s.conversationStore.list();
    expect(await s.conversationStore.save([{ id: 'c1' }])).toBe(true);
    expect(s.data.get(CORRUPT)).toBe(bad);
    expect(s.data.get(CONV)).toBe('[{"id":"c1"}]');
    s.keep.release();
    await settle();
    expect(s.data.get(CORRUPT)).toBe(bad);
    expect(s.notify).not.toHaveBeenCalled();
  });

  test('a list with no room beside the copy waits, the value in place, and is stored once the value is saved as a file; nothing full is said', async () => {
    const bad = `{"rotta": "${'x'.repeat(600)}`;
    const s = setupKeeping({ [CONV]: bad }, true);
    s.faults.capacity = 1000;
    await s.conversationStore.list();
    const big = [{ id: 'grande', text: 'y'.repeat(500) }];
    expect(await s.conversationStore.save(big)).toBe(true);
    expect(s.data.get(CONV)).toBe(bad);
    expect(s.data.has(CORRUPT)).toBe(false);
    expect(s.keep.kept).toEqual([bad]);
    expect(s.conversationStore.isWaitingForRoom()).toBe(true);
    s.keep.release();
    await settle();
    expect(s.data.has(CORRUPT)).toBe(false);
    expect(JSON.parse(s.data.get(CONV))).toEqual(big);
    expect(s.notify).not.toHaveBeenCalled();
  });

  test.each([
    ['saved as a file: the newest list then replaces it, nothing said', true, []],
    ['saved nowhere: replaced, and the user told once', false, [[REPLACED]]],
  ])('a value that cannot be kept in storage beside the earlier copy, %s', async (_name, outcome, notices) => {
    const s = setupKeeping({ [CONV]: `{B${'b'.repeat(400)}`, [CORRUPT]: `{A${'a'.repeat(400)}` }, outcome);
    // Full to the byte: the copy with both values is one line break too long.
    s.faults.capacity = storedBytes(CONV, s.data.get(CONV)) + storedBytes(CORRUPT, s.data.get(CORRUPT)) + 10;
    await s.conversationStore.list();
    s.faults.refuse = (key, value) => key === CORRUPT && value.length > 800;
    expect(await s.conversationStore.save([{ id: 'c1' }])).toBe(true);
    expect(s.conversationStore.saveNow([{ id: 'c2' }])).toBe(true);
    expect(s.data.get(CONV)).toBe(`{B${'b'.repeat(400)}`);
    s.keep.release();
    await settle();
    expect(s.data.get(CONV)).toBe('[{"id":"c2"}]');
    expect(s.data.get(CORRUPT)).toBe(`{A${'a'.repeat(400)}`);
    expect(s.notify.mock.calls).toEqual(notices);
  });

  test.each([
    ['saved as a file: it leaves the storage', true, undefined],
    ['not saved: it stays for the next start', false, '{bad A'],
  ])('a copy an earlier start kept in storage, written out at start-up, %s', async (_name, outcome, left) => {
    const s = setupKeeping({ [CONV]: '[]', [CORRUPT]: '{bad A' }, outcome);
    await s.conversationStore.list();
    expect(s.conversationStore.hasKeptCopy()).toBe(true);
    const done = s.conversationStore.writeOutKeptCopy();
    s.keep.release();
    await done;
    expect(s.keep.kept).toEqual(['{bad A']);
    expect(s.data.get(CORRUPT)).toBe(left);
    expect(s.conversationStore.hasKeptCopy()).toBe(left !== undefined);
  });

  test('a value appended while the earlier copy was being saved is written out after it', async () => {
    const s = setupKeeping({ [CONV]: '{bad B', [CORRUPT]: '{bad A' }, true);
    await s.conversationStore.list();
    const done = s.conversationStore.writeOutKeptCopy();
    await settle();
    await s.conversationStore.save([{ id: 'c1' }]);
    expect(s.data.get(CORRUPT)).toBe('{bad A\n{bad B');
    s.keep.release();
    await done;
    expect(s.keep.kept).toEqual(['{bad A', '{bad B']);
    expect(s.data.has(CORRUPT)).toBe(false);
  });

  test('a value the earlier copy already ends with is not kept twice', async () => {
    const s = setupKeeping({ [CONV]: '{bad B', [CORRUPT]: '{bad A\n{bad B' }, false);
    await s.conversationStore.list();
    s.keep.release();
    expect(await s.conversationStore.save([{ id: 'c1' }])).toBe(true);
    expect(s.data.get(CORRUPT)).toBe('{bad A\n{bad B');
    expect(s.notify).not.toHaveBeenCalled();
  });

  test('a read that failed at load is kept aside from storage at the first save', async () => {
    const s = setupKeeping({ [CONV]: '{oops' });
    s.faults.read = new Error('busy');
    await s.conversationStore.list();
    s.faults.read = null;
    s.keep.release();
    expect(await s.conversationStore.save([])).toBe(true);
    expect(s.keep.kept).toEqual(['{oops']);
  });

  test('while the stored value still cannot be read, nothing replaces it', async () => {
    const s = setupKeeping({ [CONV]: '{oops' });
    s.faults.read = new Error('busy');
    await s.conversationStore.list();
    s.keep.release();
    expect(await s.conversationStore.save([{ id: 'c1' }])).toBe(false);
    expect(s.data.get(CONV)).toBe('{oops');
    expect(s.notify).toHaveBeenCalledWith('Errore di salvataggio locale');
    s.faults.read = null;
    expect(await s.conversationStore.save([{ id: 'c1' }])).toBe(true);
    expect(s.keep.kept).toEqual(['{oops']);
  });
});

// The first save after a load that flagged the stored history, in a storage
// too small for that value twice. The page then ends and starts again from
// the same storage: once while the flagged value is still being saved as a
// file, and once after.
describe('whichever save comes first after a flagged load, a restart finds the history', () => {
  const ANSWER = 'Il contratto prevede una penale di recesso pari al 10% del corrispettivo annuo. '.repeat(12);
  const answer = { role: 'assistant', text: ANSWER, timestamp: 2, status: 'complete', trace: [], citations: [], citation: null, contextMeta: null };
  const history = [...Array(40).keys()].map((n) => ({
    id: `chat-${n}`, title: `Domanda ${n}`, preview: '', updatedAt: 1_000 - n,
    messages: [{ role: 'user', text: `Qual è la penale ${n}?`, timestamp: 1 }, answer],
  }));
  // One question whose words sit under another key: the load flags the value.
  history[7].messages[0] = { role: 'user', content: 'Le parole della domanda', timestamp: 1 };
  const raw = JSON.stringify(history);
  const imported = JSON.stringify({
    conversations: [...Array(30).keys()].map((n) => ({
      id: `imp-${n}`, title: 'Importata', preview: '', updatedAt: 2_000 + n, messages: [{ role: 'user', text: ANSWER, timestamp: 3 }],
    })),
  });
  const DID_NOT_FIT = 'Importazione annullata: le conversazioni non entrano nella memoria locale';
  const ask = (page) => {
    page.state.conversations[0].messages.push({ role: 'user', text: 'E la caparra?', timestamp: 5 });
    return page.store.save(page.state.conversations);
  };

  test.each([
    {
      name: 'an import refused for size',
      first: (page) => page.transfer.importHistory({ size: imported.length, text: async () => imported }),
      toasts: [DID_NOT_FIT], notices: [], whileSaving: 'loaded', afterFile: 'loaded',
    },
    { name: 'a question with no room beside the copy', first: ask, toasts: [], notices: [], whileSaving: 'loaded', afterFile: 'newest' },
    {
      name: 'a question whose write fails for another reason',
      refuse: (key, value) => key === CONV && value !== raw && new Error('I/O'),
      first: ask, toasts: [], notices: [['Errore di salvataggio locale']], whileSaving: 'loaded', afterFile: 'loaded',
    },
    {
      name: 'a deletion that fits beside the copy',
      first: (page) => {
        page.state.conversations.splice(5);
        return page.store.save(page.state.conversations);
      },
      toasts: [], notices: [], whileSaving: 'newest', afterFile: 'newest',
    },
  ])('$name', async ({ first, refuse, toasts, notices, whileSaving, afterFile }) => {
    const fake = fakeStorage({ [CONV]: raw });
    fake.faults.capacity = Math.floor(storedBytes(CONV, raw) * 1.5);
    fake.faults.refuse = refuse;
    let saveFile;
    const saving = new Promise((resolve) => {
      saveFile = resolve;
    });
    const kept = [];
    const notify = vi.fn();
    const { conversationStore: store } = createStores({
      storage: () => fake.storage,
      notify,
      log: { error() {} },
      keepAside: async (text) => {
        kept.push(text);
        await saving;
        return true;
      },
    });
    const state = { conversations: await store.list(), activeId: null };
    const loaded = JSON.stringify(state.conversations);
    const toast = vi.fn();
    const transfer = createHistoryTransfer({ state, store, download: vi.fn(), toast, log: { error() {} } });

    await first({ state, store, transfer });
    const newest = JSON.stringify(state.conversations);
    expect(toast.mock.calls.flat()).toEqual(toasts);
    expect(notify.mock.calls).toEqual(notices);
    const expected = { loaded, newest };
    const restart = async () => {
      const list = await createStores({ storage: () => fake.storage, log: { error() {} } }).conversationStore.list();
      // The flagged value itself is never lost: stored, kept as the copy or saved as a file.
      expect([fake.data.get(CONV), fake.data.get(CORRUPT), ...kept].some((text) => text?.includes(raw))).toBe(true);
      return JSON.stringify(list);
    };

    expect(await restart()).toBe(expected[whileSaving]);
    saveFile();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(await restart()).toBe(expected[afterFile]);
  });
});

describe('folderSourceStore', () => {
  const demo1 = { id: 'k-1', path: '/Archivio/Contratti/Fornitori', name: 'Fornitori' };
  const demo2 = { id: 'k-2', path: '/Archivio/Policy', name: 'Policy' };
  const real = { id: 'k-1', path: '/home/me/contratti', name: 'Contratti' };

  test('demo entries (id and path) are removed and the list is written back', async () => {
    const s = setup({ [ORLUME]: JSON.stringify([demo1, real, demo2]) });
    const list = await s.folderSourceStore.list();
    expect(list.map((source) => source.path)).toEqual(['/home/me/contratti']);
    expect(JSON.parse(s.data.get(ORLUME))).toEqual(list);
  });

  test('an entry with a demo id and another path is kept and nothing is written', async () => {
    const stored = JSON.stringify([real]);
    const s = setup({ [ORLUME]: stored });
    const list = await s.folderSourceStore.list();
    expect(list).toHaveLength(1);
    expect(s.data.get(ORLUME)).toBe(stored);
  });

  test.each([
    ['not JSON', '[[', true],
    ['an object', '{}', false],
  ])('stored %s gives an empty list and is marked unreadable', async (_name, stored, logged) => {
    const s = setup({ [ORLUME]: stored });
    expect(await s.folderSourceStore.list()).toEqual([]);
    expect(s.log.error).toHaveBeenCalledTimes(logged ? 1 : 0);
    expect(s.folderSourceStore.lastLoadUnreadable()).toBe(true);
    s.data.set(ORLUME, '[]');
    await s.folderSourceStore.list();
    expect(s.folderSourceStore.lastLoadUnreadable()).toBe(false);
  });

  test('a failed save shows "Errore salvataggio conoscenza"', async () => {
    const s = setup();
    s.faults.write = quotaError();
    expect(await s.folderSourceStore.save([real])).toBe(false);
    expect(s.notify).toHaveBeenCalledWith('Errore salvataggio conoscenza');
    expect(s.log.error).toHaveBeenCalledWith('Errore salvataggio Orlume:', s.faults.write);
  });
});

describe('preferencesStore', () => {
  test.each([
    ['missing', undefined, ['@Archivio_Locale', '/confronta', '#tabella']],
    ['empty text', '', ['@Archivio_Locale', '/confronta', '#tabella']],
    ['[]', '[]', []],
    ['null', 'null', ['@Archivio_Locale', '/confronta', '#tabella']],
    ['not JSON', '[x', ['@Archivio_Locale', '/confronta', '#tabella']],
    ['mixed list', '["#json", 3, "/verifica", "#json"]', ['#json', '/verifica']],
  ])('favourites stored as %s', async (_name, stored, expected) => {
    const s = setup(stored === undefined ? {} : { 'pexa-chat-favorite-tools-v1': stored });
    expect([...(await s.preferencesStore.getFavorites())]).toEqual(expected);
  });

  test('favourites are written as a JSON array in insertion order; a failure is logged only', async () => {
    const s = setup();
    await s.preferencesStore.setFavorites(new Set(['/b', '/a']));
    expect(s.data.get('pexa-chat-favorite-tools-v1')).toBe('["/b","/a"]');
    s.faults.write = quotaError();
    expect(await s.preferencesStore.setFavorites(new Set(['/c']))).toBe(false);
    expect(s.log.error).toHaveBeenCalledWith('Errore salvataggio preferiti:', s.faults.write);
    expect(s.notify).not.toHaveBeenCalled();
  });

  test('theme and model: defaults, plain strings, silent failures', async () => {
    const s = setup();
    expect(await s.preferencesStore.getTheme()).toBe('system');
    expect(await s.preferencesStore.getModel()).toBeNull();
    await s.preferencesStore.setTheme('dark');
    await s.preferencesStore.setModel('qwen2.5-7b-instruct');
    expect(s.data.get('pexa-chat-theme')).toBe('dark');
    expect(s.data.get('pexa-chat-selected-model-v1')).toBe('qwen2.5-7b-instruct');
    s.faults.write = quotaError();
    s.faults.read = new Error('denied');
    expect(await s.preferencesStore.setTheme('light')).toBe(false);
    expect(await s.preferencesStore.getTheme()).toBe('system');
    expect(s.notify).not.toHaveBeenCalled();
    expect(s.log.error).not.toHaveBeenCalled();
  });
});
