// The folder sources as the user drives them, in the page's own markup, with
// the native side replaced by the folder walk over real temporary folders.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { scanFolder } from '../../src/folder_scan.js';
import { bodyHtml } from '../core/fixtures.js';
import { nodeBindings, removeFolder, tempFolder, writeTree } from './node_bindings.js';

const $ = (id) => document.getElementById(id);

// What the fake native side does; each test sets what it needs.
const native = {
  bindings: null,
  recovered: [],
  picked: null,
  pickOptions: [],
  retained: [],
  pending: null,
};

const fakeBridge = {
  async readOrlumeFiles(path, { recursive, signal, sourceId }) {
    if (native.pending) await native.pending;
    const files = [];
    const errors = [];
    await scanFolder(native.bindings, path, { recursive, signal, sourceId, files, errors });
    return { files, errors };
  },
  async recoverRegisteredDocxForOrlume() {
    return native.recovered;
  },
  async selectOrlumeFolder(options) {
    native.pickOptions.push(options);
    if (native.picked instanceof Error) throw native.picked;
    return native.picked;
  },
  async retainOrlumeFolderGrants(folders) {
    native.retained.push(folders);
  },
};

let page;
let root;

async function loadPage(stored = []) {
  vi.resetModules();
  vi.doMock('../../src/bridge.js', async (importOriginal) => ({ ...(await importOriginal()), nativeBridge: fakeBridge }));
  document.body.innerHTML = bodyHtml;
  localStorage.setItem('pexa-chat-orlume-v1', JSON.stringify(stored));
  const controlsModule = await import('../../src/controls.js');
  controlsModule.captureControls(document);
  const dom = await import('../../src/dom.js');
  dom.setToastElement(controlsModule.controls.toast);
  const { appState } = await import('../../src/state/app_state.js');
  const { folderSourceStore, preferencesStore } = await import('../../src/state/persistence.js');
  appState.orlume = await folderSourceStore.list();
  appState.favoriteToolIds = await preferencesStore.getFavorites();
  const sources = await import('../../src/folder_sources.js');
  const lists = await import('../../src/renderers/folder_lists.js');
  const inspector = await import('../../src/renderers/side_panels.js');
  const { documentStore } = await import('../../src/documents.js');
  lists.renderSourceLists();
  return { appState, sources, lists, inspector, documentStore };
}

function source(overrides = {}) {
  return {
    id: 'k-1-aaaaaa', name: 'Contratti', path: root, scope: 'recursive', status: 'ready', files: 0, active: true,
    updatedAt: 1, lastIndexedAt: null, errorCode: null, sourceToken: '@Contratti', ...overrides,
  };
}

const stored = () => JSON.parse(localStorage.getItem('pexa-chat-orlume-v1'));
const toast = () => $('toast').textContent;
const sidebarMeta = () => [...document.querySelectorAll('#orlumeList .orlume-meta')].map((e) => e.textContent);

beforeEach(() => {
  localStorage.clear();
  root = tempFolder();
  native.bindings = nodeBindings();
  native.recovered = [];
  native.picked = null;
  native.pickOptions = [];
  native.retained = [];
  native.pending = null;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  removeFolder(root);
  vi.restoreAllMocks();
  vi.doUnmock('../../src/bridge.js');
});

