import { describe, expect, test } from 'vitest';
import {
  ARCHIVE_ID,
  entriesOfCategory,
  findRegistryEntry,
  findTokens,
  newSourceToken,
  parseDirectives,
  registryEntries,
  removeTokens,
  sourceEntries,
  sourceTokenFor,
  toggleHeaderFlag,
} from '../../src/core/directives.js';
import { folderSource, pageState } from './fixtures.js';

const state = pageState({ orlume: [folderSource()] });

describe('findTokens', () => {
  test.each([
    ['/strict, /source.', '/', ['/strict', '/source']],
    ['//a /b', '/', ['/b']],
    ['mail a@b.it @c', '@', ['@c']],
    ['/ solo', '/', []],
    ['#json\t#json\n#tabella!', '#', ['#json', '#json', '#tabella']],
    ['(@Contratti) @Contratti', '@', ['@Contratti']],
    ['/strict/x', '/', ['/strict']],
    ['@Città', '@', ['@Citt']],
  ])('%j with %s', (text, prefix, expected) => {
    expect(findTokens(text, prefix)).toEqual(expected);
  });
});

describe('removeTokens', () => {
  test.each([
    ['/a /a x', ['/a'], 'x'],
    ['x /a,  y /a', ['/a'], 'x /a, y'],
    ['/ab /a', ['/a'], '/ab'],
    ['  a\n\n/a\tb  ', ['/a'], 'a b'],
    ['a/a b', ['/a'], 'a/a b'],
  ])('%j without %j', (text, tokens, expected) => {
    expect(removeTokens(text, tokens)).toBe(expected);
  });
});

describe('parseDirectives', () => {
  test.each([
    {
      text: 'Confronta /confronta @Archivio_Locale i contratti',
      expected: { cleanText: 'Confronta i contratti', compare: true, sources: [ARCHIVE_ID], commands: ['/confronta'] },
    },
    {
      text: '@Nessuno cosa dice?',
      expected: { cleanText: '@Nessuno cosa dice?', sources: ['@Nessuno'] },
    },
    {
      text: '#json riassunto #json',
      expected: { cleanText: 'riassunto', tags: ['#json', '#json'], json: true },
    },
    {
      text: '/strict, perché?',
      expected: { cleanText: '/strict, perché?', commands: ['/strict'], strict: true },
    },
    {
      text: 'a/strict b',
      expected: { cleanText: 'a/strict b', commands: [], strict: false },
    },
    {
      text: '/Strict ciao',
      expected: { cleanText: '/Strict ciao', commands: ['/Strict'], strict: false },
    },
    {
      text: '/verifica\n\tla  clausola #tabella @Contratti',
      expected: { cleanText: 'la clausola', verify: true, table: true, sources: ['@Contratti'] },
    },
    {
      text: '@Contratti_x dimmi',
      expected: { cleanText: '@Contratti_x dimmi', sources: ['@Contratti_x'] },
    },
    {
      text: '/source /confronta',
      expected: { cleanText: '', requestSources: true, compare: true },
    },
  ])('$text', ({ text, expected }) => {
    const directives = parseDirectives(text, state);
    expect(directives.rawText).toBe(text);
    expect(directives).toMatchObject(expected);
  });

  test('the header toggles raise strict and provenance without adding tokens', () => {
    const directives = parseDirectives('ciao', pageState({ strictMode: true, sourceMode: true }));
    expect(directives).toMatchObject({ cleanText: 'ciao', commands: [], strict: true, requestSources: true });
  });

  test('a token the registry does not know stays in the text once a source with that token is gone', () => {
    expect(parseDirectives('@Contratti penale', pageState()).cleanText).toBe('@Contratti penale');
    expect(parseDirectives('@Contratti penale', state).cleanText).toBe('penale');
  });
});

