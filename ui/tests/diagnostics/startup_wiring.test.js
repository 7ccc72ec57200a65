import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { bodyHtml } from '../core/fixtures.js';

const $ = (id) => document.getElementById(id);

async function startPage() {
  vi.resetModules();
  document.body.innerHTML = bodyHtml;
  window.matchMedia = () => ({ matches: false, addEventListener: () => {} });
  const app = await import('../../src/app.js');
  await app.startApp();
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64', userAgentData: undefined });
  // No model server: every request is refused as a closed port would be.
  vi.stubGlobal('fetch', vi.fn(async () => {
    throw new TypeError('fetch failed');
  }));
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

test('the start-up probe without a server leaves one failure, shown when the settings open', async () => {
  await startPage();
  $('settingsBtn').click();
  await vi.waitFor(() => expect($('betaDiagnosticsText').textContent).toMatch(/^Vantor /), { timeout: 30000 });
  const lines = $('betaDiagnosticsText').textContent.split('\n');
  expect(lines.slice(6, 9)).toEqual(['Runtime: llama', 'Endpoint: http://127.0.0.1:8080', 'Stato runtime: offline']);
  const errors = lines.slice(lines.indexOf('Errori runtime recenti:') + 1);
  expect(errors).toHaveLength(1);
  expect(errors[0]).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z · RUNTIME_OFFLINE · Runtime locale non raggiungibile$/);
});

test('the model menu buttons open the panel, which outside the desktop app offers nothing', async () => {
  await startPage();
  $('addModel').click();
  const panel = document.querySelector('#modelMenu .model-install-panel');
  expect([panel.hidden, $('modelMenu').classList.contains('open')]).toEqual([false, true]);
  expect(panel.querySelector('.model-install-status').textContent).toBe(
    "Installazione disponibile soltanto nell'app desktop.",
  );
  // Closing the menu and opening it again shows the panel as it was.
  $('chatScroll').click();
  $('modelTrigger').click();
  expect(panel.hidden).toBe(false);
});