describe('indexing a source', () => {
  test.each([
    ['text files indexed', { 'a.txt': 'alfa', 'b.md': 'beta' }, {}, ['ready', 2, null, 'Indicizzati 2 file']],
    ['an unreadable text file', { 'a.txt': 'alfa', 'b.md': 'beta' }, { failRead: new Set(['b.md']) },
      ['ready', 1, 'PARTIAL_READ_ERROR', 'Indicizzati 1 file · 1 elemento non leggibile (b.md: Permission denied (os error 13))']],
    ['every text file there but unreadable', { 'a.txt': 'alfa', 'b.md': 'beta' }, { failRead: new Set(['a.txt', 'b.md']) },
      ['error', 0, 'PARTIAL_READ_ERROR', 'Nessun file indicizzato · 2 elementi non leggibili (a.txt: Permission denied (os error 13))']],
    ['an unreadable subfolder, the rest indexed', { 'a.txt': 'alfa', 'chiusa/b.txt': 'beta', 'z/c.txt': 'gamma' },
      { failList: new Set(['chiusa']) },
      ['ready', 2, 'PARTIAL_READ_ERROR', 'Indicizzati 2 file · 1 elemento non leggibile (chiusa: Permission denied (os error 13))']],
    ['only .pdf and .doc files', { 'a.pdf': 'x', 'b.doc': 'y' }, {}, ['empty', 0, null, 'Nessun file TXT/Markdown trovato']],
    ['only empty text files', { 'a.txt': ' \n ' }, {}, ['empty', 0, null, 'Nessun file TXT/Markdown trovato']],
    ['a DOCX that fails, nothing indexed before', { 'a.txt': 'alfa', 'b.docx': 'x' }, { failImport: new Set(['b.docx']) },
      ['error', 0, 'INDEXING_ERROR', 'Indicizzazione non riuscita']],
  ])('%s', async (_label, tree, faults, [status, files, errorCode, message]) => {
    writeTree(root, tree);
    native.bindings = nodeBindings(faults);
    const { sources, appState } = await loadPage([source()]);
    await sources.indexFolderSource('k-1-aaaaaa');
    expect(appState.orlume[0]).toMatchObject({ status, files, errorCode });
    expect(stored()[0]).toMatchObject({ status, files, errorCode });
    expect(toast()).toBe(message);
    expect(sidebarMeta()).toEqual([`${{ ready: 'Pronto', empty: 'Vuoto', error: 'Errore' }[status]} · ${files} file`]);
  });

  test('a failed refresh keeps the previous documents searchable and says so', async () => {
    writeTree(root, { 'a.txt': 'alfa', 'b.txt': 'beta' });
    const { sources, appState, documentStore } = await loadPage([source()]);
    await sources.indexFolderSource('k-1-aaaaaa');
    const indexedAt = appState.orlume[0].lastIndexedAt;
    removeFolder(root);
    await sources.indexFolderSource('k-1-aaaaaa');
    expect(appState.orlume[0]).toMatchObject({ status: 'ready', files: 2, errorCode: 'INDEXING_ERROR', lastIndexedAt: indexedAt });
    expect(documentStore.listBySource('k-1-aaaaaa').length).toBe(2);
    expect(toast()).toBe('Aggiornamento non riuscito · indice precedente conservato');
    expect(console.error).toHaveBeenCalledWith('Errore indicizzazione Orlume:', expect.anything());
  });

  test('a refresh after a file and a subfolder became unreadable keeps what was indexed of them', async () => {
    writeTree(root, { 'a.txt': 'alfa', 'b.txt': 'beta', 'sub/c.txt': 'gamma' });
    const { sources, appState, documentStore } = await loadPage([source()]);
    await sources.indexFolderSource('k-1-aaaaaa');
    writeTree(root, { 'nuovo.txt': 'nuovo' });
    native.bindings = nodeBindings({ failRead: new Set(['b.txt']), failList: new Set(['sub']) });
    await sources.indexFolderSource('k-1-aaaaaa');
    expect(documentStore.listBySource('k-1-aaaaaa').map((d) => d.title).sort()).toEqual(['a.txt', 'b.txt', 'c.txt', 'nuovo.txt']);
    expect(appState.orlume[0]).toMatchObject({ status: 'ready', files: 4, errorCode: 'PARTIAL_READ_ERROR' });
    expect(toast()).toBe('Indicizzati 4 file · 2 elementi non leggibili (b.txt: Permission denied (os error 13))');
  });

  test('the silent start-up index shows no toast, also when it fails', async () => {
    const { sources, appState } = await loadPage([source(), source({ id: 'k-2-bbbbbb', active: false, status: 'empty' })]);
    removeFolder(root);
    sources.reindexActiveSources();
    await vi.waitFor(() => expect(appState.orlume[0].status).toBe('error'), { timeout: 30000 });
    expect(appState.orlume[1].status).toBe('empty');
    expect(toast()).toBe('');
  });

  test('while a request runs, refresh is refused with its toast', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    const { sources, appState } = await loadPage([source({ status: 'empty' })]);
    appState.request.phase = 'generating';
    await sources.indexFolderSource('k-1-aaaaaa');
    expect(appState.orlume[0].status).toBe('empty');
    expect(toast()).toBe('Interrompi la richiesta prima di aggiornare Orlume');
  });
});

