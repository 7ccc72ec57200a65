// The page's short spoken status: a visually hidden polite region that says
// what an action came to, once, where the toast shows nothing (how many
// conversations a search found, how many suggestions the message field
// offers). The lists themselves are not live regions: a reader hears the
// number, then walks the list.
//
// While the user types, each key changes the number; it is said once typing
// pauses, so the reader does not talk over the typing with figures already
// out of date. One pending saying per topic: a new key restarts its wait,
// and a closed list cancels it.
import { controls } from './controls.js';

export const TYPING_PAUSE_MS = 500;

const pending = new Map();

/** Says `text` now. The same text said again is written again, so it is heard again. */
function sayStatus(text) {
  const region = controls.actionStatus;
  if (!region) return;
  region.textContent = String(text ?? '');
}

/**
 * Says the text that `makeText` gives once `topic` has had no new saying for
 * a typing pause; an empty text says nothing.
 */
export function sayWhenTypingPauses(topic, makeText) {
  cancelSaying(topic);
  pending.set(topic, setTimeout(() => {
    pending.delete(topic);
    const text = makeText();
    if (text) sayStatus(text);
  }, TYPING_PAUSE_MS));
}

/** Drops what `topic` was about to say. */
export function cancelSaying(topic) {
  clearTimeout(pending.get(topic));
  pending.delete(topic);
}

/** "1 suggerimento", "4 suggerimenti": a count with its singular or plural noun. */
export function countText(count, singular, plural) {
  return `${count} ${count === 1 ? singular : plural}`;
}
