// The page's one way to the native side and to the desktop shell's services.
// Every application command, the download-progress event, the folder picker,
// the OS facts and the folder scan go through here, so tests fake this module
// (or the shell bindings below it) and nothing else.
//
// The shell's page bindings are loaded lazily: the five of the common
// operations together on the first native call, the event and HTTP bindings
// each on their own first use. Each load starts once per page; later calls get
// the same pending or settled outcome, a failed load included.
import { scanFolder } from './folder_scan.js';

// The app's page is served from its own scheme (app://localhost); a plain
// browser during development never has it. The shell's relay lives in an
// isolated script world, so the page has no global bridge object to test for.
const APP_PROTOCOL = 'app:';

export const SHELL_UNAVAILABLE = 'Le interfacce native della shell non sono disponibili nel browser';
export const DOWNLOAD_EVENT = 'model-download-progress';
export const MAX_SOURCE_ID_LENGTH = 256;

/** True when the page runs inside the desktop shell. Loads nothing. */
export function isNative() {
  return globalThis.location?.protocol === APP_PROTOCOL;
}

let shellBindings = null;
let eventBinding = null;
let httpBinding = null;

/**
 * The shell operations the page uses: invoke, join, open, retainPickedFolders,
 * readDir, readTextFile, platform, version, arch.
 */
export function loadShellBindings() {
  if (!isNative()) return Promise.reject(new Error(SHELL_UNAVAILABLE));
  shellBindings ??= Promise.all([
    import('./shell/core.js'),
    import('./shell/path.js'),
    import('./shell/dialog.js'),
    import('./shell/fs.js'),
    import('./shell/os.js'),
  ]).then(([core, path, dialog, fs, os]) => ({
    invoke: core.invoke,
    join: path.join,
    open: dialog.open,
    retainPickedFolders: dialog.retainPickedFolders,
    readDir: fs.readDir,
    readTextFile: fs.readTextFile,
    exists: fs.exists,
    platform: os.platform,
    version: os.version,
    arch: os.arch,
  }));
  return shellBindings;
}

function loadEventBinding() {
  eventBinding ??= import('./shell/event.js').then((event) => ({ listen: event.listen }));
  return eventBinding;
}

/**
 * The shell's HTTP fetch, shaped like the standard fetch (url, { method,
 * headers, body, signal }); the page's policy lets it reach the model server
 * only through this.
 */
export function loadHttpBinding() {
  if (!isNative()) return Promise.reject(new Error(SHELL_UNAVAILABLE));
  httpBinding ??= import('./shell/http.js').then((http) => ({ fetch: http.fetch }));
  return httpBinding;
}

/**
 * "mac", "win" or "linux" when the platform text names one (tested in that
 * order), else the text lower-cased, or "unknown". "win" must begin a word,
 * so "darwin" is not taken for Windows.
 */
export function osFamily(text) {
  const lower = String(text ?? '').toLowerCase();
  if (lower.includes('mac')) return 'mac';
  if (/\bwin/.test(lower)) return 'win';
  if (lower.includes('linux')) return 'linux';
  return lower || 'unknown';
}

function browserPlatformText() {
  const nav = globalThis.navigator ?? {};
  return nav.userAgentData?.platform || nav.platform || nav.userAgent || '';
}

async function call(command, args) {
  const { invoke } = await loadShellBindings();
  return invoke(command, args);
}

function fail(message) {
  return Promise.reject(new Error(message));
}

function isNonBlank(value) {
  return typeof value === 'string' && value.trim() !== '';
}

function checkModelId(modelId) {
  return typeof modelId === 'string' && modelId !== '' ? null : 'ID modello non valido';
}

function checkSourceId(sourceId) {
  return isNonBlank(sourceId) && sourceId.length <= MAX_SOURCE_ID_LENGTH ? null : 'ID fonte Orlume non valido';
}

function checkFolderArgs(sourceId, folderPath) {
  return checkSourceId(sourceId) ?? (isNonBlank(folderPath) ? null : 'Percorso cartella Orlume non valido');
}

const ORIGINAL_STATUSES = new Set(['present', 'missing', 'unavailable']);

function isNonEmptyText(value) {
  return typeof value === 'string' && value !== '';
}

function isCoherentRecovery(record, sourceId) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return false;
  if (record.sourceId !== sourceId) return false;
  if (!isNonEmptyText(record.documentId) || !isNonEmptyText(record.originalPath)) return false;
  if (!isNonEmptyText(record.cachedTextPath)) return false;
  if (!ORIGINAL_STATUSES.has(record.originalStatus)) return false;
  const hasText = isNonBlank(record.text) && (record.cacheError === null || record.cacheError === undefined);
  const hasError = record.text === null && isNonBlank(record.cacheError);
  return hasText || hasError;
}

