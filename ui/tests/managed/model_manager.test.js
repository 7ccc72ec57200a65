import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { deferred, fakeNative, loadWithFake, settle } from './fake_native.js';

const ID = 'qwen3-4b-instruct-2507';
const MIB = 1048576;
const entry = (installed, filePresent) => ({ id: ID, name: 'Qwen3', installed, filePresent });

// Mounts the panel over a fake native side; `activate` and `busy` stand for
// the managed activation and the page's busy test.
async function mountPanel({ fake = fakeNative(), activate = async () => ({ status: 'ready' }), busy = () => false } = {}) {
  const page = await loadWithFake(fake);
  const activateManagedRuntime = vi.fn(activate);
  const isRequestActive = vi.fn(busy);
  const ops = page.panel.mountModelManager({ activateManagedRuntime, isRequestActive });
  const panel = ops.panel;
  const view = {
    status: () => panel.querySelector('.model-install-status').textContent,
    progress: panel.querySelector('.model-install-progress'),
    main: panel.querySelector('.model-install-button'),
    cancel: panel.querySelector('.model-cancel-button'),
  };
  return { ...page, ops, panel, view, fake, activateManagedRuntime, isRequestActive };
}

function shown(element) {
  return !element.hidden;
}

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  vi.doUnmock('../../src/bridge.js');
  vi.restoreAllMocks();
});

describe('mounting and opening', () => {
  test('the panel sits hidden just before "＋ Aggiungi modello" with its parts in order', async () => {
    const { panel, controls } = await mountPanel();
    expect(panel.hidden).toBe(true);
    expect(panel.nextElementSibling).toBe(controls.addModel);
    expect([...panel.children].map((child) => [child.tagName, child.className, child.textContent])).toEqual([
      ['STRONG', '', 'Qwen3 4B Instruct 2507'],
      ['SMALL', '', 'GGUF Q4_K_M · circa 2,5 GB'],
      ['P', 'model-install-status', 'Verifica installazione...'],
      ['PROGRESS', 'model-install-progress', ''],
      ['DIV', 'model-install-controls', 'InstallaAnnulla'],
    ]);
    expect(panel.querySelector('.model-install-status').getAttribute('aria-live')).toBe('polite');
  });

  test('mounting without the menu buttons fails', async () => {
    const { panel: module, controls } = await loadWithFake(fakeNative());
    controls.manageModels = null;
    expect(() => module.mountModelManager({})).toThrow('Elementi Model Manager non trovati');
  });

  test('outside the desktop shell: the desktop-only text and no buttons; the click opens the menu', async () => {
    const { controls, view, panel, fake } = await mountPanel({ fake: fakeNative({ native: false }) });
    const documentClicks = vi.fn();
    document.addEventListener('click', documentClicks);
    controls.addModel.click();
    await settle();
    document.removeEventListener('click', documentClicks);
    expect(documentClicks).not.toHaveBeenCalled();
    expect(shown(panel)).toBe(true);
    expect(controls.modelMenu.classList.contains('open')).toBe(true);
    expect(controls.modelTrigger.getAttribute('aria-expanded')).toBe('true');
    expect(view.status()).toBe("Installazione disponibile soltanto nell'app desktop.");
    expect([shown(view.main), shown(view.cancel), shown(view.progress)]).toEqual([false, false, false]);
    expect(fake.calls).toEqual([]);
  });

  test.each([
    ['installed and verified', () => [entry(true, true)], "Installato e verificato · pronto all'avvio", 'Avvia'],
    ['a file that does not verify', () => [entry(false, true)], 'File non valido: è necessaria una nuova installazione.', 'Reinstalla'],
    ['no file', () => [{ id: 'altro' }, entry(false, false)], 'Modello non installato.', 'Installa'],
    ['a catalog without the model', () => [{ id: 'altro', installed: true }],
      'Impossibile verificare il modello: Modello non presente nel catalogo', null],
    ['a native failure', () => Promise.reject('Directory dati non disponibile'),
      'Impossibile verificare il modello: Directory dati non disponibile', null],
  ])('refresh: %s', async (_name, answer, text, button) => {
    const fake = fakeNative({ commands: { get_managed_models: answer } });
    const { controls, view } = await mountPanel({ fake });
    controls.manageModels.click();
    await settle();
    expect(view.status()).toBe(text);
    expect(shown(view.main)).toBe(button !== null);
    if (button) expect(view.main.textContent).toBe(button);
    expect([shown(view.cancel), shown(view.progress)]).toEqual([false, false]);
  });
});

