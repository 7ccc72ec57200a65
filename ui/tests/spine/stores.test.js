import { describe, expect, test, vi } from 'vitest';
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
      if (faults.refuse?.(key, String(value))) throw quotaError();
      data.set(key, String(value));
      writes.push([key, String(value)]);
    },
  };
  return { data, faults, storage, writes };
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

  test('storage full: save answers false, shows the toast and keeps what was stored', async () => {
    const s = setup({ [CONV]: '[{"id":"old"}]' });
    s.faults.write = quotaError();
    expect(await s.conversationStore.save([{ id: 'new' }])).toBe(false);
    expect(s.notify).toHaveBeenCalledWith('Errore di salvataggio locale');
    expect(s.log.error).toHaveBeenCalledWith('Errore salvataggio conversazioni:', s.faults.write);
    expect(s.data.get(CONV)).toBe('[{"id":"old"}]');
  });

  test('save writes compact JSON of exactly the list', async () => {
    const s = setup();
    const list = [{ id: 'c', title: 'x', messages: [{ role: 'user', text: 'a' }] }];
    expect(await s.conversationStore.save(list)).toBe(true);
    expect(s.data.get(CONV)).toBe(JSON.stringify(list));
    expect(s.notify).not.toHaveBeenCalled();
  });

  // The copy of an unreadable history goes through `keepAside` (the page
  // saves it as a file) and, only when that fails, into storage.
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
      return outcome;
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

  const NOT_JSON = '{oops';
  const AN_OBJECT = '{"a":1}';
  test.each([
    { name: 'kept as a file', bad: NOT_JSON, fileOutcome: true, storageFull: false, corrupt: undefined, notices: [] },
    { name: 'kept as a file', bad: AN_OBJECT, fileOutcome: true, storageFull: false, corrupt: undefined, notices: [] },
    { name: 'not saved as a file, kept in storage', bad: NOT_JSON, fileOutcome: false, storageFull: false, corrupt: NOT_JSON, notices: [] },
    { name: 'failing as a file, kept in storage', bad: NOT_JSON, fileOutcome: new Error('disk full'), storageFull: false, corrupt: NOT_JSON, notices: [] },
    { name: 'neither saved as a file nor fitting in storage', bad: NOT_JSON, fileOutcome: false, storageFull: true, corrupt: undefined, notices: [[REPLACED]] },
    { name: 'failing as a file and not fitting in storage', bad: AN_OBJECT, fileOutcome: new Error('disk full'), storageFull: true, corrupt: undefined, notices: [[REPLACED]] },
  ])('unreadable history $name ($bad) stays stored until then; saves follow in order', async ({ bad, fileOutcome, storageFull, corrupt, notices }) => {
    const s = setupKeeping({ [CONV]: bad }, fileOutcome);
    if (storageFull) {
      s.faults.write = quotaError();
      s.faults.writeKeys = [CORRUPT];
    }
    await s.conversationStore.list();
    const answers = [];
    const saves = ['c1', 'c2', 'c3'].map((id, index) =>
      s.conversationStore.save([{ id }]).then((saved) => answers.push([index, saved])),
    );
    await settle();
    expect(s.keep.kept).toEqual([bad]);
    expect(s.data.get(CONV)).toBe(bad);
    expect(answers).toEqual([]);

    s.keep.release();
    await Promise.all(saves);
    expect(answers).toEqual([[0, true], [1, true], [2, true]]);
    expect(s.writes.filter(([key]) => key === CONV).map(([, value]) => value)).toEqual([
      '[{"id":"c1"}]',
      '[{"id":"c2"}]',
      '[{"id":"c3"}]',
    ]);
    expect(s.data.get(CORRUPT)).toBe(corrupt);
    expect(s.notify.mock.calls).toEqual(notices);

    // Once settled, the copy is never made again and saves write at once.
    const later = s.conversationStore.save([{ id: 'c4' }]);
    expect(s.data.get(CONV)).toBe('[{"id":"c4"}]');
    expect(await later).toBe(true);
    expect(s.keep.keepAside).toHaveBeenCalledTimes(1);
  });

  test('a save behind the copy that the storage refuses answers false alone; the newest list is stored last', async () => {
    const s = setupKeeping({ [CONV]: '{oops' }, true);
    await s.conversationStore.list();
    const first = s.conversationStore.save([{ id: 'c1' }]);
    const refused = s.conversationStore.save([{ id: 'grande' }]);
    const last = s.conversationStore.save([{ id: 'c1' }, { id: 'c2' }]);
    await settle();
    s.faults.refuse = (_key, value) => value.includes('grande');
    s.keep.release();
    expect(await first).toBe(true);
    expect(await refused).toBe(false);
    expect(await last).toBe(true);
    expect(s.notify.mock.calls).toEqual([['Errore di salvataggio locale']]);
    expect(s.data.get(CONV)).toBe('[{"id":"c1"},{"id":"c2"}]');
  });

  test('saves asked at any step while the copy settles are written in the order asked', async () => {
    const s = setupKeeping({ [CONV]: '{oops' }, true);
    await s.conversationStore.list();
    const saves = [s.conversationStore.save([{ id: 'c0' }])];
    s.keep.release();
    // One save at each step of the settling, so whichever step lets a save
    // write before the ones already waiting is met.
    for (let step = 1; step <= 12; step += 1) {
      await Promise.resolve();
      saves.push(s.conversationStore.save([{ id: `c${step}` }]));
    }
    expect(await Promise.all(saves)).toEqual(saves.map(() => true));
    const written = s.writes.filter(([key]) => key === CONV).map(([, value]) => JSON.parse(value)[0].id);
    expect(written).toEqual(saves.map((_, step) => `c${step}`));
    expect(s.data.get(CONV)).toBe('[{"id":"c12"}]');
  });

  test.each([
    ['kept as a file: the earlier copy stays as it was', true, '{bad A'],
    ['not saved as a file: appended to the earlier copy', false, '{bad A\n{bad B'],
  ])('a copy an earlier start kept in storage, the value %s', async (_name, fileOutcome, corrupt) => {
    const s = setupKeeping({ [CONV]: '{bad B', [CORRUPT]: '{bad A' }, fileOutcome);
    await s.conversationStore.list();
    s.keep.release();
    expect(await s.conversationStore.save([{ id: 'c1' }])).toBe(true);
    expect(s.keep.kept).toEqual(['{bad B']);
    expect(s.data.get(CORRUPT)).toBe(corrupt);
  });

  test('a value the earlier copy already ends with is not kept twice', async () => {
    const s = setupKeeping({ [CONV]: '{bad B', [CORRUPT]: '{bad A\n{bad B' }, false);
    s.faults.write = quotaError();
    s.faults.writeKeys = [CORRUPT];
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
