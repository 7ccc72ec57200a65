// The development mock: when the page's address carries runtime=mock the page
// answers from canned texts, so the page can be worked on in a plain browser
// without any model server. It has the three operations of the model client
// and one demo document that shows the evidence road (retrieval, trace,
// citation, reading view). No DOM here.

export const DEMO_DOCUMENT_ID = 'doc-contract-2023';
export const DEMO_PASSAGE =
  'In caso di inadempienza, la parte lesa ha diritto a un risarcimento pari al 10% del valore del contratto, previa notifica entro 30 giorni.';

// Each heading on its own line followed by its paragraphs; paragraphs are
// separated by a blank line. The second paragraph of article 3 is the passage
// that the demo result cites.
const DEMO_FULL_TEXT = [
  'Articolo 1. Premesse\nIl presente contratto disciplina la fornitura di servizi informatici tra il Fornitore e il Cliente.',
  'Le premesse costituiscono parte integrante del contratto.',
  'Articolo 2. Durata\nIl contratto ha durata di ventiquattro mesi dalla data di sottoscrizione.',
  'Alla scadenza il contratto si rinnova per un ulteriore anno, salvo disdetta scritta.',
  "Articolo 3. Penali e Risarcimenti\nIl Fornitore garantisce i livelli di servizio indicati nell'allegato tecnico.",
  DEMO_PASSAGE,
  "Articolo 4. Risoluzione\nCiascuna parte può risolvere il contratto per grave inadempimento dell'altra, previa diffida ad adempiere entro quindici giorni.",
].join('\n\n');

const DEMO_DOCUMENT = Object.freeze({
  id: DEMO_DOCUMENT_ID,
  title: 'Contratto di Fornitura Servizi IT - 2023',
  meta: Object.freeze({ id: 'DOC-8892', pagine: '12', autore: 'Ufficio Legale', data: '12-10-2023' }),
  fullText: DEMO_FULL_TEXT,
});

/** The demo document for its id, else null. */
export function demoDocument(id) {
  return id === DEMO_DOCUMENT_ID ? DEMO_DOCUMENT : null;
}

/** The one retrieval result of the mode (a fresh copy each time). */
export function demoResult() {
  return {
    snippet: {
      docId: DEMO_DOCUMENT_ID,
      chunkId: 'chunk-article-3',
      docName: 'Contratto_Fornitura_2023.pdf',
      page: 4,
      text: DEMO_PASSAGE,
      highlight: DEMO_PASSAGE,
    },
  };
}

const PIECE_DELAY_MS = 22;

/** The canned answer for a request: the first rule of the table that applies. */
export function cannedText(context, results, model) {
  const directives = context?.directives ?? {};
  const requested = Array.isArray(context?.requestedSources) ? context.requestedSources : [];
  const modelId = model?.id ?? '';
  const modelName = model?.name ?? '';
  if (directives.verify) {
    return [
      '### Verifica',
      '**Supportato dalle evidenze disponibili.**',
      'Il documento demo indica una penale pari al **10% del valore del contratto** e una notifica entro **30 giorni**.',
      "La verifica riguarda esclusivamente l'estratto documentale mostrato nella traccia.",
    ].join('\n\n');
  }
  if (directives.json) {
    const body = {
      status: 'success',
      mode: directives.strict ? 'strict' : 'standard',
      source_count: requested.length,
      model: modelId,
    };
    return `\`\`\`json\n${JSON.stringify(body, null, 2)}\n\`\`\``;
  }
  if (directives.table) {
    const rows = [
      ['Modalità', directives.strict ? 'Strict' : 'Standard'],
      ['Modello', modelName],
      ['Fonti richieste', requested.length > 0 ? String(requested.length) : 'Nessuna fonte esplicita'],
      ['Runtime', 'Mock locale'],
    ];
    return ['| Campo | Valore |', '|---|---|', ...rows.map(([field, value]) => `| ${field} | ${value} |`)].join('\n');
  }
  if (Array.isArray(results) && results.length > 0) {
    return [
      'Secondo il documento demo recuperato, in caso di inadempienza la parte lesa ha diritto a un risarcimento pari al **10% del valore del contratto**, previa notifica entro **30 giorni**.',
      "L'estratto utilizzato è disponibile nella traccia e può essere aperto nel visualizzatore documentale.",
    ].join('\n\n');
  }
  if (requested.length > 0) {
    return [
      "La fonte Orlume richiesta è stata riconosciuta dall'interfaccia.",
      'In questa fase del prototipo il retrieval reale della cartella non è ancora collegato al filesystem o al Vector DB, quindi non genero un contenuto documentale simulato per quella fonte.',
    ].join('\n\n');
  }
  return [
    'Richiesta ricevuta.',
    `L'interfaccia ha preparato il contesto per **${modelName}**. In questa versione il runtime reale non è ancora collegato: la risposta serve a verificare il flusso UI, il Context Builder e lo streaming asincrono.`,
    'Puoi selezionare **@Archivio_Locale** per provare il flusso documentale con estratto, citazione e Document Viewer.',
  ].join('\n\n');
}

/** Maximal runs of white space and of other characters, in order. */
export function cannedTokens(text) {
  return String(text).match(/\s+|\S+/g) ?? [];
}

function abortError() {
  return new DOMException('Richiesta annullata', 'AbortError');
}

function abortReasonOf(signal) {
  return signal.reason ?? abortError();
}

// Waits `ms`; an abort ends the wait at once with the mock's own abort error.
function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

/**
 * The canned client. `getModel` answers the model shown in the header
 * (`activeModel`); `random` picks one or two tokens per piece.
 */
export function createMockRuntime({ getModel = () => null, random = Math.random, delayMs = PIECE_DELAY_MS } = {}) {
  return {
    async health() {
      return { status: 'ready', runtime: 'mock' };
    },
    async getModelInfo() {
      const model = getModel() ?? {};
      return {
        id: model.id ?? '',
        name: model.name ?? '',
        ownedBy: 'Vantor-mock',
        sizeBytes: null,
        parameterCount: null,
        trainingContext: null,
        rawMeta: null,
      };
    },
    async *stream(context, results, options = {}) {
      const signal = options?.signal;
      if (signal?.aborted) throw abortReasonOf(signal);
      const tokens = cannedTokens(cannedText(context, results, getModel()));
      let next = 0;
      while (next < tokens.length) {
        const take = Math.min(random() < 0.5 ? 1 : 2, tokens.length - next);
        const piece = tokens.slice(next, next + take).join('');
        next += take;
        await pause(delayMs, signal);
        if (signal?.aborted) throw abortError();
        yield piece;
      }
    },
  };
}
