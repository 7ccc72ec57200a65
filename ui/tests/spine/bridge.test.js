import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

// Fakes of the shell's page bindings. `invoke` answers from `answers` by
// command name, or rejects with a plain failure text as the shell does.
const shell = vi.hoisted(() => ({
  calls: [],
  answers: {},
  failures: {},
  loads: 0,
  platform: 'Linux x86_64',
  listeners: [],
}));

vi.mock('../../src/shell/core.js', () => {
  shell.loads += 1;
  return {
    invoke: vi.fn(async (cmd, args) => {
      shell.calls.push([cmd, args]);
      if (cmd in shell.failures) throw shell.failures[cmd];
      return shell.answers[cmd] ?? null;
    }),
  };
});
vi.mock('../../src/shell/path.js', () => ({ join: (...parts) => parts.join('/') }));
vi.mock('../../src/shell/dialog.js', () => ({
  open: vi.fn(async (options) => { shell.calls.push(['open', options]); return '/home/me/docs'; }),
  retainPickedFolders: vi.fn(async (folders) => { shell.calls.push(['retainPickedFolders', folders]); return null; }),
}));
vi.mock('../../src/shell/fs.js', () => ({ readDir: vi.fn(), readTextFile: vi.fn(), exists: vi.fn() }));
vi.mock('../../src/shell/os.js', () => ({ platform: () => shell.platform, version: () => '6.1.0', arch: () => 'x86_64' }));
vi.mock('../../src/shell/http.js', () => ({ fetch: vi.fn() }));
vi.mock('../../src/shell/event.js', () => ({
  listen: vi.fn(async (name, handler) => {
    shell.listeners.push([name, handler]);
    return () => {};
  }),
}));

let bridge;

async function loadBridge({ native }) {
  vi.resetModules();
  shell.loads = 0;
  if (native) vi.stubGlobal('location', { protocol: 'app:', origin: 'app://localhost' });
  else vi.unstubAllGlobals();
  bridge = await import('../../src/bridge.js');
}

beforeEach(() => {
  shell.calls = [];
  shell.answers = {};
  shell.failures = {};
  shell.listeners = [];
  shell.platform = 'Linux x86_64';
});
afterEach(() => vi.unstubAllGlobals());

const ID_256 = 'k'.repeat(256);
const ID_257 = 'k'.repeat(257);

describe('outside the desktop shell', () => {
  beforeEach(() => loadBridge({ native: false }));

  test('isNative is false and loading the bindings fails at once', async () => {
    expect(bridge.isNative()).toBe(false);
    await expect(bridge.loadShellBindings()).rejects.toThrow('Le interfacce native della shell non sono disponibili nel browser');
    expect(shell.loads).toBe(0);
  });

  test.each([
    ['installManagedModel with an empty id', (b) => b.installManagedModel(''), 'ID modello non valido'],
    ['cancelManagedModel with a non-text id', (b) => b.cancelManagedModel(7), 'ID modello non valido'],
    ['installManagedModel with a good id', (b) => b.installManagedModel('qwen3-4b-instruct-2507'), 'non sono disponibili nel browser'],
    ['getManagedModels', (b) => b.getManagedModels(), 'non sono disponibili nel browser'],
    ['importDocxForOrlume', (b) => b.importDocxForOrlume('', 'k-1'), "L'importazione DOCX richiede l'app desktop"],
    ['bindOrlumeSourceFolder', (b) => b.bindOrlumeSourceFolder('k-1', '/x'), "solo nell'app desktop"],
    ['recoverRegisteredDocxForOrlume', (b) => b.recoverRegisteredDocxForOrlume('k-1', '/x'), "Il recupero DOCX è disponibile solo nell'app desktop"],
    ['listRegisteredDocxForOrlume', (b) => b.listRegisteredDocxForOrlume('k-1', '/x'), "Il registro DOCX è disponibile solo nell'app desktop"],
    ['onModelDownloadProgress', (b) => b.onModelDownloadProgress(() => {}), "Eventi download disponibili solo nell'app desktop"],
    ['selectOrlumeFolder', (b) => b.selectOrlumeFolder(), "richiede l'app desktop"],
    ['readOrlumeFiles', (b) => b.readOrlumeFiles('/x'), "Il filesystem Orlume è disponibile solo nell'app desktop"],
  ])('%s fails with its message and calls nothing', async (_name, run, message) => {
    await expect(run(bridge)).rejects.toThrow(message);
    expect(shell.calls).toEqual([]);
  });

  test('outside the shell nothing listens for saved files', async () => {
    const stop = await bridge.onFileSaved(() => {}, () => {});
    expect(typeof stop).toBe('function');
    expect(shell.listeners).toEqual([]);
  });

  test('getSystemInfo and getOS read the browser', async () => {
    vi.stubGlobal('navigator', { platform: 'Win32', userAgent: 'x', deviceMemory: 8, hardwareConcurrency: 4 });
    expect(await bridge.getOS()).toBe('win');
    expect(await bridge.getSystemInfo()).toEqual({
      os: 'win', osVersion: null, architecture: 'unknown', totalMemory: 8 * 1073741824,
      availableMemory: null, cpuModel: null, cpuCount: 4, memoryEstimated: true,
    });
    vi.stubGlobal('navigator', { userAgentData: { platform: 'macOS', architecture: 'arm' }, userAgent: 'x' });
    expect(await bridge.getSystemInfo()).toMatchObject({ os: 'mac', architecture: 'arm', totalMemory: null, cpuCount: null, memoryEstimated: false });
  });
});