describe('adding a source', () => {
  test('the picker grants with the chosen scope and names a blank source after the folder', async () => {
    const { sources } = await loadPage();
    $('folderScope').value = 'flat';
    native.picked = `/home/utente/${'N'.repeat(70)}/`;
    await sources.pickSourceFolder();
    expect(native.pickOptions).toEqual([{ recursive: false }]);
    expect($('folderPath').value).toBe(native.picked);
    expect($('folderName').value).toBe('N'.repeat(60));
    native.picked = '/altro';
    await sources.pickSourceFolder();
    expect($('folderName').value).toBe('N'.repeat(60));
    native.picked = null;
    await sources.pickSourceFolder();
    expect($('folderPath').value).toBe('/altro');
    native.picked = new Error('no shell');
    await sources.pickSourceFolder();
    expect(toast()).toBe("Selezione cartella disponibile nell'app desktop");
  });

  test('adds, indexes, and gives a second source of the same name its own token', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    const { sources, appState } = await loadPage([source({ id: 'k-0-zzzzzz', name: 'Contratti' })]);
    $('folderName').value = '  Contratti ';
    native.picked = root;
    await sources.pickSourceFolder();
    $('folderScope').value = 'flat';
    await sources.addFolderSource();
    const added = appState.orlume[0];
    expect(added).toMatchObject({ name: 'Contratti', path: root, scope: 'flat', status: 'ready', files: 1, active: true });
    expect(added.id).toMatch(/^k-\d+-[0-9a-z]{1,6}$/);
    expect(added.sourceToken).toMatch(/^@Contratti_[0-9a-z]{3}$/);
    expect([$('folderName').value, $('folderPath').value, $('folderScope').value]).toEqual(['', '', 'flat']);
    expect(toast()).toBe('Indicizzati 1 file');
  });

  test('a folder whose name holds a line feed is added and indexed as picked', async () => {
    const folder = join(root, 'Verbali\n2024');
    writeTree(folder, { 'a.txt': 'alfa', 'b.md': 'beta' });
    const { sources, appState } = await loadPage();
    native.picked = folder;
    await sources.pickSourceFolder();
    expect($('folderName').value).toBe('Verbali2024');
    await sources.addFolderSource();
    expect(appState.orlume[0]).toMatchObject({ path: folder, status: 'ready', files: 2 });
    expect(stored()[0].path).toBe(folder);
    expect(toast()).toBe('Indicizzati 2 file');
  });

  test('an addition the storage refuses is not listed; the dialog keeps its pick for another try', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    const { sources, appState } = await loadPage();
    native.picked = root;
    await sources.pickSourceFolder();
    $('folderName').value = 'Contratti';
    const setItem = Storage.prototype.setItem;
    const refusing = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function refuse(key, value) {
      if (key === 'pexa-chat-orlume-v1') throw new DOMException('quota', 'QuotaExceededError');
      return setItem.call(this, key, value);
    });
    await sources.addFolderSource();
    expect(appState.orlume).toEqual([]);
    expect(stored()).toEqual([]);
    expect(toast()).toBe('Errore salvataggio conoscenza');
    expect([$('folderName').value, $('folderPath').value]).toEqual(['Contratti', root]);
    refusing.mockRestore();
    await sources.addFolderSource();
    expect(appState.orlume[0]).toMatchObject({ name: 'Contratti', path: root, status: 'ready', files: 1 });
  });

  test.each([
    ['no name', '', '/x', 'Seleziona una cartella e assegna un nome'],
    ['no folder', 'Nome', '', 'Seleziona una cartella e assegna un nome'],
  ])('refused with %s', async (_label, name, path, message) => {
    const { sources, appState } = await loadPage();
    $('folderName').value = name;
    $('folderPath').value = path;
    await sources.addFolderSource();
    expect(appState.orlume).toEqual([]);
    expect(toast()).toBe(message);
  });

  test('adding and picking are refused while the managed runtime is being activated', async () => {
    const { sources, appState } = await loadPage();
    const { setActivationRunning } = await import('../../src/request_state.js');
    setActivationRunning(true);
    $('folderName').value = 'Nome';
    $('folderPath').value = root;
    await sources.addFolderSource();
    await sources.pickSourceFolder();
    expect(appState.orlume).toEqual([]);
    expect(native.pickOptions).toEqual([]);
    expect(toast()).toBe('Interrompi la richiesta prima di modificare Orlume');
    setActivationRunning(false);
  });
});

