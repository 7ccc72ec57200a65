// The vocabulary of "/" commands, "@" sources and "#"
// tags, and the parsing of one message into its directives.
//
// The fixed commands and tags never change. Source entries are computed
// afresh at every use from the page state handed in, so adding, indexing,
// switching off or removing a folder source shows at once. The page state is
// any object shaped like `appState`: `orlume` (the folder sources),
// `runtime.mode`, `strictMode` and `sourceMode`.

export const ARCHIVE_ID = '@Archivio_Locale';

const ARCHIVE_DESC_READY = "Ricerca nell'insieme delle fonti Orlume pronte";
const ARCHIVE_DESC_WAITING = "Archivio disponibile dopo l'indicizzazione di almeno una fonte";

const FIXED_COMMANDS = Object.freeze([
  { id: '/strict', desc: "Vincola l'interpretazione alle fonti disponibili", defaultFavorite: false },
  { id: '/source', desc: 'Richiede la provenienza delle informazioni usate', defaultFavorite: false },
  { id: '/confronta', desc: 'Confronto analitico tra documenti', defaultFavorite: true },
  { id: '/verifica', desc: "Verifica se un'affermazione è supportata dalle fonti", defaultFavorite: false },
]);

const FIXED_TAGS = Object.freeze([
  { id: '#tabella', desc: "Richiede l'output in formato tabellare", defaultFavorite: true },
  { id: '#json', desc: 'Richiede un output JSON strutturato', defaultFavorite: false },
]);

/** The ids of the entries whose `defaultFavorite` is true, archive first. */
export const DEFAULT_FAVORITE_IDS = Object.freeze([ARCHIVE_ID, '/confronta', '#tabella']);

const STATUS_LABELS = { ready: 'Pronto', indexing: 'In corso', error: 'Errore', empty: 'Vuoto' };