export function getManagedRuntimeStatus() {
  return call('get_managed_runtime_status', {});
}

export function startManagedRuntime() {
  return call('start_managed_runtime', {});
}

export function stopManagedRuntime() {
  return call('stop_managed_runtime', {});
}

export function waitManagedRuntimeReady() {
  return call('wait_managed_runtime_ready', {});
}

export function getManagedModels() {
  return call('get_managed_models', {});
}

export function installManagedModel(modelId) {
  const problem = checkModelId(modelId);
  if (problem) return fail(problem);
  return call('install_managed_model', { modelId });
}

export function cancelManagedModel(modelId) {
  const problem = checkModelId(modelId);
  if (problem) return fail(problem);
  return call('cancel_managed_model', { modelId });
}

export function importDocxForOrlume(path, sourceId) {
  if (!isNative()) return fail("L'importazione DOCX richiede l'app desktop");
  if (!isNonBlank(path)) return fail('Percorso DOCX non valido');
  const problem = checkSourceId(sourceId);
  if (problem) return fail(problem);
  return call('import_docx_for_orlume', { path, sourceId });
}

export function bindOrlumeSourceFolder(sourceId, folderPath) {
  if (!isNative()) return fail("Il collegamento delle cartelle è disponibile solo nell'app desktop");
  const problem = checkFolderArgs(sourceId, folderPath);
  if (problem) return fail(problem);
  return call('bind_orlume_source_folder', { sourceId, folderPath });
}

export async function recoverRegisteredDocxForOrlume(sourceId, folderPath) {
  if (!isNative()) throw new Error("Il recupero DOCX è disponibile solo nell'app desktop");
  const problem = checkFolderArgs(sourceId, folderPath);
  if (problem) throw new Error(problem);
  const answer = await call('recover_registered_docx_for_orlume', { sourceId, folderPath });
  if (!Array.isArray(answer)) throw new Error('Risposta recupero DOCX non valida');
  if (!answer.every((record) => isCoherentRecovery(record, sourceId))) {
    throw new Error('Record recupero DOCX incoerente');
  }
  return answer;
}

export function listRegisteredDocxForOrlume(sourceId, folderPath) {
  if (!isNative()) return fail("Il registro DOCX è disponibile solo nell'app desktop");
  const problem = checkFolderArgs(sourceId, folderPath);
  if (problem) return fail(problem);
  return call('list_registered_docx_for_orlume', { sourceId, folderPath });
}

