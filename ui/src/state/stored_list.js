// The stored text of the conversation list, rebuilt only where a
// conversation changed.
//
// A whole save writes `storedJson(list)`. JSON.stringify writes a list as
// "[", the text of each item joined by ",", and "]", and the escapes are made
// character by character, so that text is also "[" + the stored text of each
// conversation, joined by ",", + "]". Each conversation's stored text is kept
// beside the record, with a tape of the values it was made from: every key in
// its order, every list's length, every string, number and flag. At the next
// save a conversation whose values all read the same again gets its kept
// text, any other a new one. The walk costs one step per value, not per
// character: a text left alone is the very same string, and comparing it
// with itself is immediate. So a save costs the conversations that changed,
// the joining and the write, however long the history is.
//
// The page's records are plain data. Anything a tape cannot vouch for (an
// item or a value that is not a plain record or list, one with a toJSON of
// its own, a nesting deeper than any record of the page, a cycle) makes that
// save a whole save, exactly as before; nothing of it is kept.
//
// After start-up the stored text of every loaded conversation is made ahead
// (`prepare`), a few milliseconds at a time between the page's other tasks,
// so that the first save after a start costs no more than any other. A save
// that comes before that work is done makes what is still missing itself.
import { nextTask, runInSlices } from './slices.js';
import { storedJson } from './stored_json.js';

const LIST = Symbol('list');
const RECORD = Symbol('record');
// Records of the page nest five levels deep (a snippet in a trace entry in a
// message in a conversation); anything far deeper is no record of the page.
const MAX_DEPTH = 32;

function isPlainRecord(value) {
  const prototype = Object.getPrototypeOf(value);
  return (prototype === Object.prototype || prototype === null) && !('toJSON' in value);
}

function isPlainList(value) {
  return Array.isArray(value) && !('toJSON' in value);
}

// Appends the values of `value` to the tape; false when a tape cannot vouch
// for what JSON.stringify would write of it.
function record(value, tape, depth) {
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'function') return false;
    tape.push(value);
    return true;
  }
  if (depth >= MAX_DEPTH) return false;
  if (Array.isArray(value)) {
    if (!isPlainList(value)) return false;
    tape.push(LIST, value.length);
    for (let i = 0; i < value.length; i += 1) {
      if (!record(value[i], tape, depth + 1)) return false;
    }
    return true;
  }
  if (!isPlainRecord(value)) return false;
  const keys = Object.keys(value);
  tape.push(RECORD, keys.length);
  for (const key of keys) {
    tape.push(key);
    if (!record(value[key], tape, depth + 1)) return false;
  }
  return true;
}

// The position after `value` on the tape from `at` on, or -1 when the value
// no longer reads as the tape recorded it. The tape was recorded within the
// depth bound, so the walk ends at the first difference, a cycle included.
function replay(value, tape, at) {
  if (value === null || typeof value !== 'object') return tape[at] === value ? at + 1 : -1;
  if (Array.isArray(value)) {
    if (tape[at] !== LIST || tape[at + 1] !== value.length || !isPlainList(value)) return -1;
    let next = at + 2;
    for (let i = 0; i < value.length && next >= 0; i += 1) next = replay(value[i], tape, next);
    return next;
  }
  if (tape[at] !== RECORD || !isPlainRecord(value)) return -1;
  const keys = Object.keys(value);
  if (tape[at + 1] !== keys.length) return -1;
  let next = at + 2;
  for (let i = 0; i < keys.length && next >= 0; i += 1) {
    if (tape[next] !== keys[i]) return -1;
    next = replay(value[keys[i]], tape, next + 1);
  }
  return next;
}

/**
 * The writer of the conversation list's stored text. `yieldTask` and `clock`
 * are the page's by default; tests replace them.
 */
export function createStoredListWriter({ yieldTask = nextTask, clock = () => performance.now() } = {}) {
  // Conversation record → { tape, text } of its last stored text.
  const kept = new WeakMap();

  // The kept text of a conversation whose values read as when it was made;
  // otherwise a new one, kept. Null for an item no tape can vouch for.
  function conversationText(conversation) {
    if (conversation === null || typeof conversation !== 'object' || !isPlainRecord(conversation)) return null;
    const entry = kept.get(conversation);
    if (entry && replay(conversation, entry.tape, 0) === entry.tape.length) return entry.text;
    const tape = [];
    if (!record(conversation, tape, 0)) {
      kept.delete(conversation);
      return null;
    }
    const text = storedJson(conversation);
    kept.set(conversation, { tape, text });
    return text;
  }

  /** Exactly `storedJson(list)`; fails as it fails. */
  function textOf(list) {
    if (!isPlainList(list)) return storedJson(list);
    const parts = new Array(list.length);
    for (let i = 0; i < list.length; i += 1) {
      const part = conversationText(list[i]);
      if (part === null) return storedJson(list);
      parts[i] = part;
    }
    if (parts.length === 0) return '[]';
    // The brackets go onto the first and last parts, so the joining makes the
    // whole text in one piece: a text concatenated after it would be copied
    // once more when the storage writes it.
    parts[0] = `[${parts[0]}`;
    parts[parts.length - 1] = `${parts[parts.length - 1]}]`;
    return parts.join(',');
  }

  /**
   * Makes the stored text of each conversation of the list ahead of the next
   * save, a few milliseconds at a time; answers once all are made. A
   * conversation that cannot be written (a save would fail on it) is left
   * for the save to report.
   */
  function prepare(list) {
    const conversations = Array.isArray(list) ? [...list] : [];
    let next = 0;
    return runInSlices((deadline) => {
      while (next < conversations.length) {
        if (clock() >= deadline) return false;
        try {
          conversationText(conversations[next]);
        } catch {
          // The save that meets it reports it.
        }
        next += 1;
      }
      return true;
    }, { yieldTask, clock });
  }

  return { textOf, prepare };
}