/** The label shown for a folder source's status; an unknown status shows as it is. */
export function statusLabel(status) {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

function commandEntry(fixed) {
  return { id: fixed.id, type: 'cmd', category: 'commands', desc: fixed.desc, defaultFavorite: fixed.defaultFavorite };
}

function tagEntry(fixed) {
  return { id: fixed.id, type: 'tag', category: 'tags', desc: fixed.desc, defaultFavorite: fixed.defaultFavorite };
}

function folderSources(state) {
  return Array.isArray(state?.orlume) ? state.orlume : [];
}

function isReady(source) {
  return Boolean(source?.active) && source.status === 'ready';
}

/** The fixed commands, fresh copies in their fixed order. */
export function commandEntries() {
  return FIXED_COMMANDS.map(commandEntry);
}

/** The fixed tags, fresh copies in their fixed order. */
export function tagEntries() {
  return FIXED_TAGS.map(tagEntry);
}

/** The archive entry, then one entry per folder source in the page's list order. */
export function sourceEntries(state) {
  const sources = folderSources(state);
  const archiveAvailable = state?.runtime?.mode === 'mock' || sources.some(isReady);
  const entries = [{
    id: ARCHIVE_ID,
    type: 'src',
    category: 'sources',
    desc: archiveAvailable ? ARCHIVE_DESC_READY : ARCHIVE_DESC_WAITING,
    defaultFavorite: true,
    available: archiveAvailable,
    special: true,
  }];
  for (const source of sources) {
    const desc = source.active
      ? `${source.name} · ${source.files} file · ${statusLabel(source.status)}`
      : `${source.name} · disattivata`;
    entries.push({
      id: source.sourceToken,
      type: 'src',
      category: 'sources',
      desc,
      defaultFavorite: false,
      available: isReady(source),
      orlumeId: source.id,
    });
  }
  return entries;
}

/** The full registry: commands, then sources, then tags. */
export function registryEntries(state) {
  return [...commandEntries(), ...sourceEntries(state), ...tagEntries()];
}

/** The first entry whose id equals `id` exactly (case included), else null. */
export function findRegistryEntry(id, state) {
  return registryEntries(state).find((entry) => entry.id === id) ?? null;
}

/** The entries of one category key; an unknown key gives none. */
export function entriesOfCategory(category, state) {
  if (category === 'sources') return sourceEntries(state);
  if (category === 'commands') return commandEntries();
  if (category === 'tags') return tagEntries();
  return [];
}

/** The token of a folder source made from its display name. */
export function sourceTokenFor(name) {
  const folded = String(name ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9_]+/g, '_')
    .replace(/^_+|_+$/g, '');
  return `@${folded || 'Fonte'}`;
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

/**
 * The token of a folder source being added: when another source already has
 * the same token, "_" and three random base-36 characters are appended once,
 * without a second test. `random` answers numbers in [0, 1).
 */
export function newSourceToken(name, sources, random = Math.random) {
  const token = sourceTokenFor(name);
  const taken = (Array.isArray(sources) ? sources : []).some((source) => source?.sourceToken === token);
  if (!taken) return token;
  let suffix = '';
  for (let i = 0; i < 3; i += 1) suffix += BASE36[Math.floor(random() * 36) % 36];
  return `${token}_${suffix}`;
}

function isWordUnit(code) {
  return (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 95;
}

const WHITE_SPACE = /\s/;

function startsToken(text, index) {
  return index === 0 || WHITE_SPACE.test(text[index - 1]);
}

/**
 * The tokens of `text` with the given prefix character: the prefix, at the
 * start or right after white space, followed by one or more word characters
 * (ASCII letters, digits, "_"). In order of appearance, repeats included.
 */
export function findTokens(text, prefix) {
  const source = String(text ?? '');
  const tokens = [];
  let from = 0;
  for (;;) {
    const at = source.indexOf(prefix, from);
    if (at < 0) return tokens;
    from = at + 1;
    if (!startsToken(source, at)) continue;
    let end = at + 1;
    while (end < source.length && isWordUnit(source.charCodeAt(end))) end += 1;
    if (end === at + 1) continue;
    tokens.push(source.slice(at, end));
    from = end;
  }
}

function removeOneToken(text, token) {
  if (!token) return text;
  let out = '';
  let kept = 0;
  let from = 0;
  for (;;) {
    const at = text.indexOf(token, from);
    if (at < 0) break;
    const end = at + token.length;
    from = at + 1;
    if (!startsToken(text, at)) continue;
    if (end < text.length && !WHITE_SPACE.test(text[end])) continue;
    out += text.slice(kept, at);
    kept = end;
    from = end;
  }
  return out + text.slice(kept);
}

/**
 * `text` without the given tokens: an occurrence is removed when it stands at
 * the start or after white space and is followed by white space or the end;
 * then white-space runs collapse to one blank and the result is trimmed.
 */
export function removeTokens(text, tokens) {
  let result = String(text ?? '');
  for (const token of tokens ?? []) result = removeOneToken(result, String(token));
  return result.replace(/\s+/g, ' ').trim();
}

/** The `Directives` of one message, read against the registry of `state`. */
export function parseDirectives(text, state) {
  const rawText = String(text ?? '');
  const commands = findTokens(rawText, '/');
  const sources = findTokens(rawText, '@');
  const tags = findTokens(rawText, '#');
  const known = new Set(registryEntries(state).map((entry) => entry.id));
  const knownTokens = [...commands, ...sources, ...tags].filter((token) => known.has(token));
  return {
    rawText,
    cleanText: removeTokens(rawText, knownTokens),
    commands,
    sources,
    tags,
    strict: Boolean(state?.strictMode) || commands.includes('/strict'),
    requestSources: Boolean(state?.sourceMode) || commands.includes('/source'),
    compare: commands.includes('/confronta'),
    verify: commands.includes('/verifica'),
    table: tags.includes('#tabella'),
    json: tags.includes('#json'),
  };
}

const TOGGLE_TOASTS = {
  strictMode: ['Modalità Strict attiva', 'Modalità Strict disattivata'],
  sourceMode: ['Provenienza richiesta', 'Provenienza opzionale'],
};

/**
 * Flips one header toggle (`strictMode` or `sourceMode`) in `state` and
 * answers the new value with the toast text to show; the view sets the
 * button's class and aria-pressed from `value`.
 */
export function toggleHeaderFlag(state, key) {
  if (!Object.hasOwn(TOGGLE_TOASTS, key)) throw new Error(`Interruttore sconosciuto: ${key}`);
  const value = !state[key];
  state[key] = value;
  const [on, off] = TOGGLE_TOASTS[key];
  return { value, toast: value ? on : off };
}
