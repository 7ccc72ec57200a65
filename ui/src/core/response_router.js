// The response router decides, after retrieval and before any model request,
// whether a message gets a fixed answer written by the page or a generated
// one, and prepares what every answer carries: the trace of what the request
// asked for and found, and one citation per cited document. Fixed answers
// cover the cases in which the model must not be asked: a named source that
// does not exist or cannot be searched, contradictory format tags, and
// requests that need evidence when none was found.

import { throwIfAborted } from './abort.js';

export const ROUTE_DETERMINISTIC = 'Risposta deterministica · runtime non invocato';
export const ROUTE_LLAMA = 'llama-server';
export const ROUTE_MOCK = 'Mock runtime';

function labelEntry(label, value) {
  return { label, value };
}

function unavailableSources(context) {
  return (context.requestedSources ?? []).filter((entry) => entry.available === false);
}

function idsOf(entries) {
  return entries.map((entry) => entry.id).join(', ');
}

/** The trace entries of a request, without the final routing entry. */
export function buildTrace(context, results) {
  const directives = context.directives;
  const requested = context.requestedSources ?? [];
  const unknown = context.unknownSources ?? [];
  const unavailable = unavailableSources(context);
  const trace = [];
  if (directives.strict) trace.push(labelEntry('[POLICY]', 'STRICT'));
  if (directives.requestSources) trace.push(labelEntry('[SOURCE]', 'Provenienza richiesta'));
  if (directives.compare) trace.push(labelEntry('[PIPELINE]', 'Confronto analitico'));
  if (directives.verify) trace.push(labelEntry('[PIPELINE]', 'Verifica documentale'));
  if (directives.json) trace.push(labelEntry('[FORMAT]', 'JSON'));
  if (directives.table) trace.push(labelEntry('[FORMAT]', 'Tabella Markdown'));
  if (requested.length > 0) trace.push(labelEntry('[SCOPE]', idsOf(requested)));
  if (unknown.length > 0) trace.push(labelEntry('[SCOPE]', `Fonte sconosciuta: ${unknown.join(', ')}`));
  if (unavailable.length > 0) trace.push(labelEntry('[SCOPE]', `Fonte non disponibile: ${idsOf(unavailable)}`));
  if (results.length > 0) {
    trace.push(labelEntry('[RETRIEVAL]', `${results.length} evidenza/e recuperata/e`));
    for (const result of results) trace.push({ ...result });
  } else if (requested.length > 0 || directives.strict || directives.requestSources
    || directives.verify || directives.compare) {
    trace.push(labelEntry('[RETRIEVAL]', 'Nessuna evidenza recuperata'));
  }
  return trace;
}

function hasPage(page) {
  return typeof page === 'number' && Number.isFinite(page);
}

/** One `Citation` for a retrieval snippet. */
export function citationOf(snippet) {
  const docName = typeof snippet.docName === 'string' ? snippet.docName : '';
  const page = hasPage(snippet.page) ? snippet.page : null;
  let label = docName || 'Fonte documentale';
  if (docName && page !== null) label += ` · Pagina ${page}`;
  return {
    label,
    docName,
    docId: snippet.docId,
    chunkId: typeof snippet.chunkId === 'string' ? snippet.chunkId : '',
    page,
    highlight: snippet.highlight || snippet.text || '',
  };
}

/** One citation per document, with its best-ranked passage, in result order. */
export function citationsOf(results) {
  const citations = [];
  const cited = new Set();
  for (const result of results) {
    const snippet = result?.snippet;
    if (!snippet?.docId || cited.has(snippet.docId)) continue;
    cited.add(snippet.docId);
    citations.push(citationOf(snippet));
  }
  return citations;
}

function documentCount(results) {
  return new Set(results.map((result) => result?.snippet?.docId).filter(Boolean)).size;
}

/** The fixed answer of the first rule that applies, else null. */
export function deterministicAnswer(context, results) {
  const directives = context.directives;
  const unknown = context.unknownSources ?? [];
  const unavailable = unavailableSources(context);
  if (unknown.length > 0) return `Fonte richiesta non disponibile: ${unknown.join(', ')}.`;
  if (unavailable.length > 0) return `Fonte richiesta non pronta o non disponibile: ${idsOf(unavailable)}.`;
  if (directives.json && directives.table) return 'Formato ambiguo: usa un solo vincolo tra #json e #tabella.';
  if (directives.strict && results.length === 0) return 'Informazione non disponibile nelle fonti documentali selezionate.';
  if (directives.compare && documentCount(results) < 2) {
    return 'Confronto non eseguibile con rigore: sono necessari almeno due documenti distinti con evidenze recuperate.';
  }
  if (directives.verify && results.length === 0) {
    return 'Verifica non eseguibile: non sono disponibili evidenze documentali sufficienti.';
  }
  if (directives.requestSources && results.length === 0) {
    return 'Nessuna fonte documentale è stata recuperata per questa richiesta.';
  }
  return null;
}

/** The `RouteDecision` for a context and its retrieval results in the given runtime mode. */
export function routeDecision(context, results, mode) {
  const list = Array.isArray(results) ? results : [];
  const trace = buildTrace(context, list);
  const citations = citationsOf(list);
  const fixed = deterministicAnswer(context, list);
  if (fixed !== null) trace.push(labelEntry('[ROUTING]', ROUTE_DETERMINISTIC));
  else trace.push(labelEntry('[ROUTING]', mode === 'mock' ? ROUTE_MOCK : ROUTE_LLAMA));
  return {
    decision: fixed !== null ? 'deterministic' : 'generate',
    deterministicResponse: fixed,
    trace,
    citation: citations[0] ?? null,
    citations,
  };
}

/** A response router; `getMode` answers the effective runtime mode. */
export function createResponseRouter({ getMode = () => 'llama' } = {}) {
  async function prepare(context, results, { signal } = {}) {
    throwIfAborted(signal);
    return routeDecision(context, results, getMode());
  }
  return { prepare };
}
