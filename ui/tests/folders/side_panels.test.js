import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { folderSource } from '../core/fixtures.js';

const here = dirname(fileURLToPath(import.meta.url));
const bodyHtml = readFileSync(resolve(here, '../../index.html'), 'utf8').match(/<body>([\s\S]*)<\/body>/)[1];
const $ = (id) => document.getElementById(id);

let inspector;
let documentStore;
let appState;

function setWidth(width) {
  window.innerWidth = width;
}

beforeEach(async () => {
  vi.resetModules();
  document.body.innerHTML = bodyHtml;
  const controlsModule = await import('../../src/controls.js');
  controlsModule.captureControls(document);
  (await import('../../src/dom.js')).setToastElement(controlsModule.controls.toast);
  inspector = await import('../../src/renderers/side_panels.js');
  ({ documentStore } = await import('../../src/documents.js'));
  ({ appState } = await import('../../src/state/app_state.js'));
  vi.stubGlobal('requestAnimationFrame', (fn) => fn());
  setWidth(1440);
  documentStore.indexSource(folderSource({ id: 'k-1', name: 'Contratti' }), [
    { path: '/docs/a.md', relativePath: 'a.md', name: 'a.md', text: 'Inizio.\n\nIl canone è di 900 euro. Il canone è annuale.' },
  ]);
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const docId = () => documentStore.listBySource('k-1')[0].id;

describe('marking the passage', () => {
  test.each([
    ['the first occurrence only', 'Il canone', ['', 'Il canone', ' è di 900; il canone resta.']],
    ['letter case aside, the text keeps its own', 'IL CANONE È', ['', 'Il canone è', ' di 900; il canone resta.']],
    ['a blank that differs: nothing marked', 'Il  canone', null],
    ['an empty passage: nothing marked', '', null],
  ])('%s', (_label, passage, pieces) => {
    const text = 'Il canone è di 900; il canone resta.';
    const element = document.createElement('div');
    element.textContent = 'vecchio';
    inspector.renderHighlight(element, text, passage);
    expect(element.textContent).toBe(text);
    const mark = element.querySelector('mark');
    if (pieces === null) {
      expect(mark).toBe(null);
      return;
    }
    expect([element.firstChild.textContent, mark.textContent, mark.nextSibling.textContent]).toEqual(pieces);
  });

  test('document text never becomes markup', () => {
    const element = document.createElement('div');
    inspector.renderHighlight(element, '<img src=x onerror=alert(1)> testo', 'testo');
    expect(element.querySelector('img')).toBe(null);
    expect(element.textContent).toBe('<img src=x onerror=alert(1)> testo');
  });
});

describe('the reading view', () => {
  test.each([
    [undefined, ['fonte: Contratti', 'formato: Markdown']],
    [0, ['fonte: Contratti', 'formato: Markdown']],
    [3, ['fonte: Contratti', 'formato: Markdown', 'pagina: 3']],
  ])('page %s gives badges %j', async (page, badges) => {
    expect(await inspector.openDocument({ docId: docId(), page, highlight: 'canone è annuale' })).toBe(true);
    expect($('dvTitle').textContent).toBe('a.md');
    expect([...$('dvBadges').children].map((b) => b.textContent)).toEqual(badges);
    expect($('dvBody').querySelector('mark').textContent).toBe('canone è annuale');
    expect([$('defaultInspector').hidden, $('docViewer').hidden]).toEqual([true, false]);
    expect(document.activeElement).toBe($('dvBody'));
  });

  test.each([
    ['no reference', null],
    ['no document id', { highlight: 'x' }],
    ['a document no longer indexed', { docId: 'doc-k-9-abc' }],
  ])('%s: "Documento non disponibile" and the inspector as it was', async (_label, reference) => {
    expect(await inspector.openDocument(reference)).toBe(false);
    expect($('toast').textContent).toBe('Documento non disponibile');
    expect([$('defaultInspector').hidden, $('docViewer').hidden]).toEqual([false, true]);
  });

  test('at 1000 px a citation opens the overlay on the viewer; back keeps it open; Escape closes it', async () => {
    setWidth(1000);
    await inspector.openDocument({ docId: docId(), highlight: 'canone' });
    expect($('chatInspector').classList.contains('is-open')).toBe(true);
    expect($('inspectorToggle').getAttribute('aria-expanded')).toBe('true');
    inspector.closeDocument();
    expect([$('defaultInspector').hidden, $('docViewer').hidden]).toEqual([false, true]);
    expect($('chatInspector').classList.contains('is-open')).toBe(true);
    expect(inspector.closeOverlayOnEscape()).toBe(true);
    expect($('chatInspector').classList.contains('is-open')).toBe(false);
    expect($('inspectorToggle').getAttribute('aria-expanded')).toBe('false');
  });

  test.each([
    ['the opener is gone (its conversation was redrawn): the composer', true, 'composer'],
    ['the focus had left the viewer: it stays where it is', false, 'historySearch'],
  ])('back from the viewer, %s', async (_label, focusInViewer, focused) => {
    const chip = document.createElement('button');
    $('conversation').append(chip);
    chip.focus();
    await inspector.openDocument({ docId: docId(), highlight: 'canone' });
    chip.remove();
    (focusInViewer ? $('closeDocBtn') : $('historySearch')).focus();
    inspector.closeDocument();
    expect(document.activeElement.id).toBe(focused);
  });

  // What opened the view: a citation still on screen, one redrawn away, or
  // the inspector toggle for the overlay opened on its own panels.
  test.each([
    ['reading view, its opener on screen: the opener', 'reading', 'dvBody', 'chip'],
    ['reading view, its opener gone: the composer', 'reading, opener gone', 'dvBody', 'composer'],
    ['reading view, the focus had left the overlay: it stays', 'reading', 'historySearch', 'historySearch'],
    ['own panels opened by the inspector toggle: the toggle', 'default', 'contextPolicy', 'inspectorToggle'],
  ])('at 1000 px Escape closing the overlay, %s', async (_label, view, focusBefore, focused) => {
    setWidth(1000);
    const chip = document.createElement('button');
    chip.id = 'chip';
    // jsdom lays nothing out; in the real window a control on screen has a box.
    chip.getClientRects = () => [{ width: 80, height: 20 }];
    $('conversation').append(chip);
    chip.focus();
    await inspector.openDocument({ docId: docId(), highlight: 'canone' });
    if (view === 'default') {
      inspector.closeInspector();
      inspector.toggleInspector();
    }
    if (view.endsWith('opener gone')) chip.remove();
    if (!$(focusBefore).matches('input, button, [tabindex]')) $(focusBefore).tabIndex = -1;
    $(focusBefore).focus();
    expect(document.activeElement.id).toBe(focusBefore);
    expect(inspector.closeOverlayOnEscape()).toBe(true);
    expect($('chatInspector').classList.contains('is-open')).toBe(false);
    expect(document.activeElement.id).toBe(focused);
  });

  test('at 1400 px a resize returns the inspector to its own panels', async () => {
    setWidth(1400);
    await inspector.openDocument({ docId: docId(), highlight: 'canone' });
    expect($('chatInspector').classList.contains('is-open')).toBe(false);
    inspector.onLayoutResize();
    expect([$('defaultInspector').hidden, $('docViewer').hidden]).toEqual([false, true]);
  });

  test.each([
    ['on screen: the opener', false, 'chip'],
    ['gone: the composer', true, 'composer'],
  ])('a resize that closes the reading view while it holds the focus hands it back; its opener %s', async (_label, gone, focused) => {
    const chip = document.createElement('button');
    chip.id = 'chip';
    // jsdom lays nothing out; in the real window a control on screen has a box.
    chip.getClientRects = () => [{ width: 80, height: 20 }];
    $('conversation').append(chip);
    chip.focus();
    setWidth(1400);
    await inspector.openDocument({ docId: docId(), highlight: 'canone' });
    expect(document.activeElement.id).toBe('dvBody');
    if (gone) chip.remove();
    inspector.onLayoutResize();
    expect(document.activeElement.id).toBe(focused);
  });

  test('of two documents opened in quick succession the last is shown', async () => {
    documentStore.indexSource(folderSource({ id: 'k-2', name: 'Altro' }), [{ path: '/b.txt', name: 'b.txt', text: 'secondo' }]);
    const second = documentStore.listBySource('k-2')[0].id;
    await Promise.all([inspector.openDocument({ docId: docId() }), inspector.openDocument({ docId: second })]);
    expect($('dvTitle').textContent).toBe('b.txt');
  });
});

describe('overlay, drawer and context panel', () => {
  test('the overlay toggles only at overlay width and always opens on its own panels', async () => {
    setWidth(1400);
    inspector.toggleInspector();
    expect($('chatInspector').classList.contains('is-open')).toBe(false);
    setWidth(1100);
    await inspector.openDocument({ docId: docId() });
    inspector.toggleInspector();
    expect($('chatInspector').classList.contains('is-open')).toBe(false);
    inspector.toggleInspector();
    expect($('chatInspector').classList.contains('is-open')).toBe(true);
    expect([$('defaultInspector').hidden, $('docViewer').hidden]).toEqual([false, true]);
  });

  test('the drawer opens only at drawer width; a wider resize closes it; Escape closes it', () => {
    setWidth(900);
    inspector.toggleDrawer();
    expect($('chatSidebar').classList.contains('open')).toBe(false);
    setWidth(700);
    inspector.toggleDrawer();
    expect([$('chatSidebar').classList.contains('open'), $('sidebarBackdrop').hidden, $('menuToggle').getAttribute('aria-expanded')])
      .toEqual([true, false, 'true']);
    expect(inspector.closeOverlayOnEscape()).toBe(true);
    expect($('chatSidebar').classList.contains('open')).toBe(false);
    inspector.toggleDrawer();
    setWidth(800);
    inspector.onLayoutResize();
    expect([$('chatSidebar').classList.contains('open'), $('sidebarBackdrop').hidden]).toEqual([false, true]);
  });

  test.each([
    ['no conversation: the header flag', null, true, ['STRICT', '0']],
    ['the newest answer with context', [
      { role: 'assistant', contextMeta: { policy: 'standard', historyCount: 1 } },
      { role: 'user', content: 'x' },
      { role: 'assistant', contextMeta: { policy: 'strict', historyCount: 3 } },
      { role: 'assistant' },
    ], false, ['STRICT', '3']],
    ['answers without context', [{ role: 'assistant' }], false, ['STANDARD', '0']],
  ])('context panel: %s', (_label, messages, strictMode, expected) => {
    appState.strictMode = strictMode;
    appState.conversations = messages ? [{ id: 'c', messages }] : [];
    appState.activeId = messages ? 'c' : null;
    inspector.refreshContextPanel();
    expect([$('contextPolicy').textContent, $('contextMessageCount').textContent, $('contextMessageLimit').textContent])
      .toEqual([...expected, '4']);
  });

  test('the "/" commands, in their listed order', () => {
    inspector.renderInspectorCommands();
    expect([...$('inspectorCommands').querySelectorAll('.command code')].map((c) => c.textContent))
      .toEqual(['/strict', '/source', '/confronta', '/verifica']);
  });
});
