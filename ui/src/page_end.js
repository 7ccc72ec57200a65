// The end of the page's process (a crash, the system's memory killer, a
// signal) costs the user no more than about a second of a streaming answer.
//
// While an answer streams, the page hands it to the window as it is now,
// at its start and then at most once every KEEP_INTERVAL_MS
// (`createAnswerKeeper`); the window holds it in memory, and the page lets it
// go once the ending has stored the answer. Nothing is written to storage
// meanwhile: a stored history of hundreds of conversations is written whole
// at every save, which an answer streaming for minutes cannot pay once a
// second. When the process ends, the window loads the page again; the new
// page takes back what the last one left (`takeBackAfterPageEnd`) before it
// draws anything: the answer joins its conversation as an answer the end
// cut short, marked as a close marks it, and the user is told what happened.
import { dropShownAnswer, keepShownAnswer, takePageEnd } from './bridge.js';
import { EMPTY_PREVIEWS, previewText } from './core/conversation_text.js';
import { CLOSED_LABEL } from './renderers/conversation_view.js';
import { normalizeMessage } from './state/normalize.js';

export const KEEP_INTERVAL_MS = 1000;

// The trace note of an answer cut short by the end of the page's process.
export const PAGE_END_NOTE = 'Generazione interrotta dalla chiusura imprevista della pagina.';
const RELOADED = 'La pagina si è chiusa in modo imprevisto ed è stata ricaricata.';
// What the reloaded page says, by the reason the window gave for the end.
export const PAGE_RELOADED = Object.freeze({
  crashed: RELOADED,
  memory: 'La pagina ha esaurito la memoria ed è stata ricaricata.',
  ended: RELOADED,
});
export const ANSWER_KEPT = 'La risposta in corso è conservata fin dove era arrivata.';

function logFailure(error) {
  console.error('Errore conservazione risposta in corso:', error);
}

/**
 * Hands the answer being streamed to the window: `begin` with its
 * conversation (the question just added) and the answer record, `changed`
 * after each piece of text, `end` once the ending has stored it. A change
 * is handed over at once when the last hand-over is KEEP_INTERVAL_MS old,
 * else when it is; each hand-over carries the whole answer as it is then.
 */
export function createAnswerKeeper({
  keep = keepShownAnswer,
  drop = dropShownAnswer,
  clock = () => performance.now(),
  setTimer = setTimeout,
  clearTimer = clearTimeout,
  intervalMs = KEEP_INTERVAL_MS,
} = {}) {
  let current = null;
  let timer = null;
  let keptAt = -Infinity;

  function keepNow() {
    timer = null;
    if (!current) return;
    keptAt = clock();
    const start = performance.now();
    // The record is made into text by the call itself, within this task.
    keep({ ...current.place, message: current.answer }).catch(logFailure);
    // The benchmarks read what handing the answer over costs the streaming page.
    try {
      performance.measure('vantor-answer-kept', { start, end: performance.now() });
    } catch {
      // A page without user timing works all the same.
    }
  }

  return {
    begin(conversation, answer) {
      const question = conversation.messages.at(-1);
      current = {
        place: {
          conversationId: conversation.id,
          messageCount: conversation.messages.length,
          questionAt: question?.timestamp ?? null,
        },
        answer,
      };
      keepNow();
    },

    changed() {
      if (!current || timer !== null) return;
      const wait = keptAt + intervalMs - clock();
      if (wait <= 0) {
        keepNow();
        return;
      }
      timer = setTimer(keepNow, wait);
    },

    end() {
      if (timer !== null) clearTimer(timer);
      timer = null;
      if (!current) return;
      current = null;
      drop().catch(logFailure);
    },
  };
}

function parsedRecord(text) {
  try {
    const record = JSON.parse(text);
    return record !== null && typeof record === 'object' ? record : null;
  } catch {
    return null;
  }
}

/**
 * Appends the answer handed over to its conversation, when the conversation
 * still ends with the question it answers (stored as it was when the answer
 * began), so an answer the ending already stored is never added twice.
 * Answers the conversation, or null when nothing was added.
 */
export function appendKeptAnswer(conversations, text, now = Date.now) {
  const record = parsedRecord(text);
  if (!record) return null;
  const conversation = conversations.find((item) => item.id === record.conversationId);
  if (!conversation || conversation.messages.length !== record.messageCount) return null;
  const question = conversation.messages.at(-1);
  if (question?.role !== 'user' || question.timestamp !== record.questionAt) return null;
  const answer = normalizeMessage(record.message);
  if (answer?.role !== 'assistant') return null;
  answer.status = 'cancelled';
  answer.trace = [...answer.trace, { label: CLOSED_LABEL, value: PAGE_END_NOTE }];
  answer.timestamp = now();
  conversation.messages.push(answer);
  conversation.updatedAt = now();
  conversation.preview = previewText(answer.text) || EMPTY_PREVIEWS.cancelled;
  return conversation;
}

/**
 * Start-up: takes what the last page left when its process ended, adds its
 * answer to `conversations` and stores them with `save`. Answers the toast
 * to show once the page is ready (it says the answer was kept when any of
 * its text was), or null when the page did not follow an end. Never fails:
 * a window that does not answer leaves the page as it is.
 */
export async function takeBackAfterPageEnd(conversations, { take = takePageEnd, drop = dropShownAnswer, save, now = Date.now } = {}) {
  let left;
  try {
    left = await take();
  } catch (error) {
    console.error('Errore ripresa dopo la chiusura della pagina:', error);
    return null;
  }
  const reason = typeof left?.reason === 'string' ? left.reason : null;
  if (reason === null) {
    // Only an end leaves an answer to take back; one held by a page that
    // went another way (its own reload) is already stored by its closing.
    if (typeof left?.answer === 'string') drop().catch(logFailure);
    return null;
  }
  let keptText = false;
  if (typeof left.answer === 'string') {
    const conversation = appendKeptAnswer(conversations, left.answer, now);
    keptText = conversation !== null && conversation.messages.at(-1).text !== '';
    // Held until stored: an end before the save loses nothing.
    if (conversation === null || (await save(conversations))) drop().catch(logFailure);
  }
  const said = PAGE_RELOADED[reason] ?? RELOADED;
  return keptText ? `${said} ${ANSWER_KEPT}` : said;
}