describe('the progress handler', () => {
  // An installation that stays open, its bar at 40 % after a first event.
  async function installAtForty() {
    const install = deferred();
    const fake = fakeNative({ commands: { get_managed_models: () => [entry(false, false)], install_managed_model: () => install.promise } });
    const { controls, view } = await mountPanel({ fake });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    fake.emit({ modelId: ID, phase: 'downloading', downloadedBytes: 40, totalBytes: 100 });
    return { fake, view };
  }

  test.each([
    ['a known total', { phase: 'downloading', downloadedBytes: 50 * MIB, totalBytes: 2.5e9 },
      'Download 2.1% · 50.0 / 2384.2 MiB', '2.097152'],
    ['more than the total is capped at 100', { phase: 'downloading', downloadedBytes: 20, totalBytes: 10 },
      'Download 100.0% · 0.0 / 0.0 MiB', '100'],
    ['no total at the first event', { phase: 'downloading', downloadedBytes: 0, totalBytes: null }, 'Download: 0.0 MiB', null],
    ['a total of 0', { phase: 'downloading', downloadedBytes: 3 * MIB, totalBytes: 0 }, 'Download: 3.0 MiB', null],
    ['a downloaded count that is not a number', { phase: 'downloading', downloadedBytes: 'x', totalBytes: 'y' },
      'Download: 0.0 MiB', null],
    ['verifying', { phase: 'verifying', downloadedBytes: 10, totalBytes: 10 }, 'Verifica integrità SHA-256...', null],
    ['installed keeps the bar', { phase: 'installed' }, 'Download verificato. Aggiornamento stato...', '40'],
    ['cancelled keeps the bar', { phase: 'cancelled' }, 'Download annullato.', '40'],
    ['error keeps the bar', { phase: 'error' }, 'Errore durante il download.', '40'],
  ])('%s', async (_name, payload, text, value) => {
    const { fake, view } = await installAtForty();
    fake.emit({ modelId: ID, ...payload });
    expect(view.status()).toBe(text);
    expect(view.progress.getAttribute('value')).toBe(value);
  });

  test.each([
    ['another model id', { modelId: 'altro', phase: 'downloading', downloadedBytes: 5, totalBytes: 10 }],
    ['no payload', undefined],
    ['an unknown phase', { modelId: ID, phase: 'paused', downloadedBytes: 5, totalBytes: 10 }],
  ])('%s changes nothing', async (_name, payload) => {
    const { fake, view } = await installAtForty();
    fake.emit(payload);
    expect(view.status()).toBe('Download 40.0% · 0.0 / 0.0 MiB');
    expect(view.progress.getAttribute('value')).toBe('40');
  });
});

