// An end of the page's process mid-answer: the answer is handed to the
// window as it streams, about once a second, and the page loaded next takes
// it back into its conversation, marked as cut short, and says what happened.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  ANSWER_KEPT,
  PAGE_END_NOTE,
  PAGE_RELOADED,
  appendKeptAnswer,
  createAnswerKeeper,
} from '../../src/page_end.js';
import { deltaEvent } from '../model/fake_transport.js';
import { $, readyServer, startPage, storedConversations, typeInComposer } from './page.js';

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.doUnmock('../../src/bridge.js');
  vi.restoreAllMocks();
});

// A clock and timers the test moves by hand.
function manualTime() {
  let now = 0;
  let timers = [];
  return {
    clock: () => now,
    setTimer: (fn, wait) => {
      const timer = { fn, at: now + wait };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => {
      timers = timers.filter((t) => t !== timer);
    },
    advanceTo(time) {
      for (;;) {
        const due = timers.filter((t) => t.at <= time).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        now = due.at;
        due.fn();
      }
      now = time;
    },
  };
}

const CONVERSATION = Object.freeze({ id: 'chat-1', messages: [{ role: 'user', text: 'Domanda', timestamp: 500 }] });

describe('the answer handed to the window while it streams', () => {
  // Pieces of text arrive at the given times (ms after the answer began);
  // the window must hold, at each moment, the text as it was at most about
  // a second earlier, handed over no more than once a second.
  test.each([
    {
      name: 'a steady stream is handed over at its start and then once a second',
      pieces: [100, 300, 700, 1200, 1500, 1900, 2300, 2600],
      until: 2700,
      kept: [[0, 0], [1000, 3], [2000, 6]],
    },
    {
      name: 'a stream that stalls still has its last piece handed over a second after the last hand-over',
      pieces: [100, 200],
      until: 5000,
      kept: [[0, 0], [1000, 2]],
    },
    {
      name: 'a piece after a long pause is handed over at once',
      pieces: [100, 4000, 4100],
      until: 4500,
      kept: [[0, 0], [1000, 1], [4000, 2]],
    },
    {
      name: 'a fast stream costs one hand-over a second, not one a piece',
      pieces: Array.from({ length: 3000 }, (_, i) => i),
      until: 2999,
      kept: [[0, 0], [1000, 1000], [2000, 2000]],
    },
  ])('$name', ({ pieces, until, kept }) => {
    const time = manualTime();
    const handed = [];
    const keep = vi.fn(async (record) => {
      handed.push([time.clock(), record.message.text.length, structuredClone(record)]);
    });
    const keeper = createAnswerKeeper({ keep, drop: async () => {}, ...time });
    const answer = { role: 'assistant', text: '', status: 'streaming', trace: [] };
    keeper.begin(CONVERSATION, answer);
    for (const at of pieces) {
      time.advanceTo(at);
      answer.text += 'x';
      keeper.changed();
    }
    time.advanceTo(until);
    expect(handed.map(([at, length]) => [at, length])).toEqual(kept);
    expect(handed[0][2]).toEqual({
      conversationId: 'chat-1',
      messageCount: 1,
      questionAt: 500,
      message: { role: 'assistant', text: '', status: 'streaming', trace: [] },
    });
  });

  test('the end lets the answer go once, and nothing is handed over after it', () => {
    const time = manualTime();
    const keep = vi.fn(async () => {});
    const drop = vi.fn(async () => {});
    const keeper = createAnswerKeeper({ keep, drop, ...time });
    const answer = { role: 'assistant', text: '' };
    keeper.begin(CONVERSATION, answer);
    time.advanceTo(100);
    answer.text = 'a';
    keeper.changed();
    keeper.end();
    keeper.end();
    keeper.changed();
    time.advanceTo(5000);
    expect(keep).toHaveBeenCalledTimes(1);
    expect(drop).toHaveBeenCalledTimes(1);
  });

  test('a request hands its answer over from its start and lets it go only once the ending has stored it', async () => {
    const page = await startPage(readyServer([deltaEvent('Prima'), deltaEvent(' parte.'), 'data: [DONE]\n\n']));
    const handed = [];
    const droppedWhenStored = [];
    const keeper = createAnswerKeeper({
      keep: async (record) => handed.push(structuredClone(record)),
      drop: async () => droppedWhenStored.push(storedConversations()[0].messages.map((m) => m.status ?? m.role)),
    });
    const lifecycle = page.send.createSendLifecycle({ keeper });
    typeInComposer('Racconta');
    await lifecycle.sendMessage();
    const [conversation] = page.appState.conversations;
    expect(handed[0]).toEqual({
      conversationId: conversation.id,
      messageCount: 1,
      questionAt: conversation.messages[0].timestamp,
      message: expect.objectContaining({ role: 'assistant', text: '', status: 'streaming' }),
    });
    expect(droppedWhenStored).toEqual([['user', 'complete']]);
  });
});

// A stored conversation that ends with its question, and the record the
// window held for its answer.
function askedConversation() {
  return {
    id: 'chat-penale',
    title: 'Penale',
    preview: 'Quanto vale la penale?',
    updatedAt: 1_700_000_000_000,
    messages: [{ role: 'user', text: 'Quanto vale la penale?', runtimeText: 'Quanto vale la penale?', timestamp: 1_700_000_000_000 }],
  };
}

function heldAnswer(text, place = {}) {
  return JSON.stringify({
    conversationId: 'chat-penale',
    messageCount: 1,
    questionAt: 1_700_000_000_000,
    message: {
      role: 'assistant',
      text,
      trace: [{ label: '[ROUTING]', value: 'llama-server' }],
      citation: null,
      citations: [],
      contextMeta: { policy: 'standard', historyCount: 0, sourceIds: [] },
      timestamp: 1_700_000_000_100,
      status: 'streaming',
    },
    ...place,
  });
}

describe('the answer taken back after the end', () => {
  test('joins its conversation cut short, with the note of the end, in the preview too', () => {
    const conversations = [askedConversation()];
    const added = appendKeptAnswer(conversations, heldAnswer('La penale è di 1.250 €'), () => 1_800_000_000_000);
    expect(added).toBe(conversations[0]);
    expect(conversations[0].messages[1]).toEqual({
      role: 'assistant',
      text: 'La penale è di 1.250 €',
      timestamp: 1_800_000_000_000,
      status: 'cancelled',
      trace: [{ label: '[ROUTING]', value: 'llama-server' }, { label: '[CHIUSURA]', value: PAGE_END_NOTE }],
      citations: [],
      citation: null,
      contextMeta: { policy: 'standard', historyCount: 0, sourceIds: [] },
    });
    expect(conversations[0]).toMatchObject({ preview: 'La penale è di 1.250 €', updatedAt: 1_800_000_000_000 });
  });

  test.each([
    ['the ending already stored the answer', (c) => c.messages.push({ role: 'assistant', text: 'x', status: 'complete' }), {}],
    ['the conversation was deleted', (c) => { c.id = 'chat-altra'; }, {}],
    ['the conversation ends with another question', (c) => { c.messages[0].timestamp += 1; }, {}],
    ['the record names no place', () => {}, { conversationId: undefined }],
    ['the record holds no answer', () => {}, { message: { role: 'user', text: 'x' } }],
  ])('is not added when %s', (_name, change, place) => {
    const conversation = askedConversation();
    change(conversation);
    const before = structuredClone(conversation);
    expect(appendKeptAnswer([conversation], heldAnswer('testo', place))).toBeNull();
    expect(conversation).toEqual(before);
  });

  test('a record that is not JSON adds nothing', () => {
    const conversation = askedConversation();
    expect(appendKeptAnswer([conversation], '{"conversationId": "chat-penale", "mess')).toBeNull();
    expect(conversation.messages).toHaveLength(1);
  });
});

// Starts the page as the window loads it after an end of the last page's
// process: the window answers `left` when asked what was left.
async function startAfterEnd(left, stored = [askedConversation()]) {
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify(stored));
  const drop = vi.fn(async () => storedConversations());
  vi.doMock('../../src/bridge.js', async (importOriginal) => ({
    ...(await importOriginal()),
    takePageEnd: async () => left,
    dropShownAnswer: drop,
  }));
  const page = await startPage();
  return { page, drop };
}