describe('the picked folders the shell keeps granted', () => {
  const existing = () => source({ id: 'k-0-zzzzzz', path: '/fonti/esistente', scope: 'flat' });
  const kept = { path: '/fonti/esistente', recursive: false };

  test.each([
    ['a pick the dialog closes on without adding', async (sources) => {
      native.picked = '/fonti/scelta';
      await sources.pickSourceFolder();
      await sources.discardPendingPick();
      expect($('folderPath').value).toBe('');
    }, () => [kept]],
    ['a pick replaced by another before adding', async (sources) => {
      native.picked = '/fonti/prima';
      await sources.pickSourceFolder();
      native.picked = '/fonti/seconda';
      await sources.pickSourceFolder();
    }, () => [kept, { path: '/fonti/seconda', recursive: true }]],
    ['a flat pick added with the recursive scope', async (sources) => {
      $('folderScope').value = 'flat';
      native.picked = root;
      await sources.pickSourceFolder();
      $('folderScope').value = 'recursive';
      $('folderName').value = 'Nuova';
      await sources.addFolderSource();
    }, () => [{ path: root, recursive: true }, kept]],
    ['a removed source', async (sources) => {
      vi.spyOn(window, 'confirm').mockReturnValue(true);
      await sources.removeFolderSource('k-0-zzzzzz');
    }, () => []],
  ])('%s', async (_label, act, wanted) => {
    writeTree(root, { 'a.txt': 'alfa' });
    const { sources } = await loadPage([existing()]);
    await act(sources);
    await vi.waitFor(() => expect(native.retained.at(-1)).toEqual(wanted()), { timeout: 30000 });
  });
});

