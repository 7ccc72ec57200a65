import { describe, expect, test, vi } from 'vitest';
import { buildChatContext } from '../../src/core/context_builder.js';
import { folderSource, pageState } from './fixtures.js';

const BASE = "Sei un assistente AI professionale e utile integrato nell'interfaccia Vantor.";
const STRICT = "MODALITÀ STRICT: rispondi esclusivamente sulla base delle evidenze documentali autorizzate e disponibili nel contesto. Non colmare eventuali lacune con conoscenza esterna. Se l'informazione richiesta non è supportata dalle evidenze disponibili, dichiara chiaramente che l'informazione non è presente.";
const SOURCES = " Quando utilizzi una fonte documentale, mantieni esplicita la provenienza dell'informazione.";
const COMPARE = ' La richiesta richiede un confronto analitico tra le evidenze disponibili.';
const VERIFY = ' La richiesta richiede una verifica: distingui ciò che è supportato, ciò che non è supportato e ciò che non è determinabile dalle evidenze.';
const TABLE = ' FORMATTAZIONE: restituisci i dati principali in una tabella Markdown.';
const JSON_TEXT = ' FORMATTAZIONE: restituisci un oggetto JSON valido quando la natura della risposta lo consente.';

const state = pageState({ orlume: [folderSource()] });
const empty = { messages: [] };

function systemText(text, current = state) {
  return buildChatContext(empty, text, current).payload[0].content;
}

describe('system text', () => {
  test.each([
    ['una domanda', BASE],
    ['/strict #tabella dati', STRICT + TABLE],
    ['#json #tabella /verifica /confronta /source dati', BASE + SOURCES + COMPARE + VERIFY + TABLE + JSON_TEXT],
    ['@Contratti penale', `${BASE} Ambito richiesto: @Contratti.`],
    ['@Archivio_Locale @Archivio_Locale penale', `${BASE} Ambito richiesto: @Archivio_Locale, @Archivio_Locale.`],
    ['@Sconosciuta penale', BASE],
  ])('%j', (text, expected) => {
    expect(systemText(text)).toBe(expected);
  });

  test('the strict toggle replaces the base text without a token', () => {
    expect(systemText('ciao', pageState({ strictMode: true }))).toBe(STRICT);
  });
});

describe('sources and meta', () => {
  test('known, repeated and unknown "@" tokens', () => {
    const context = buildChatContext(empty, '@Archivio_Locale @Nessuna @Contratti @Archivio_Locale penale', state);
    expect(context.requestedSources.map((entry) => entry.id)).toEqual(['@Archivio_Locale', '@Contratti', '@Archivio_Locale']);
    expect(context.requestedSources[1]).toMatchObject({ orlumeId: 'k-1700000000000-aaaaaa', available: true });
    expect(context.unknownSources).toEqual(['@Nessuna']);
    expect(context.contextMeta).toEqual({
      policy: 'standard', historyCount: 0,
      sourceIds: ['@Archivio_Locale', '@Nessuna', '@Contratti', '@Archivio_Locale'],
    });
    expect(context.payload.at(-1)).toEqual({ role: 'user', content: '@Nessuna penale' });
  });

  test('a message of tokens only sends an empty question', () => {
    const context = buildChatContext(empty, '/strict @Contratti', state);
    expect(context.payload).toEqual([{ role: 'system', content: `${STRICT} Ambito richiesto: @Contratti.` }, { role: 'user', content: '' }]);
    expect(context.contextMeta.policy).toBe('strict');
  });
});

describe('history window', () => {
  test('a new conversation sends the system message and the question alone', () => {
    const onContextPanel = vi.fn();
    const context = buildChatContext(empty, 'ciao', state, { onContextPanel });
    expect(context.payload).toHaveLength(2);
    expect(context.contextMeta.historyCount).toBe(0);
    expect(onContextPanel).toHaveBeenCalledWith(false, 0);
  });

  test('only the last four user and assistant messages with a text are sent', () => {
    const messages = Array.from({ length: 10 }, (_, i) => ({
      role: i % 2 ? 'assistant' : 'user', text: `m${i}`, runtimeText: `m${i}`,
    }));
    messages.push({ role: 'system', text: 'ignorato' }, { role: 'assistant', text: null });
    const onContextPanel = vi.fn();
    const context = buildChatContext({ messages }, '/strict ciao', state, { onContextPanel });
    expect(context.payload.slice(1, -1).map((message) => message.content)).toEqual(['m6', 'm7', 'm8', 'm9']);
    expect(context.contextMeta.historyCount).toBe(4);
    expect(onContextPanel).toHaveBeenCalledWith(true, 4);
  });

  test('earlier user messages go without tokens; failed answers count with their text', () => {
    const messages = [
      { role: 'user', text: '/confronta @Contratti penale', runtimeText: 'testo salvato' },
      { role: 'user', text: '/confronta @Contratti @Altro #json clausola' },
      { role: 'assistant', text: '', status: 'error' },
      { role: 'assistant', text: 'parziale', status: 'cancelled' },
    ];
    const context = buildChatContext({ messages }, 'ancora', state);
    expect(context.payload.slice(1, -1)).toEqual([
      { role: 'user', content: 'testo salvato' },
      { role: 'user', content: '@Altro clausola' },
      { role: 'assistant', content: '' },
      { role: 'assistant', content: 'parziale' },
    ]);
  });
});
