import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { bodyHtml } from '../core/fixtures.js';

async function loadDialog() {
  vi.resetModules();
  document.body.innerHTML = bodyHtml;
  const { captureControls, controls } = await import('../../src/controls.js');
  captureControls(document);
  const dom = await import('../../src/dom.js');
  dom.setToastElement(controls.toast);
  const dialog = await import('../../src/modals/diagnostics_dialog.js');
  const { createDiagnostics } = await import('../../src/diagnostics.js');
  const diagnostics = createDiagnostics({ systemInfo: async () => ({ os: 'linux', architecture: 'x86_64' }) });
  return { dialog, controls, diagnostics };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete document.execCommand;
});

describe('showDiagnostics', () => {
  test('shows the collected report and gives it', async () => {
    const { dialog, controls, diagnostics } = await loadDialog();
    expect(controls.betaDiagnosticsText.textContent).toBe('Diagnostica non ancora raccolta.');
    const shown = dialog.showDiagnostics(diagnostics);
    expect(controls.betaDiagnosticsText.textContent).toBe('Raccolta diagnostica…');
    const text = await shown;
    expect(text.split('\n')[0]).toBe('Vantor 0.9.9-beta.1 BETA');
    expect(controls.betaDiagnosticsText.textContent).toBe(text);
  });

  test('a collection that fails shows "Diagnostica non disponibile." and gives ""', async () => {
    const { dialog, controls, diagnostics } = await loadDialog();
    diagnostics.collect = async () => { throw new Error('rotto'); };
    expect(await dialog.showDiagnostics(diagnostics)).toBe('');
    expect(controls.betaDiagnosticsText.textContent).toBe('Diagnostica non disponibile.');
    expect(console.error).toHaveBeenCalledWith('Errore diagnostica:', expect.any(Error));
  });
});

describe('copyDiagnosticsText', () => {
  test.each([
    ['through a clipboard item started at the click', { clipboard: 'item' }, 'Diagnostica copiata'],
    ['a clipboard item that is refused', { clipboard: 'item-fail' }, 'Impossibile copiare la diagnostica'],
    ['through the clipboard service', { clipboard: 'ok' }, 'Diagnostica copiata'],
    ['a clipboard service that refuses', { clipboard: 'fail' }, 'Impossibile copiare la diagnostica'],
    ['through the copy command where there is no service', { command: true }, 'Diagnostica copiata'],
    ['a copy command that copies nothing', { command: false }, 'Impossibile copiare la diagnostica'],
  ])('%s', async (_name, { clipboard, command }, toast) => {
    const written = [];
    const selected = [];
    if (clipboard?.startsWith('item')) {
      vi.stubGlobal('ClipboardItem', class {
        constructor(items) {
          this.items = items;
        }
      });
      vi.stubGlobal('navigator', {
        ...navigator,
        clipboard: {
          // The write begins before the report is collected; its content comes later.
          write: async ([item]) => {
            written.push(document.getElementById('betaDiagnosticsText').textContent);
            const blob = await item.items['text/plain'];
            if (clipboard === 'item-fail') throw new Error('negato');
            written.push(await new Promise((done) => {
              const reader = new FileReader();
              reader.onload = () => done(reader.result);
              reader.readAsText(blob);
            }));
          },
        },
      });
    } else if (clipboard) {
      vi.stubGlobal('navigator', {
        ...navigator,
        clipboard: { writeText: async (text) => (clipboard === 'ok' ? written.push(text) : Promise.reject(new Error('negato'))) },
      });
    } else {
      vi.stubGlobal('navigator', { ...navigator, clipboard: undefined });
      document.execCommand = (name) => {
        const area = document.querySelector('textarea[readonly]');
        selected.push([name, area?.value.slice(0, 6), area?.style.position, area?.style.opacity]);
        return command;
      };
    }
    const { dialog, controls, diagnostics } = await loadDialog();
    await dialog.copyDiagnosticsText(diagnostics);
    expect(controls.toast.textContent).toBe(toast);
    if (clipboard === 'ok') expect(written).toEqual([controls.betaDiagnosticsText.textContent]);
    if (clipboard === 'item') expect(written).toEqual(['Raccolta diagnostica…', controls.betaDiagnosticsText.textContent]);
    if (!clipboard) expect(selected).toEqual([['copy', 'Vantor', 'fixed', '0']]);
    expect(document.querySelector('textarea[readonly]')).toBeNull();
  });

  test.each([['without clipboard items', false], ['with a clipboard item already started', true]])(
    'nothing to copy when the report cannot be made, %s', async (_name, items) => {
    const write = vi.fn(async ([item]) => item.items['text/plain']);
    if (items) {
      vi.stubGlobal('ClipboardItem', class { constructor(entries) { this.items = entries; } });
      vi.stubGlobal('navigator', { ...navigator, clipboard: { write } });
    }
    const { dialog, controls, diagnostics } = await loadDialog();
    diagnostics.collect = async () => { throw new Error('rotto'); };
    await dialog.copyDiagnosticsText(diagnostics);
    expect(controls.toast.textContent).toBe('Diagnostica non disponibile');
    expect(write).toHaveBeenCalledTimes(items ? 1 : 0);
    expect(console.error).not.toHaveBeenCalledWith('Errore copia diagnostica:', expect.anything());
  });
});