describe('the list buttons', () => {
  const button = (label) => document.querySelector(`#orlumeList [aria-label="${label}"]`);

  // A full storage refuses the folder sources key the way the web view does.
  function refuseSourceWrites() {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function refuse(key, value) {
      if (key === 'pexa-chat-orlume-v1') throw new DOMException('quota', 'QuotaExceededError');
      return setItem.call(this, key, value);
    });
  }

  test('switching off dims the row, keeps its count and leaves the inspector; switching on re-indexes', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    const { appState } = await loadPage([source({ files: 7 })]);
    expect($('inspectorSources').textContent).toContain('Contratti');
    button('Disattiva Contratti').click();
    await vi.waitFor(() => expect(toast()).toBe('Cartella disattivata'), { timeout: 30000 });
    expect(document.querySelector('.orlume-item').classList.contains('inactive')).toBe(true);
    expect(sidebarMeta()).toEqual(['Pronto · 7 file']);
    expect($('inspectorSources').textContent).toBe('Nessuna fonte attiva.');
    expect(stored()[0].active).toBe(false);
    button('Attiva Contratti').click();
    await vi.waitFor(() => expect(appState.orlume[0].files).toBe(1), { timeout: 30000 });
    expect(toast()).toBe('Cartella attivata · aggiornamento indice');
  });

  test('a switch the storage refuses is undone and not announced', async () => {
    const { appState } = await loadPage([source({ files: 7 })]);
    const before = stored();
    refuseSourceWrites();
    button('Disattiva Contratti').click();
    await vi.waitFor(() => expect(toast()).toBe('Errore salvataggio conoscenza'), { timeout: 30000 });
    await vi.waitFor(() => expect(appState.orlume[0].active).toBe(true), { timeout: 30000 });
    expect(stored()).toEqual(before);
    expect(document.querySelector('.orlume-item').classList.contains('inactive')).toBe(false);
    expect(button('Disattiva Contratti')).not.toBe(null);
  });

  test.each([
    ['Aggiorna Contratti', 'Interrompi la richiesta prima di aggiornare Orlume'],
    ['Disattiva Contratti', 'Interrompi la richiesta prima di modificare Orlume'],
    ['Rimuovi Contratti', 'Interrompi la richiesta prima di rimuovere Orlume'],
  ])('%s is refused during a request', async (label, message) => {
    const { appState } = await loadPage([source()]);
    appState.request.phase = 'retrieving';
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    button(label).click();
    await Promise.resolve();
    expect(toast()).toBe(message);
    expect(confirm).not.toHaveBeenCalled();
    expect(appState.orlume[0]).toMatchObject({ active: true, status: 'ready' });
  });

  test('removing asks first, then drops the source, its documents and its favourite, not its files', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    localStorage.setItem('pexa-chat-favorite-tools-v1', JSON.stringify(['@Contratti', '/confronta']));
    const { sources, appState, documentStore } = await loadPage([source()]);
    await sources.indexFolderSource('k-1-aaaaaa');
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    button('Rimuovi Contratti').click();
    expect(confirm).toHaveBeenCalledWith('Rimuovere la cartella \u201cContratti\u201d?');
    expect(appState.orlume.length).toBe(1);
    confirm.mockReturnValue(true);
    button('Rimuovi Contratti').click();
    expect(appState.orlume).toEqual([]);
    expect(stored()).toEqual([]);
    expect(JSON.parse(localStorage.getItem('pexa-chat-favorite-tools-v1'))).toEqual(['/confronta']);
    expect(documentStore.listBySource('k-1-aaaaaa')).toEqual([]);
    expect(toast()).toBe('Cartella rimossa');
    expect($('orlumeEmpty').hidden).toBe(false);
    expect(readFileSync(join(root, 'a.txt'), 'utf8')).toBe('alfa');
  });

  test('a removal the storage refuses is undone: the source, its favourite and its documents come back', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    localStorage.setItem('pexa-chat-favorite-tools-v1', JSON.stringify(['@Contratti', '/confronta']));
    const { sources, appState, documentStore } = await loadPage([source()]);
    await sources.indexFolderSource('k-1-aaaaaa');
    const before = stored();
    refuseSourceWrites();
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    button('Rimuovi Contratti').click();
    await vi.waitFor(() => expect(appState.orlume.map((entry) => entry.id)).toEqual(['k-1-aaaaaa']), { timeout: 30000 });
    await vi.waitFor(() => expect(documentStore.listBySource('k-1-aaaaaa')).toHaveLength(1), { timeout: 30000 });
    expect(stored()).toEqual(before);
    expect(toast()).toBe('Errore salvataggio conoscenza');
    expect(JSON.parse(localStorage.getItem('pexa-chat-favorite-tools-v1'))).toEqual(['/confronta', '@Contratti']);
    expect(appState.favoriteToolIds.has('@Contratti')).toBe(true);
    expect($('orlumeEmpty').hidden).toBe(true);
  });

  test('a source removed while it is being indexed leaves no documents behind', async () => {
    writeTree(root, { 'a.txt': 'alfa' });
    let release;
    native.pending = new Promise((resolve) => {
      release = resolve;
    });
    const { sources, appState, documentStore } = await loadPage([source()]);
    const indexing = sources.indexFolderSource('k-1-aaaaaa');
    await vi.waitFor(() => expect(appState.orlume[0].status).toBe('indexing'), { timeout: 30000 });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    await sources.removeFolderSource('k-1-aaaaaa');
    release();
    await indexing;
    expect(appState.orlume).toEqual([]);
    expect(stored()).toEqual([]);
    expect(documentStore.listBySource('k-1-aaaaaa')).toEqual([]);
  });

  // What holds the focus: a control's id, else a button's text and its
  // source's name in the dialog, else its accessible label in the sidebar.
  function focusedName() {
    const current = document.activeElement;
    if (!current || current === document.body) return 'page';
    if (current.id) return `#${current.id}`;
    const row = current.closest('.orlume-modal-item');
    if (row) return `${current.textContent} ${row.querySelector('strong').textContent}`;
    return current.getAttribute('aria-label');
  }

  const three = () => ['Uno', 'Due', 'Tre'].map((name, n) =>
    source({ id: `k-${n + 1}-aaaaaa`, name, sourceToken: `@${name}` }));
  const dialogButton = (text, name) => [...document.querySelectorAll('#orlumeModalList .orlume-modal-item')]
    .find((row) => row.querySelector('strong').textContent === name)
    .querySelector(text === 'Rimuovi' ? '.danger' : '.km-btn:not(.danger)');

  test.each([
    // (sources, the button pressed, where the focus goes)
    ['a middle source, from the sidebar', three, () => button('Rimuovi Due'), 'Rimuovi Tre'],
    ['the last source, from the sidebar', three, () => button('Rimuovi Tre'), 'Rimuovi Due'],
    ['the only source, from the sidebar', () => [source()], () => button('Rimuovi Contratti'), '#addOrlumeBtn'],
    ['a middle source, from the dialog', three, () => dialogButton('Rimuovi', 'Due'), 'Rimuovi Tre'],
    ['the last source, from the dialog', three, () => dialogButton('Rimuovi', 'Tre'), 'Rimuovi Due'],
    ['the only source, from the dialog', () => [source()], () => dialogButton('Rimuovi', 'Contratti'), '#folderName'],
  ])('removing %s hands the focus on, never to the page', async (_label, sources, pressed, expected) => {
    await loadPage(sources());
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const target = pressed();
    target.focus();
    target.click();
    await vi.waitFor(() => expect(toast()).toBe('Cartella rimossa'), { timeout: 30000 });
    expect(focusedName()).toBe(expected);
  });

  test.each([
    ['the sidebar', () => button('Aggiorna Due'), 'Aggiorna Due'],
    ['the dialog', () => dialogButton('Aggiorna', 'Due'), 'Aggiorna Due'],
  ])('a refresh from %s leaves the focus on its button, drawn anew twice', async (_label, pressed, expected) => {
    writeTree(root, { 'a.txt': 'alfa' });
    await loadPage(three());
    const target = pressed();
    target.focus();
    target.click();
    await vi.waitFor(() => expect(toast()).toBe('Indicizzati 1 file'), { timeout: 30000 });
    expect(pressed()).not.toBe(target);
    expect(focusedName()).toBe(expected);
  });

  test('the dialog list shows path, count and status; empty lists show their texts', async () => {
    const { lists, appState } = await loadPage([source({ files: 12, status: 'indexing' })]);
    const row = document.querySelector('#orlumeModalList .orlume-modal-item');
    expect(row.querySelector('.status-dot').className).toBe('status-dot indexing');
    expect(row.textContent).toContain(`${root} · 12 file · In corso`);
    expect([...row.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Aggiorna', 'Rimuovi']);
    appState.orlume = [];
    lists.renderSourceLists();
    expect($('orlumeModalList').children.length).toBe(0);
    expect($('orlumeEmpty').hidden).toBe(false);
    expect($('inspectorSources').textContent).toBe('Nessuna fonte attiva.');
  });
});
