import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  createDiagnostics,
  formatGiB,
  inferQuantization,
  sanitizeErrorText,
  toText,
} from '../../src/diagnostics.js';
import { getSystemInfo } from '../../src/bridge.js';
import { RuntimeError } from '../../src/core/model_client.js';
import { createAppState } from '../../src/state/app_state.js';

const LINUX = Object.freeze({
  os: 'linux',
  osVersion: '6.1.0',
  architecture: 'x86_64',
  totalMemory: 2 ** 34,
  availableMemory: 2.5e9,
  memoryEstimated: false,
  cpuModel: 'Processore di prova',
  cpuCount: 8,
});

// A fixed clock that moves one second per reading.
function clock(start = Date.UTC(2026, 0, 2, 3, 4, 5, 6)) {
  let t = start;
  return () => {
    const date = new Date(t);
    t += 1000;
    return date;
  };
}

function servedState() {
  const state = createAppState();
  state.runtime = {
    mode: 'llama',
    status: 'ready',
    endpoint: 'http://127.0.0.1:18080',
    model: { id: '/srv/modelli/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf', name: 'Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf', sizeBytes: 2.5e9 },
  };
  return state;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('sanitizeErrorText', () => {
  test.each([
    ['a drive path runs to the next blank, colon included',
      'Impossibile aprire C:\\Users\\utente\\modello.gguf: accesso negato', 'Impossibile aprire [path] accesso negato'],
    ['an absolute POSIX path', '/home/utente/Documenti/contratto.docx: permesso negato', '[path] permesso negato'],
    ['a home-relative path', 'Lettura ~/Documenti/nota.md fallita', 'Lettura [path] fallita'],
    ['a quoted POSIX path keeps its quotes', 'file "/tmp/x y" mancante', 'file "[path] y" mancante'],
    ['a POSIX path in brackets keeps its brackets', 'errore (/var/lib/x.gguf) qui', 'errore ([path]) qui'],
    ['a file URL, any case', 'vedi FILE:///C:/dati/a.txt ora', 'vedi [path] ora'],
    ['a UNC path', 'rete \\\\server\\condivisa\\a.docx persa', 'rete [path] persa'],
    ['web URLs stay', 'GET http://127.0.0.1:8080/health fallita', 'GET http://127.0.0.1:8080/health fallita'],
    ['a slash inside a word stays', 'token/s e 3/4', 'token/s e 3/4'],
    ['a lone slash stays', 'a / b', 'a / b'],
    ['a missing value', undefined, 'Errore runtime'],
    ['an empty text', '', 'Errore runtime'],
    ['a number', 42, '42'],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeErrorText(input)).toBe(expected);
  });

  test('keeps the first 240 characters', () => {
    const long = 'x'.repeat(300);
    expect(sanitizeErrorText(long)).toBe('x'.repeat(240));
  });
});

describe('inferQuantization and formatGiB', () => {
  test.each([
    ['Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf', 'Q4_K_M (inferred)'],
    ['q8_0', 'Q8_0 (inferred)'],
    ['modello-iq2_xs.gguf', 'IQ2_XS (inferred)'],
    ['Q4', 'unknown'],
    ['XQ4_K', 'unknown'],
    ['n/a', 'unknown'],
  ])('inferQuantization(%s) = %s', (name, expected) => {
    expect(inferQuantization(name)).toBe(expected);
  });

  test.each([
    [2 ** 34, '16.0 GiB'],
    [2.5e9, '2.33 GiB'],
    [10 * 2 ** 30, '10.0 GiB'],
    [0, 'n/a'],
    [-1, 'n/a'],
    [Number.NaN, 'n/a'],
    [null, 'n/a'],
    ['1024', 'n/a'],
  ])('formatGiB(%s) = %s', (bytes, expected) => {
    expect(formatGiB(bytes)).toBe(expected);
  });
});

