// The page's technical record for beta testers: the figures of the last
// generation and the last five runtime failures, joined on request with the
// system facts and the runtime state into a plain-text report.
//
// The record lives in memory only and starts empty at every page load. It
// never holds a prompt, a conversation or a document: a generation keeps four
// numbers, and a failure keeps its code, its HTTP status and its message with
// every file path masked and cut to 240 characters. No DOM here; the settings
// dialog's view shows and copies the report.
import { appState } from './state/app_state.js';
import { APP_CHANNEL, APP_VERSION } from './state/constants.js';
import { getSystemInfo } from './bridge.js';
import { runtimeConfig } from './core/model_client.js';
import { isFiniteNumber, lastPathComponent } from './helpers.js';

export const MAX_RUNTIME_ERRORS = 5;
export const MAX_MESSAGE_LENGTH = 240;
const GIB = 1073741824;

// The end of a path: the next blank, quote, "<" or ">".
const PATH_BODY = String.raw`[^\s"'<>]`;
// A POSIX path begins at the start of the text or after a blank, a quote or
// an opening bracket, and also ends at a closing bracket.
const POSIX_LEAD = String.raw`(^|[\s"'(\[{])`;
const POSIX_BODY = String.raw`[^\s"'<>)}\]]`;

// Applied in this order, each to every match. Web URLs ("http://…") are left
// alone: their slashes follow a colon, and "//" never starts a POSIX path.
const PATH_RULES = [
  [new RegExp(String.raw`file:\/\/\/${PATH_BODY}*`, 'gi'), '[path]'],
  [new RegExp(String.raw`\b[A-Za-z]:\\${PATH_BODY}*`, 'g'), '[path]'],
  [new RegExp(String.raw`\\\\[^\\\s"'<>]+\\${PATH_BODY}*`, 'g'), '[path]'],
  // Home-relative and absolute POSIX paths, so a Linux report names neither
  // the user nor their folders.
  [new RegExp(String.raw`${POSIX_LEAD}~\/${POSIX_BODY}*`, 'g'), '$1[path]'],
  [new RegExp(String.raw`${POSIX_LEAD}\/(?!\/)${POSIX_BODY}+`, 'g'), '$1[path]'],
];

/** Any value as a failure text with every file path masked, at most 240 characters. */
export function sanitizeErrorText(value) {
  let text = value === undefined || value === null || value === '' ? 'Errore runtime' : String(value);
  for (const [pattern, replacement] of PATH_RULES) text = text.replace(pattern, replacement);
  return text.slice(0, MAX_MESSAGE_LENGTH);
}

/** The quantization named in a model name ("Q4_K_M (inferred)"), or "unknown". */
export function inferQuantization(name) {
  const match = /\b(I?Q\d(?:_[A-Za-z0-9]+)+)\b/i.exec(String(name ?? ''));
  return match ? `${match[1].toUpperCase()} (inferred)` : 'unknown';
}

/** Bytes in GiB: one decimal from 10 GiB, two below; "n/a" for no positive figure. */
export function formatGiB(bytes) {
  if (!isFiniteNumber(bytes) || bytes <= 0) return 'n/a';
  const gib = bytes / GIB;
  return `${gib >= 10 ? gib.toFixed(1) : gib.toFixed(2)} GiB`;
}

function emptyGeneration() {
  return { ttftMs: null, durationMs: null, generatedTokens: null, tokensPerSecond: null };
}

function difference(later, earlier) {
  return isFiniteNumber(later) && isFiniteNumber(earlier) ? later - earlier : null;
}

function finiteOrNull(value) {
  return isFiniteNumber(value) ? value : null;
}

function failureMessage(failure) {
  if (failure && typeof failure === 'object' && typeof failure.message === 'string' && failure.message) {
    return failure.message;
  }
  return failure;
}

function lastComponent(text) {
  if (typeof text !== 'string' || text === '') return null;
  return lastPathComponent(text) || text;
}

/** The model's name for the report: never a whole path, only its last component. */
export function reportModelName(runtime = appState.runtime, activeModel = appState.activeModel) {
  return (
    lastComponent(runtime?.model?.name) ??
    lastComponent(runtime?.model?.id) ??
    lastComponent(activeModel?.name) ??
    'n/a'
  );
}

function duration(value) {
  return isFiniteNumber(value) ? `${Math.round(value)} ms` : 'n/a';
}

function errorLine(entry) {
  const status = entry.httpStatus ? ` · HTTP ${entry.httpStatus}` : '';
  return `${entry.timestamp} · ${entry.code}${status} · ${entry.message}`;
}

