import { beforeEach, describe, expect, test, vi } from 'vitest';

// The shell's event binding and the page's download, faked: a test plays the
// native side by calling the listeners the page registered.
const shell = vi.hoisted(() => ({ listeners: {}, offered: [], toasts: [] }));

vi.mock('../../src/shell/event.js', () => ({
  listen: vi.fn(async (name, handler) => {
    shell.listeners[name] = handler;
    return () => {};
  }),
}));
vi.mock('../../src/dom.js', () => ({
  downloadText: (text, fileName, type) => shell.offered.push({ text, fileName, type }),
  downloadJson: (value, fileName) => shell.offered.push({ value, fileName }),
  showToast: (text) => shell.toasts.push(text),
}));

let files;

beforeEach(async () => {
  vi.resetModules();
  shell.listeners = {};
  shell.offered = [];
  shell.toasts = [];
  vi.stubGlobal('location', { protocol: 'app:', origin: 'app://localhost' });
  files = await import('../../src/saved_files.js');
});

const saved = (path, warning) =>
  shell.listeners['file-saved']({ payload: warning === undefined ? { path } : { path, warning } });
const failed = (error) => shell.listeners['file-save-failed']({ payload: { error } });

async function offered() {
  await vi.waitFor(() => expect(shell.offered).toHaveLength(1));
}

describe('keeping a text as a file in the desktop window', () => {
  test.each([
    ['saved under its name', [() => saved('/home/me/Scaricati/copia-1.txt')], true],
    ['saved under the next free name', [() => saved('/home/me/Scaricati/copia-1 (2).txt')], true],
    ['failed', [() => failed('Spazio esaurito')], false],
    [
      'another file saved meanwhile, then this one failed',
      [() => saved('/home/me/Scaricati/cronologia-completa-5.json'), () => saved('/home/me/Scaricati/copia-1 (x).txt'), () => failed('Permesso negato')],
      false,
    ],
  ])('%s', async (_name, events, kept) => {
    const outcome = files.keepTextAsFile('{rotto', 'copia-1.txt');
    await offered();
    expect(shell.offered[0]).toEqual({ text: '{rotto', fileName: 'copia-1.txt', type: 'text/plain' });
    for (const event of events) event();
    expect(await outcome).toBe(kept);
    expect(shell.toasts).toHaveLength(events.length);
  });
});

describe('offering several files', () => {
  test('each is offered only once the one before was answered, and each gets its answer', async () => {
    const outcomes = [1, 2, 3].map((n) =>
      files.offerFile({ n }, `cronologia-${n}.json`, () => shell.toasts.push(`esportata ${n}`)),
    );
    await offered();
    // The second waits while the first is not answered.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(shell.offered.map((o) => o.fileName)).toEqual(['cronologia-1.json']);
    saved('/home/me/Scaricati/cronologia-1.json');
    await vi.waitFor(() => expect(shell.offered).toHaveLength(2));
    failed('cartella /home/me/Scaricati: Spazio esaurito');
    await vi.waitFor(() => expect(shell.offered).toHaveLength(3));
    saved('/home/me/Scaricati/cronologia-3 (2).json');
    expect(await Promise.all(outcomes)).toEqual([true, false, true]);
    // An export's own notice comes only for a file saved, and before the toast that says where.
    expect(shell.toasts).toEqual([
      'esportata 1',
      'File salvato in /home/me/Scaricati/cronologia-1.json',
      'Salvataggio del file non riuscito: cartella /home/me/Scaricati: Spazio esaurito',
      'esportata 3',
      'File salvato in /home/me/Scaricati/cronologia-3 (2).json',
    ]);
  });
});

describe('a file saved whose folder the system did not confirm on disk', () => {
  test('counts as saved, and the toast says so in the system\'s words', async () => {
    const outcome = files.offerFile({ n: 1 }, 'cronologia-1.json', () => shell.toasts.push('esportata'));
    await offered();
    saved('/home/me/Scaricati/cronologia-1.json', 'Input/output error (os error 5)');
    expect(await outcome).toBe(true);
    expect(shell.toasts).toEqual([
      'esportata',
      'File salvato in /home/me/Scaricati/cronologia-1.json, ma la scrittura sul disco non è confermata: '
        + 'Input/output error (os error 5)',
    ]);
  });
});