function finiteOrNull(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function textOrNull(value) {
  return typeof value === 'string' ? value : null;
}

const GIB = 1073741824;

function browserSystemInfo() {
  const nav = globalThis.navigator ?? {};
  const deviceMemory = finiteOrNull(nav.deviceMemory);
  return {
    os: osFamily(browserPlatformText()),
    osVersion: null,
    architecture: textOrNull(nav.userAgentData?.architecture) || 'unknown',
    totalMemory: deviceMemory === null ? null : deviceMemory * GIB,
    availableMemory: null,
    cpuModel: null,
    cpuCount: finiteOrNull(nav.hardwareConcurrency),
    memoryEstimated: deviceMemory !== null,
  };
}

/** OS facts and, inside the shell, the native memory and processor figures. */
export async function getSystemInfo() {
  if (!isNative()) return browserSystemInfo();
  const shell = await loadShellBindings();
  const os = osFamily(await shell.platform());
  const osVersion = textOrNull(await shell.version());
  const architecture = textOrNull(await shell.arch()) ?? 'unknown';
  let diagnostics = {};
  try {
    diagnostics = (await shell.invoke('get_system_diagnostics', {})) ?? {};
  } catch (error) {
    console.warn('Diagnostica hardware nativa non disponibile:', error);
  }
  return {
    os,
    osVersion,
    architecture,
    totalMemory: finiteOrNull(diagnostics.totalMemory),
    availableMemory: finiteOrNull(diagnostics.availableMemory),
    cpuModel: textOrNull(diagnostics.cpuModel),
    cpuCount: finiteOrNull(diagnostics.cpuCount),
    memoryEstimated: false,
  };
}

/** The OS family of the machine (or of the browser's platform text outside the shell). */
export async function getOS() {
  if (!isNative()) return osFamily(browserPlatformText());
  const shell = await loadShellBindings();
  return osFamily(await shell.platform());
}

/** Calls back with each download-progress payload; answers the function that stops listening. */
export async function onModelDownloadProgress(callback) {
  if (!isNative()) throw new Error('Eventi download disponibili solo nell\'app desktop');
  if (typeof callback !== 'function') throw new TypeError('Callback non valida');
  const { listen } = await loadEventBinding();
  return listen(DOWNLOAD_EVENT, (event) => callback(event?.payload));
}

export const FILE_SAVED_EVENT = 'file-saved';
export const FILE_SAVE_FAILED_EVENT = 'file-save-failed';

/**
 * Inside the shell a file the page offers as a download is saved by the
 * window into the user's download folder; this calls back with the saved
 * path and, when the folder could not be synced to disk after the file was
 * in it, the system's text of that failure (else null); or with the failure
 * text of a file not saved. Answers the function that stops listening;
 * outside the shell the browser shows its own downloads and nothing is heard.
 */
export async function onFileSaved(onSaved, onFailed) {
  if (!isNative()) return () => {};
  const { listen } = await loadEventBinding();
  const warningOf = (payload) => (payload?.warning == null ? null : String(payload.warning));
  const stops = await Promise.all([
    listen(FILE_SAVED_EVENT, (event) => onSaved(String(event?.payload?.path ?? ''), warningOf(event?.payload))),
    listen(FILE_SAVE_FAILED_EVENT, (event) => onFailed(String(event?.payload?.error ?? ''))),
  ]);
  return () => stops.forEach((stop) => stop());
}

export const WINDOW_CLOSING_EVENT = 'window-closing';

/**
 * Inside the shell, calls back when the user closes the window. The window
 * waits until the page has run its handlers (within a short limit), so what
 * a handler writes to local storage within its own task is kept. Answers the
 * function that stops listening; outside the shell nothing is heard.
 */
export async function onWindowClosing(callback) {
  if (!isNative()) return () => {};
  const { listen } = await loadEventBinding();
  return listen(WINDOW_CLOSING_EVENT, () => callback());
}

// The window's own calls that carry the page's work across an end of the
// page's process (a crash, the system's memory killer): the window loads the
// page again, and the new page takes what the last one handed over.
export const KEEP_SHOWN_ANSWER = 'shell:keep_shown_answer';
export const DROP_SHOWN_ANSWER = 'shell:drop_shown_answer';
export const TAKE_PAGE_END = 'shell:take_page_end';

/**
 * Inside the shell, hands the window the answer being streamed as it is now
 * (any JSON value), in place of the one handed before; the window holds it
 * in memory only. Outside the shell nothing is asked.
 */
export async function keepShownAnswer(record) {
  if (!isNative()) return;
  await call(KEEP_SHOWN_ANSWER, record);
}

/** Lets go of the answer handed over: it is stored, or no longer wanted. */
export async function dropShownAnswer() {
  if (!isNative()) return;
  await call(DROP_SHOWN_ANSWER, {});
}

/**
 * What the last page left when its process ended: { reason, answer }, the
 * reason ("crashed", "memory" or "ended") told once to the first page loaded
 * after the end and null otherwise, the answer the JSON text of the record
 * last handed over, or null. Null outside the shell.
 */
export async function takePageEnd() {
  if (!isNative()) return null;
  return call(TAKE_PAGE_END, {});
}

/** Opens the folder picker; the picked folder is granted to the page's file reads. Null when cancelled. */
export async function selectOrlumeFolder({ recursive = true } = {}) {
  if (!isNative()) throw new Error("La scelta di cartelle locali richiede l'app desktop");
  const { open } = await loadShellBindings();
  return open({
    title: 'Seleziona cartella Orlume',
    directory: true,
    multiple: false,
    recursive,
    fileAccessMode: 'scoped',
  });
}

/**
 * Keeps the grants of picked folders to exactly these ({ path, recursive }
 * each, recursive taking the subfolders too): the shell revokes every other
 * folder the picker granted. Outside the shell nothing was granted, so
 * nothing is asked.
 */
export async function retainOrlumeFolderGrants(folders) {
  if (!isNative()) return;
  const { retainPickedFolders } = await loadShellBindings();
  await retainPickedFolders(folders);
}

/** Scans a folder source's folder; answers { files, errors }. */
export async function readOrlumeFiles(folderPath, { recursive = true, signal, sourceId } = {}) {
  if (!isNative()) throw new Error('Il filesystem Orlume è disponibile solo nell\'app desktop');
  const shell = await loadShellBindings();
  const files = [];
  const errors = [];
  await scanFolder(shell, folderPath, { recursive, signal, sourceId, files, errors });
  return { files, errors };
}

export const nativeBridge = Object.freeze({
  getManagedRuntimeStatus,
  startManagedRuntime,
  stopManagedRuntime,
  waitManagedRuntimeReady,
  getManagedModels,
  installManagedModel,
  cancelManagedModel,
  getSystemInfo,
  importDocxForOrlume,
  bindOrlumeSourceFolder,
  recoverRegisteredDocxForOrlume,
  listRegisteredDocxForOrlume,
  getOS,
  onModelDownloadProgress,
  selectOrlumeFolder,
  retainOrlumeFolderGrants,
  readOrlumeFiles,
});