describe('osFamily', () => {
  beforeEach(() => loadBridge({ native: false }));
  test.each([
    ['macOS', 'mac'],
    ['Win32', 'win'],
    ['Linux x86_64', 'linux'],
    ['darwin', 'darwin'],
    ['', 'unknown'],
    ['FreeBSD', 'freebsd'],
  ])('%j gives %j', (text, family) => {
    expect(bridge.osFamily(text)).toBe(family);
  });
});

describe('inside the desktop shell', () => {
  beforeEach(() => loadBridge({ native: true }));

  test('the bindings are loaded once and shared', async () => {
    expect(bridge.isNative()).toBe(true);
    const [a, b] = await Promise.all([bridge.loadShellBindings(), bridge.loadShellBindings()]);
    expect(a).toBe(b);
    expect(shell.loads).toBe(1);
    expect(Object.keys(a).sort()).toEqual(['arch', 'exists', 'invoke', 'join', 'open', 'platform', 'readDir', 'readTextFile', 'retainPickedFolders', 'version']);
  });

  test.each([
    ['getManagedRuntimeStatus', (b) => b.getManagedRuntimeStatus(), ['get_managed_runtime_status', {}]],
    ['startManagedRuntime', (b) => b.startManagedRuntime(), ['start_managed_runtime', {}]],
    ['stopManagedRuntime', (b) => b.stopManagedRuntime(), ['stop_managed_runtime', {}]],
    ['waitManagedRuntimeReady', (b) => b.waitManagedRuntimeReady(), ['wait_managed_runtime_ready', {}]],
    ['getManagedModels', (b) => b.getManagedModels(), ['get_managed_models', {}]],
    ['installManagedModel', (b) => b.installManagedModel('m'), ['install_managed_model', { modelId: 'm' }]],
    ['cancelManagedModel', (b) => b.cancelManagedModel('m'), ['cancel_managed_model', { modelId: 'm' }]],
    ['importDocxForOrlume (256-unit id)', (b) => b.importDocxForOrlume('/d/a.docx', ID_256), ['import_docx_for_orlume', { path: '/d/a.docx', sourceId: ID_256 }]],
    ['bindOrlumeSourceFolder', (b) => b.bindOrlumeSourceFolder('k-1', '/d'), ['bind_orlume_source_folder', { sourceId: 'k-1', folderPath: '/d' }]],
    ['listRegisteredDocxForOrlume', (b) => b.listRegisteredDocxForOrlume('k-1', '/d'), ['list_registered_docx_for_orlume', { sourceId: 'k-1', folderPath: '/d' }]],
  ])('%s calls its command with exactly its keys', async (_name, run, expected) => {
    await run(bridge);
    expect(shell.calls).toEqual([expected]);
  });

  test.each([
    ['blank path before the source id', (b) => b.importDocxForOrlume('  ', ID_257), 'Percorso DOCX non valido'],
    ['257-unit source id', (b) => b.importDocxForOrlume('/d/a.docx', ID_257), 'ID fonte Orlume non valido'],
    ['blank source id', (b) => b.bindOrlumeSourceFolder(' \t', '/d'), 'ID fonte Orlume non valido'],
    ['non-text source id', (b) => b.recoverRegisteredDocxForOrlume(5, '/d'), 'ID fonte Orlume non valido'],
    ['blank folder path', (b) => b.bindOrlumeSourceFolder('k-1', ''), 'Percorso cartella Orlume non valido'],
    ['folder path not a text', (b) => b.listRegisteredDocxForOrlume('k-1', null), 'Percorso cartella Orlume non valido'],
    ['empty model id', (b) => b.installManagedModel(''), 'ID modello non valido'],
  ])('check: %s', async (_name, run, message) => {
    await expect(run(bridge)).rejects.toThrow(message);
    expect(shell.calls).toEqual([]);
  });

  test('a native failure text reaches the caller unchanged', async () => {
    shell.failures.import_docx_for_orlume = 'DOCX troppo grande';
    await expect(bridge.importDocxForOrlume('/d/a.docx', 'k-1')).rejects.toBe('DOCX troppo grande');
  });

  const good = {
    schemaVersion: 1, documentId: 'doc-1', sourceId: 'k-1', originalPath: '/d/a.docx',
    cachedTextPath: '/c/content.txt', originalSha256: 'ab', text: 'testo', cacheError: null, originalStatus: 'present',
  };
  const failedCache = { ...good, text: null, cacheError: 'Cache mancante', originalStatus: 'missing' };

  test.each([
    ['an empty list', [], null],
    ['a text record and a cache-error record', [good, failedCache], null],
    ['cacheError absent with text', [{ ...good, cacheError: undefined }], null],
    ['not a list', { records: [] }, 'Risposta recupero DOCX non valida'],
    ['an empty text with null cacheError', [{ ...good, text: '' }], 'Record recupero DOCX incoerente'],
    ['a blank text', [{ ...good, text: '  ' }], 'Record recupero DOCX incoerente'],
    ['both text and cacheError', [{ ...good, cacheError: 'x' }], 'Record recupero DOCX incoerente'],
    ['text missing, cacheError set', [{ ...good, text: undefined, cacheError: 'x' }], 'Record recupero DOCX incoerente'],
    ['another source id', [good, { ...good, sourceId: 'k-2' }], 'Record recupero DOCX incoerente'],
    ['an empty documentId', [{ ...good, documentId: '' }], 'Record recupero DOCX incoerente'],
    ['an unknown originalStatus', [{ ...good, originalStatus: 'gone' }], 'Record recupero DOCX incoerente'],
    ['a null element', [null], 'Record recupero DOCX incoerente'],
  ])('recovery answer: %s', async (_name, answer, message) => {
    shell.answers.recover_registered_docx_for_orlume = answer;
    const result = bridge.recoverRegisteredDocxForOrlume('k-1', '/d');
    if (message) await expect(result).rejects.toThrow(message);
    else await expect(result).resolves.toBe(answer);
  });

  test('getSystemInfo folds the diagnostics, and goes on without them when they fail', async () => {
    shell.answers.get_system_diagnostics = { totalMemory: 16e9, availableMemory: 8e9, cpuModel: 'Ryzen', cpuCount: 8 };
    expect(await bridge.getSystemInfo()).toEqual({
      os: 'linux', osVersion: '6.1.0', architecture: 'x86_64', totalMemory: 16e9, availableMemory: 8e9,
      cpuModel: 'Ryzen', cpuCount: 8, memoryEstimated: false,
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.failures.get_system_diagnostics = 'Command get_system_diagnostics not allowed';
    expect(await bridge.getSystemInfo()).toEqual({
      os: 'linux', osVersion: '6.1.0', architecture: 'x86_64', totalMemory: null, availableMemory: null,
      cpuModel: null, cpuCount: null, memoryEstimated: false,
    });
    expect(warn).toHaveBeenCalledWith('Diagnostica hardware nativa non disponibile:', 'Command get_system_diagnostics not allowed');
    warn.mockRestore();
  });

  test('getOS uses the os binding', async () => {
    shell.platform = 'windows';
    expect(await bridge.getOS()).toBe('win');
  });

  test('the folder picker is asked for one scoped folder', async () => {
    expect(await bridge.selectOrlumeFolder({ recursive: false })).toBe('/home/me/docs');
    expect(shell.calls).toEqual([[
      'open',
      { title: 'Seleziona cartella Orlume', directory: true, multiple: false, recursive: false, fileAccessMode: 'scoped' },
    ]]);
  });

  test('download progress passes each payload to the callback', async () => {
    await expect(bridge.onModelDownloadProgress('nope')).rejects.toThrow(TypeError);
    const seen = [];
    const stop = await bridge.onModelDownloadProgress((payload) => seen.push(payload));
    expect(typeof stop).toBe('function');
    const [[name, handler]] = shell.listeners;
    expect(name).toBe('model-download-progress');
    handler({ event: name, payload: { modelId: 'm', phase: 'downloading' } });
    expect(seen).toEqual([{ modelId: 'm', phase: 'downloading' }]);
  });

  test('a saved export reports its path and any warning, a failed one its error', async () => {
    const saved = [];
    const failed = [];
    await bridge.onFileSaved((path, warning) => saved.push([path, warning]), (error) => failed.push(error));
    const handlers = Object.fromEntries(shell.listeners);
    handlers['file-saved']({ event: 'file-saved', payload: { path: '/home/me/Scaricati/cronologia-completa-1.json' } });
    handlers['file-saved']({
      event: 'file-saved',
      payload: { path: '/home/me/Scaricati/cronologia-completa-2.json', warning: 'Input/output error (os error 5)' },
    });
    handlers['file-save-failed']({ event: 'file-save-failed', payload: { error: 'Spazio esaurito' } });
    expect(saved).toEqual([
      ['/home/me/Scaricati/cronologia-completa-1.json', null],
      ['/home/me/Scaricati/cronologia-completa-2.json', 'Input/output error (os error 5)'],
    ]);
    expect(failed).toEqual(['Spazio esaurito']);
  });
});

describe('a failed load of the bindings', () => {
  test('is remembered: every later call gets the same failure', async () => {
    vi.doMock('../../src/shell/os.js', () => {
      throw new Error('chunk missing');
    });
    await loadBridge({ native: true });
    const first = bridge.loadShellBindings();
    await expect(first).rejects.toThrow();
    expect(bridge.loadShellBindings()).toBe(first);
    await expect(bridge.getManagedModels()).rejects.toThrow();
    expect(shell.calls).toEqual([]);
    vi.doUnmock('../../src/shell/os.js');
  });
});