describe('install, cancel and start', () => {
  // A native side whose catalog answers "not installed" until the install ends.
  function installingNative(extra = {}) {
    const install = deferred();
    let done = false;
    const fake = fakeNative({
      commands: {
        get_managed_models: () => [entry(done, done)],
        install_managed_model: () => install.promise.then(() => { done = true; return null; }),
        ...extra,
      },
    });
    return { fake, install };
  }

  test('an install that ends is verified and activated; the subscription ends with it', async () => {
    const { fake, install } = installingNative();
    const { controls, view, activateManagedRuntime } = await mountPanel({ fake });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    expect(view.status()).toBe('Preparazione download...');
    expect([shown(view.main), view.main.disabled, shown(view.cancel), view.cancel.disabled, shown(view.progress)])
      .toEqual([true, true, true, false, true]);
    expect(view.progress.hasAttribute('value')).toBe(false);
    expect(fake.listeners()).toBe(1);
    view.main.click();
    await settle();
    install.resolve();
    await settle();
    expect(fake.calls).toEqual(['get_managed_models', 'listen', ['install_managed_model', ID], 'get_managed_models']);
    expect(activateManagedRuntime).toHaveBeenCalledTimes(1);
    expect(view.status()).toBe('Modello pronto · chat collegata.');
    expect([shown(view.main), view.main.disabled, shown(view.cancel)]).toEqual([false, false, false]);
    expect([fake.listeners(), fake.unlistened()]).toEqual([0, 1]);
  });

  test('"Annulla" mid-download: the cancel texts, then the native failure and "Riprova installazione"', async () => {
    const { fake, install } = installingNative();
    const { controls, view } = await mountPanel({ fake });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    fake.emit({ modelId: ID, phase: 'downloading', downloadedBytes: 10 * MIB, totalBytes: 100 * MIB });
    view.cancel.click();
    expect(view.status()).toBe('Interruzione del download...');
    expect(view.cancel.disabled).toBe(true);
    await settle();
    expect(fake.calls.at(-1)).toEqual(['cancel_managed_model', ID]);
    fake.emit({ modelId: ID, phase: 'cancelled', downloadedBytes: 0, totalBytes: null });
    expect(view.status()).toBe('Download annullato.');
    install.reject("Download annullato dall'utente");
    await settle();
    expect(view.status()).toBe("Installazione non completata: Download annullato dall'utente");
    expect([shown(view.main), view.main.textContent, view.main.disabled]).toEqual([true, 'Riprova installazione', false]);
    expect([shown(view.cancel), view.cancel.disabled, shown(view.progress)]).toEqual([false, false, false]);
    expect(fake.listeners()).toBe(0);
  });

  test('a cancel that fails shows its text and can be pressed again', async () => {
    const { fake } = installingNative({ cancel_managed_model: () => Promise.reject('Nessun download') });
    const { controls, view } = await mountPanel({ fake });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    view.cancel.click();
    await settle();
    expect(view.status()).toBe('Errore annullamento: Nessun download');
    expect(view.cancel.disabled).toBe(false);
  });

  test('reopening while the install runs keeps the download texts and the bar', async () => {
    const { fake } = installingNative();
    const { controls, view } = await mountPanel({ fake });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    fake.emit({ modelId: ID, phase: 'downloading', downloadedBytes: 25 * MIB, totalBytes: 100 * MIB });
    controls.modelMenu.classList.remove('open');
    controls.manageModels.click();
    await settle();
    expect(controls.modelMenu.classList.contains('open')).toBe(true);
    expect(view.status()).toBe('Download 25.0% · 25.0 / 100.0 MiB');
    expect([shown(view.progress), view.progress.getAttribute('value'), shown(view.cancel)]).toEqual([true, '25', true]);
    expect(fake.calls.filter((call) => call === 'get_managed_models')).toHaveLength(1);
  });

  test('an install that ends during a chat request waits for "Avvia"; pressing it while busy is refused', async () => {
    let busy = true;
    const { fake, install } = installingNative();
    const { controls, view, activateManagedRuntime } = await mountPanel({ fake, busy: () => busy });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    install.resolve();
    await settle();
    expect(view.status()).toBe('Modello installato. Termina la richiesta AI e premi Avvia.');
    expect([shown(view.main), view.main.textContent, view.main.disabled]).toEqual([true, 'Avvia', false]);
    view.main.click();
    await settle();
    expect(view.status()).toBe('Attendi la fine della richiesta AI.');
    expect(activateManagedRuntime).not.toHaveBeenCalled();
    busy = false;
    view.main.click();
    await settle();
    expect(activateManagedRuntime).toHaveBeenCalledTimes(1);
    expect(view.status()).toBe('Modello pronto · chat collegata.');
  });

  test.each([
    ['an install whose file does not verify afterwards', { verifies: false },
      'Installazione non completata: Verifica del modello installato non riuscita', 'Riprova installazione'],
    ['an activation that fails after the install', { verifies: true },
      'Avvio non riuscito: La chat non ha confermato il modello gestito', 'Riprova avvio'],
  ])('%s', async (_name, { verifies }, text, button) => {
    const fake = fakeNative({ commands: { get_managed_models: (() => { let n = 0; return () => [entry(verifies && n++ > 0, true)]; })() } });
    const activate = async () => { throw new Error('La chat non ha confermato il modello gestito'); };
    const { controls, view, activateManagedRuntime } = await mountPanel({ fake, activate });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    expect(view.status()).toBe(text);
    expect([view.main.textContent, shown(view.main), shown(view.progress), shown(view.cancel)]).toEqual([button, true, false, false]);
    expect(activateManagedRuntime).toHaveBeenCalledTimes(verifies ? 1 : 0);
  });

  test('"Avvia": the starting texts, then ready; a failed start offers "Riprova avvio", which starts again', async () => {
    const started = deferred();
    let attempts = 0;
    const activate = () => {
      attempts += 1;
      return attempts === 1 ? started.promise : Promise.resolve({ status: 'ready' });
    };
    const fake = fakeNative({ commands: { get_managed_models: () => [entry(true, true)] } });
    const { controls, view } = await mountPanel({ fake, activate });
    controls.addModel.click();
    await settle();
    view.main.click();
    await settle();
    expect(view.status()).toBe('Avvio e caricamento del modello...');
    expect([shown(view.main), view.main.disabled, shown(view.cancel), shown(view.progress)]).toEqual([true, true, false, false]);
    view.main.click();
    started.reject('Motore già in fase di avvio');
    await settle();
    expect(attempts).toBe(1);
    expect(view.status()).toBe('Avvio non riuscito: Motore già in fase di avvio');
    expect([view.main.textContent, view.main.disabled]).toEqual(['Riprova avvio', false]);
    view.main.click();
    await settle();
    expect(attempts).toBe(2);
    expect(view.status()).toBe('Modello pronto · chat collegata.');
    expect(shown(view.main)).toBe(false);
    expect(fake.calls).not.toContain('listen');
  });
});