describe('the runtime error ring', () => {
  test('newest first, a sixth failure drops the oldest, codes and statuses as recorded', async () => {
    const diagnostics = createDiagnostics({ state: servedState(), systemInfo: async () => LINUX, now: clock() });
    diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_OFFLINE', 'uno'));
    diagnostics.recordRuntimeError('Errore nativo /home/utente/x');
    diagnostics.recordRuntimeError({ code: 7, message: 'tre', httpStatus: '500' });
    diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_HTTP_ERROR', 'quattro', { httpStatus: 500 }));
    diagnostics.recordRuntimeError(new Error(''));
    diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_LOADING', 'sei', { httpStatus: 503 }));
    const { recentRuntimeErrors } = await diagnostics.collect();
    expect(recentRuntimeErrors).toEqual([
      { timestamp: '2026-01-02T03:04:10.006Z', code: 'RUNTIME_LOADING', message: 'sei', httpStatus: 503 },
      { timestamp: '2026-01-02T03:04:09.006Z', code: 'RUNTIME_ERROR', message: 'Error', httpStatus: null },
      { timestamp: '2026-01-02T03:04:08.006Z', code: 'RUNTIME_HTTP_ERROR', message: 'quattro', httpStatus: 500 },
      { timestamp: '2026-01-02T03:04:07.006Z', code: 'RUNTIME_ERROR', message: 'tre', httpStatus: null },
      { timestamp: '2026-01-02T03:04:06.006Z', code: 'RUNTIME_ERROR', message: 'Errore nativo [path]', httpStatus: null },
    ]);
  });

  test('the report gives copies: changing them changes nothing recorded', async () => {
    const diagnostics = createDiagnostics({ state: servedState(), systemInfo: async () => LINUX, now: clock() });
    diagnostics.recordRuntimeError('uno');
    (await diagnostics.collect()).recentRuntimeErrors[0].message = 'cambiato';
    expect((await diagnostics.collect()).recentRuntimeErrors[0].message).toBe('uno');
  });
});