/** The report as text, one fact a line. */
export function toText(report) {
  const cpuCount = report.cpuCount ? ` · ${report.cpuCount} logical CPU` : '';
  const speed = isFiniteNumber(report.lastTokensPerSecond) ? `${report.lastTokensPerSecond.toFixed(2)} tok/s` : 'n/a';
  const errors = report.recentRuntimeErrors.length > 0 ? report.recentRuntimeErrors.map(errorLine) : ['nessuno'];
  return [
    `Vantor ${report.appVersion} ${report.appChannel}`,
    `OS: ${report.os}${report.osVersion ? ` ${report.osVersion}` : ''}`,
    `Architettura: ${report.architecture || 'unknown'}`,
    `RAM totale: ${formatGiB(report.totalMemory)}${report.memoryEstimated ? ' (stima browser)' : ''}`,
    `RAM disponibile: ${formatGiB(report.availableMemory)}`,
    `CPU: ${report.cpuModel || 'n/a'}${cpuCount}`,
    `Runtime: ${report.runtime}`,
    `Endpoint: ${report.runtimeEndpoint}`,
    `Stato runtime: ${report.runtimeStatus}`,
    `Modello: ${report.model}`,
    `Dimensione modello: ${formatGiB(report.modelSize)}`,
    `Quantizzazione: ${report.quantization}`,
    `Context window configurata: ${report.contextWindow}`,
    `Ultimo TTFT: ${duration(report.lastTTFT)}`,
    `Durata ultima generazione: ${duration(report.lastDuration)}`,
    `Token generati: ${isFiniteNumber(report.lastGeneratedTokens) ? report.lastGeneratedTokens : 'n/a'}`,
    `Velocità: ${speed}`,
    'Errori runtime recenti:',
    ...errors,
  ].join('\n');
}

/**
 * A diagnostics record over a page state, a system-facts reader and a clock;
 * the page has one, `betaDiagnostics`.
 */
export function createDiagnostics({ state = appState, systemInfo = getSystemInfo, now = () => new Date() } = {}) {
  let generation = emptyGeneration();
  let runtimeErrors = [];

  return {
    /** Replaces the last generation's figures (called at the end of every chat request). */
    recordGeneration(metrics = {}) {
      const { startedAt, firstTokenAt, completedAt, generatedTokens, tokensPerSecond } = metrics ?? {};
      generation = {
        ttftMs: difference(firstTokenAt, startedAt),
        durationMs: difference(completedAt, startedAt),
        generatedTokens: finiteOrNull(generatedTokens),
        tokensPerSecond: finiteOrNull(tokensPerSecond),
      };
    },

    /** Keeps one runtime failure, newest first, at most five. */
    recordRuntimeError(failure) {
      const entry = {
        timestamp: now().toISOString(),
        code: typeof failure?.code === 'string' ? failure.code : 'RUNTIME_ERROR',
        message: sanitizeErrorText(failureMessage(failure)),
        httpStatus: finiteOrNull(failure?.httpStatus),
      };
      runtimeErrors = [entry, ...runtimeErrors].slice(0, MAX_RUNTIME_ERRORS);
    },

    /** The report: system facts, runtime state, last generation and recent failures. */
    async collect() {
      const system = await systemInfo();
      const { runtime } = state;
      const model = reportModelName(runtime, state.activeModel);
      return {
        appVersion: APP_VERSION,
        appChannel: APP_CHANNEL,
        os: system.os,
        osVersion: system.osVersion,
        architecture: system.architecture,
        totalMemory: system.totalMemory,
        availableMemory: system.availableMemory,
        memoryEstimated: system.memoryEstimated,
        cpuModel: system.cpuModel,
        cpuCount: system.cpuCount,
        runtime: runtime.mode || 'unknown',
        runtimeEndpoint: runtime.endpoint || 'n/a',
        runtimeStatus: runtime.status || 'unknown',
        model,
        modelSize: finiteOrNull(runtime.model?.sizeBytes),
        quantization: inferQuantization(model),
        contextWindow: runtimeConfig.llama.contextWindow,
        lastTTFT: generation.ttftMs,
        lastDuration: generation.durationMs,
        lastGeneratedTokens: generation.generatedTokens,
        lastTokensPerSecond: generation.tokensPerSecond,
        recentRuntimeErrors: runtimeErrors.map((entry) => ({ ...entry })),
      };
    },

    toText,
  };
}

export const betaDiagnostics = createDiagnostics();

/** Keeps the figures of the last generation. */
export function recordGeneration(metrics) {
  betaDiagnostics.recordGeneration(metrics);
}

/** Keeps one runtime failure. */
export function recordRuntimeError(error) {
  betaDiagnostics.recordRuntimeError(error);
}
