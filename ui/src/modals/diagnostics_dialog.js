// The diagnostics section of the settings dialog: shows the report and copies
// it. Each show collects afresh, so a copy always carries current figures.
import { controls } from '../controls.js';
import { showToast } from '../dom.js';
import { betaDiagnostics } from '../diagnostics.js';

/** Collects the report into the dialog; gives the text shown, or "" when it could not be made. */
export async function showDiagnostics(diagnostics = betaDiagnostics) {
  const target = controls.betaDiagnosticsText;
  if (!target) return '';
  target.textContent = 'Raccolta diagnostica…';
  try {
    const text = diagnostics.toText(await diagnostics.collect());
    target.textContent = text;
    return text;
  } catch (error) {
    console.error('Errore diagnostica:', error);
    target.textContent = 'Diagnostica non disponibile.';
    return '';
  }
}

// Where the web view offers no clipboard service: a hidden text area and the
// document's copy command. A copy command that reports no copy is a failure.
function copyThroughSelection(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  Object.assign(area.style, { position: 'fixed', top: '0', left: '0', opacity: '0', pointerEvents: 'none' });
  document.body.append(area);
  try {
    area.select();
    if (!document.execCommand('copy')) throw new Error('Comando di copia non eseguito');
  } finally {
    area.remove();
  }
}

async function writeClipboard(text) {
  const clipboard = globalThis.navigator?.clipboard;
  if (clipboard && typeof clipboard.writeText === 'function') {
    await clipboard.writeText(text);
    return;
  }
  copyThroughSelection(text);
}

/** Collects the report afresh and copies it to the clipboard. */
export async function copyDiagnosticsText(diagnostics = betaDiagnostics) {
  const text = await showDiagnostics(diagnostics);
  if (!text) {
    showToast('Diagnostica non disponibile');
    return;
  }
  try {
    await writeClipboard(text);
  } catch (error) {
    console.error('Errore copia diagnostica:', error);
    showToast('Impossibile copiare la diagnostica');
    return;
  }
  showToast('Diagnostica copiata');
}