describe('sourceTokenFor and newSourceToken', () => {
  test.each([
    ['Contratti più recenti 2024', '@Contratti_piu_recenti_2024'],
    ['***', '@Fonte'],
    ['', '@Fonte'],
    ['__Nota__', '@Nota'],
    ['Città/Été  Ünì', '@Citta_Ete_Uni'],
    ['📁 Archivio', '@Archivio'],
    ['Archivio Locale', ARCHIVE_ID],
  ])('%j gives %s', (name, token) => {
    expect(sourceTokenFor(name)).toBe(token);
  });

  test('a taken token gets "_" and three base-36 characters once', () => {
    const sources = [folderSource()];
    const draws = [0, 35 / 36, 10 / 36];
    expect(newSourceToken('Contratti', sources, () => draws.shift())).toBe('@Contratti_0za');
    expect(newSourceToken('Policy', sources)).toBe('@Policy');
  });
});

describe('source entries', () => {
  test.each([
    [{ status: 'ready', active: true }, 'Contratti · 3 file · Pronto', true],
    [{ status: 'indexing', active: true }, 'Contratti · 3 file · In corso', false],
    [{ status: 'error', active: true }, 'Contratti · 3 file · Errore', false],
    [{ status: 'empty', active: true, files: 0 }, 'Contratti · 0 file · Vuoto', false],
    [{ status: 'strano', active: true }, 'Contratti · 3 file · strano', false],
    [{ status: 'ready', active: false }, 'Contratti · disattivata', false],
  ])('%j', (overrides, desc, available) => {
    const [archive, entry] = sourceEntries(pageState({ orlume: [folderSource(overrides)] }));
    expect(entry).toMatchObject({
      id: '@Contratti', type: 'src', category: 'sources', desc, available,
      orlumeId: 'k-1700000000000-aaaaaa', defaultFavorite: false,
    });
    expect(archive.available).toBe(available);
  });

  test.each([
    ['llama', [], false, "Archivio disponibile dopo l'indicizzazione di almeno una fonte"],
    ['mock', [], true, "Ricerca nell'insieme delle fonti Orlume pronte"],
    ['llama', [folderSource()], true, "Ricerca nell'insieme delle fonti Orlume pronte"],
  ])('archive in mode %s with %#', (mode, orlume, available, desc) => {
    const [archive] = sourceEntries(pageState({ mode, orlume }));
    expect(archive).toMatchObject({ id: ARCHIVE_ID, special: true, available, desc, defaultFavorite: true });
  });

  test('registry order, exact lookup and categories', () => {
    expect(registryEntries(state).map((entry) => entry.id)).toEqual([
      '/strict', '/source', '/confronta', '/verifica', ARCHIVE_ID, '@Contratti', '#tabella', '#json',
    ]);
    expect(registryEntries(state).filter((entry) => entry.defaultFavorite).map((entry) => entry.id))
      .toEqual(['/confronta', ARCHIVE_ID, '#tabella']);
    expect(findRegistryEntry('/Strict', state)).toBeNull();
    expect(findRegistryEntry('#json', state)).toMatchObject({ type: 'tag', category: 'tags' });
    expect(entriesOfCategory('commands', state)).toHaveLength(4);
    expect(entriesOfCategory('sources', state)).toHaveLength(2);
    expect(entriesOfCategory('altro', state)).toEqual([]);
  });

  test('a folder whose token is the archive token is shadowed by the archive entry', () => {
    const shadow = pageState({ orlume: [folderSource({ sourceToken: ARCHIVE_ID, status: 'indexing' })] });
    expect(findRegistryEntry(ARCHIVE_ID, shadow)).toMatchObject({ special: true });
  });

  test('entries handed out are copies: changing one leaves the registry intact', () => {
    entriesOfCategory('commands', state)[0].desc = 'rotto';
    expect(findRegistryEntry('/strict', state).desc).toBe("Vincola l'interpretazione alle fonti disponibili");
  });
});

test.each([
  ['strictMode', false, true, 'Modalità Strict attiva'],
  ['strictMode', true, false, 'Modalità Strict disattivata'],
  ['sourceMode', false, true, 'Provenienza richiesta'],
  ['sourceMode', true, false, 'Provenienza opzionale'],
])('toggle %s from %s', (key, from, value, toast) => {
  const toggled = pageState({ [key]: from });
  expect(toggleHeaderFlag(toggled, key)).toEqual({ value, toast });
  expect(toggled[key]).toBe(value);
});
