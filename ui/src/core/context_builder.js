// The Context Builder turns the message being sent and its conversation into
// the `ChatContext` of one request: the message list for the model (a system
// text chosen by the directives, the last four earlier messages, the
// question), the directives, the sources the message names and the
// `ContextMeta` kept with the answer. It runs before the new user message is
// added to the conversation, so the history holds only earlier messages.

import { parseDirectives, sourceEntries } from './directives.js';

/** The number of earlier messages sent with a question. */
export const HISTORY_LIMIT = 4;

const BASE_SYSTEM_TEXT = "Sei un assistente AI professionale e utile integrato nell'interfaccia Vantor.";

const STRICT_SYSTEM_TEXT = "MODALITÀ STRICT: rispondi esclusivamente sulla base delle evidenze documentali autorizzate e disponibili nel contesto. Non colmare eventuali lacune con conoscenza esterna. Se l'informazione richiesta non è supportata dalle evidenze disponibili, dichiara chiaramente che l'informazione non è presente.";

const DIRECTIVE_SENTENCES = [
  ['requestSources', " Quando utilizzi una fonte documentale, mantieni esplicita la provenienza dell'informazione."],
  ['compare', ' La richiesta richiede un confronto analitico tra le evidenze disponibili.'],
  ['verify', ' La richiesta richiede una verifica: distingui ciò che è supportato, ciò che non è supportato e ciò che non è determinabile dalle evidenze.'],
  ['table', ' FORMATTAZIONE: restituisci i dati principali in una tabella Markdown.'],
  ['json', ' FORMATTAZIONE: restituisci un oggetto JSON valido quando la natura della risposta lo consente.'],
];

/** The system text for a message's directives and the source entries it names. */
export function systemTextFor(directives, requestedSources) {
  let text = directives.strict ? STRICT_SYSTEM_TEXT : BASE_SYSTEM_TEXT;
  for (const [flag, sentence] of DIRECTIVE_SENTENCES) {
    if (directives[flag]) text += sentence;
  }
  if (requestedSources.length > 0) {
    text += ` Ambito richiesto: ${requestedSources.map((entry) => entry.id).join(', ')}.`;
  }
  return text;
}

/**
 * The last `HISTORY_LIMIT` user and assistant messages with a text, as
 * {role, content}. User messages are sent without their tokens: the stored
 * `runtimeText`, or for older messages the text parsed again now.
 */
export function historyWindow(messages, state) {
  const eligible = (Array.isArray(messages) ? messages : []).filter((message) =>
    (message?.role === 'user' || message?.role === 'assistant') && typeof message.text === 'string');
  return eligible.slice(-HISTORY_LIMIT).map((message) => {
    if (message.role === 'assistant') return { role: 'assistant', content: message.text };
    const content = typeof message.runtimeText === 'string'
      ? message.runtimeText
      : parseDirectives(message.text, state).cleanText;
    return { role: 'user', content };
  });
}

/**
 * Builds the `ChatContext` for `text` (the composer text, trimmed) in
 * `conversation` (before the new message is added). `onContextPanel`, when
 * given, is called with (strict, historyCount) so the inspector can show
 * the policy and the window size.
 */
export function buildChatContext(conversation, text, state, { onContextPanel } = {}) {
  const directives = parseDirectives(text, state);
  const entries = sourceEntries(state);
  const requestedSources = [];
  const unknownSources = [];
  for (const token of directives.sources) {
    const entry = entries.find((candidate) => candidate.id === token);
    if (entry) requestedSources.push(entry);
    else unknownSources.push(token);
  }
  const history = historyWindow(conversation?.messages, state);
  const payload = [
    { role: 'system', content: systemTextFor(directives, requestedSources) },
    ...history,
    { role: 'user', content: directives.cleanText },
  ];
  if (typeof onContextPanel === 'function') onContextPanel(directives.strict, history.length);
  return {
    payload,
    directives,
    requestedSources,
    unknownSources,
    contextMeta: {
      policy: directives.strict ? 'strict' : 'standard',
      historyCount: history.length,
      sourceIds: [...directives.sources],
    },
  };
}