describe('the page loaded after an end', () => {
  test('shows and stores the answer as far as it came, and says what happened', async () => {
    const { drop } = await startAfterEnd({ reason: 'crashed', answer: heldAnswer('La penale è di 1.250 €') });
    const [stored] = storedConversations();
    expect(stored.messages.map((m) => [m.role, m.text, m.status])).toEqual([
      ['user', 'Quanto vale la penale?', undefined],
      ['assistant', 'La penale è di 1.250 €', 'cancelled'],
    ]);
    expect(stored.messages[1].trace.at(-1)).toEqual({ label: '[CHIUSURA]', value: PAGE_END_NOTE });
    // Let go only once stored.
    expect(drop).toHaveBeenCalledTimes(1);
    expect(await drop.mock.results[0].value).toEqual([stored]);
    const answer = $('conversation').querySelector('.bubble:not(.user)');
    expect(answer.querySelector('.text-content').textContent.trim()).toBe('La penale è di 1.250 €');
    expect(answer.textContent).toContain(PAGE_END_NOTE);
    expect(answer.textContent).not.toContain('Generazione interrotta dall’utente.');
    expect($('toast').textContent).toBe(`${PAGE_RELOADED.crashed} ${ANSWER_KEPT}`);
  });

  test('keeps an answer cut before its first word as cut short, and says only that the page came back', async () => {
    await startAfterEnd({ reason: 'crashed', answer: heldAnswer('') });
    const [stored] = storedConversations();
    expect(stored.messages.map((m) => [m.role, m.text, m.status])).toEqual([
      ['user', 'Quanto vale la penale?', undefined],
      ['assistant', '', 'cancelled'],
    ]);
    expect(stored.preview).toBe('Generazione interrotta');
    expect($('toast').textContent).toBe(PAGE_RELOADED.crashed);
  });

  test.each([
    ['an end with no answer under way', { reason: 'memory', answer: null }, PAGE_RELOADED.memory],
    ['an end after the answer was stored', {
      reason: 'crashed',
      answer: heldAnswer('vecchio', { messageCount: 2 }),
    }, PAGE_RELOADED.crashed],
    ['a page loaded without an end', { reason: null, answer: heldAnswer('testo') }, ''],
    ['a window that does not say', null, ''],
  ])('%s leaves the stored history as it was', async (_name, left, toast) => {
    const { drop } = await startAfterEnd(left);
    expect(storedConversations()).toEqual([askedConversation()]);
    expect($('conversation').querySelectorAll('.bubble:not(.user)')).toHaveLength(0);
    expect($('toast').textContent).toBe(toast);
    expect(drop).toHaveBeenCalledTimes(typeof left?.answer === 'string' ? 1 : 0);
  });
});
