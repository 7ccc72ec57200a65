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

/**
 * The dialog's "Aggiorna": collects the report again and says how that went.
 * The report itself is no live region (a reader would hear it whole at every
 * collection), so its outcome is the toast's.
 */
export async function refreshDiagnosticsText(diagnostics = betaDiagnostics) {
  const text = await showDiagnostics(diagnostics);
  showToast(text ? 'Diagnostica aggiornata' : 'Diagnostica non disponibile');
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

// The web view lets a page write to the clipboard only while it handles the
// user's click, and the bridge's answers that collecting waits for arrive as
// new tasks without that right. So the write starts at the click, with the
// fresh report as the promised content of a clipboard item; where items are
// not offered, the text is written once collected.
function startItemWrite(pendingText) {
  const clipboard = globalThis.navigator?.clipboard;
  if (typeof clipboard?.write !== 'function' || typeof globalThis.ClipboardItem !== 'function') return null;
  const content = pendingText.then((text) => {
    if (!text) throw new Error('Diagnostica non disponibile');
    return new Blob([text], { type: 'text/plain' });
  });
  return clipboard.write([new globalThis.ClipboardItem({ 'text/plain': content })]);
}

async function writeText(text) {
  const clipboard = globalThis.navigator?.clipboard;
  if (typeof clipboard?.writeText === 'function') {
    await clipboard.writeText(text);
    return;
  }
  copyThroughSelection(text);
}

/** Collects the report afresh and copies it to the clipboard. */
export async function copyDiagnosticsText(diagnostics = betaDiagnostics) {
  const pendingText = showDiagnostics(diagnostics);
  let writing = null;
  try {
    writing = startItemWrite(pendingText);
  } catch (error) {
    writing = Promise.reject(error);
  }
  const text = await pendingText;
  if (!text) {
    writing?.catch(() => {});
    showToast('Diagnostica non disponibile');
    return;
  }
  try {
    await (writing ?? writeText(text));
  } catch (error) {
    console.error('Errore copia diagnostica:', error);
    showToast('Impossibile copiare la diagnostica');
    return;
  }
  showToast('Diagnostica copiata');
}