describe('the report', () => {
  test('every line, with a served model, a generation and two failures', async () => {
    const diagnostics = createDiagnostics({ state: servedState(), systemInfo: async () => LINUX, now: clock() });
    diagnostics.recordGeneration({ startedAt: 1000, firstTokenAt: 1250.4, completedAt: 3999.6, generatedTokens: 42, tokensPerSecond: 17.456 });
    diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_OFFLINE', 'Runtime locale non raggiungibile'));
    diagnostics.recordRuntimeError(new RuntimeError('RUNTIME_HTTP_ERROR', 'rotto', { httpStatus: 500 }));
    const report = await diagnostics.collect();
    expect(Object.keys(report)).toEqual([
      'appVersion', 'appChannel', 'os', 'osVersion', 'architecture', 'totalMemory', 'availableMemory',
      'memoryEstimated', 'cpuModel', 'cpuCount', 'runtime', 'runtimeEndpoint', 'runtimeStatus', 'model',
      'modelSize', 'quantization', 'contextWindow', 'lastTTFT', 'lastDuration', 'lastGeneratedTokens',
      'lastTokensPerSecond', 'recentRuntimeErrors',
    ]);
    expect(toText(report).split('\n')).toEqual([
      'Vantor 0.9.9-beta.1 BETA',
      'OS: linux 6.1.0',
      'Architettura: x86_64',
      'RAM totale: 16.0 GiB',
      'RAM disponibile: 2.33 GiB',
      'CPU: Processore di prova · 8 logical CPU',
      'Runtime: llama',
      'Endpoint: http://127.0.0.1:18080',
      'Stato runtime: ready',
      'Modello: Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf',
      'Dimensione modello: 2.33 GiB',
      'Quantizzazione: Q4_K_M (inferred)',
      'Context window configurata: 4096',
      'Ultimo TTFT: 250 ms',
      'Durata ultima generazione: 3000 ms',
      'Token generati: 42',
      'Velocità: 17.46 tok/s',
      'Errori runtime recenti:',
      '2026-01-02T03:04:06.006Z · RUNTIME_HTTP_ERROR · HTTP 500 · rotto',
      '2026-01-02T03:04:05.006Z · RUNTIME_OFFLINE · Runtime locale non raggiungibile',
    ]);
  });

  test('at page load: unknown runtime, the active model, no figures, "nessuno"', async () => {
    const diagnostics = createDiagnostics({
      state: createAppState(),
      systemInfo: async () => ({ ...LINUX, osVersion: null, architecture: '', cpuModel: null, cpuCount: 0 }),
    });
    const lines = toText(await diagnostics.collect()).split('\n');
    expect(lines.slice(1, 3)).toEqual(['OS: linux', 'Architettura: unknown']);
    expect(lines[5]).toBe('CPU: n/a');
    expect(lines.slice(6, 17)).toEqual([
      'Runtime: unknown',
      'Endpoint: n/a',
      'Stato runtime: unknown',
      'Modello: Qwen3 4B Instruct 2507',
      'Dimensione modello: n/a',
      'Quantizzazione: unknown',
      'Context window configurata: 4096',
      'Ultimo TTFT: n/a',
      'Durata ultima generazione: n/a',
      'Token generati: n/a',
      'Velocità: n/a',
    ]);
    expect(lines.slice(-2)).toEqual(['Errori runtime recenti:', 'nessuno']);
  });

  test('an answer given without the model: a duration and n/a for the rest', async () => {
    const diagnostics = createDiagnostics({ state: servedState(), systemInfo: async () => LINUX });
    diagnostics.recordGeneration({ startedAt: 100, firstTokenAt: null, completedAt: 112, generatedTokens: null, tokensPerSecond: undefined });
    const report = await diagnostics.collect();
    expect([report.lastTTFT, report.lastDuration, report.lastGeneratedTokens, report.lastTokensPerSecond]).toEqual([null, 12, null, null]);
  });

  test.each([
    ['a served model with a path id and no name', { id: '/home/utente/modelli/q8_0.gguf', name: '' }, null, 'q8_0.gguf'],
    ['a served name that is only separators', { id: 'x', name: '//' }, null, '//'],
    ['no served model: the active model', null, { name: 'Runtime non disponibile' }, 'Runtime non disponibile'],
    ['nothing at all', null, null, 'n/a'],
  ])('model name: %s', async (_name, model, activeModel, expected) => {
    const state = createAppState();
    state.runtime.model = model;
    state.activeModel = activeModel;
    const diagnostics = createDiagnostics({ state, systemInfo: async () => LINUX });
    expect((await diagnostics.collect()).model).toBe(expected);
  });

  test.each([
    ['without the device-memory figure', {}, ['RAM totale: n/a', 'RAM disponibile: n/a']],
    ['with it', { deviceMemory: 8 }, ['RAM totale: 8.00 GiB (stima browser)', 'RAM disponibile: n/a']],
  ])('in a plain browser %s', async (_name, extra, expected) => {
    vi.stubGlobal('navigator', { platform: 'Linux x86_64', hardwareConcurrency: 4, ...extra });
    const diagnostics = createDiagnostics({ state: createAppState(), systemInfo: getSystemInfo });
    const lines = toText(await diagnostics.collect()).split('\n');
    expect(lines.slice(3, 6)).toEqual([...expected, 'CPU: n/a · 4 logical CPU']);
  });

  test('holds no prompt, conversation, document text or source name', async () => {
    const state = servedState();
    state.conversations = [{
      id: 'chat-1-abc', title: 'Zanzibarico', createdAt: 1, updatedAt: 1,
      messages: [{ id: 'm', role: 'user', content: 'Quali clausole ha il contratto Frullabotte?', createdAt: 1 }],
    }];
    state.orlume = [{ id: 'k-1-abcdef', name: 'Pergolatino', path: '/home/utente/Pergolatino', status: 'ready' }];
    const diagnostics = createDiagnostics({ state, systemInfo: async () => LINUX });
    diagnostics.recordGeneration({ startedAt: 1, firstTokenAt: 2, completedAt: 3, generatedTokens: 4, tokensPerSecond: 5 });
    diagnostics.recordRuntimeError(new Error('Lettura /home/utente/Pergolatino/Frullabotte.docx non riuscita'));
    diagnostics.recordRuntimeError('Cartella ~/Pergolatino illeggibile');
    const text = toText(await diagnostics.collect());
    for (const word of ['Zanzibarico', 'Frullabotte', 'Pergolatino', 'utente', 'clausole']) expect(text).not.toContain(word);
  });
});
