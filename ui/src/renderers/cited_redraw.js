// The conversation on screen at start-up is drawn before the folder sources
// are indexed again, so its citations and passages find no document yet and
// show without their links. Once the start-up index has ended it is drawn
// again, keeping the reader's place and the passages they opened.
import { appState } from '../state/app_state.js';
import { controls } from '../controls.js';
import { documentStore } from '../documents.js';
import { isRequestRunning } from '../request_state.js';
import { activeConversation, citationsOf, renderConversation } from './conversation_view.js';

function referencedDocIds(message) {
  const ids = citationsOf(message).map((citation) => citation?.docId);
  for (const entry of Array.isArray(message.trace) ? message.trace : []) ids.push(entry?.snippet?.docId);
  return ids.filter((id) => typeof id === 'string' && id !== '');
}

/** True when the active conversation cites a document that the store now holds. */
export function citesHeldDocument(state = appState) {
  const conversation = activeConversation(state);
  if (!conversation) return false;
  return conversation.messages.some((message) => referencedDocIds(message).some((id) => documentStore.has(id)));
}

/** Draws the active conversation again when its links may have changed; a running request redraws it itself at its end. */
export function redrawCitedConversation() {
  if (isRequestRunning() || !citesHeldDocument()) return;
  const scroller = controls.chatScroll;
  const top = scroller?.scrollTop ?? 0;
  const atEnd = !scroller || scroller.scrollHeight - scroller.clientHeight - top < 2;
  const opened = Array.from(controls.conversation.querySelectorAll('details.trace-snippet'), (details) => details.open);
  // The reader at the end stays there; one who scrolled up keeps their
  // place. The answers keep their drawn text, so the column is as tall as
  // before; a scroll the rebuild caused (a layout while the column was
  // empty) is undone in the same task, and not with the column's smooth
  // scrolling, whose animation a later scroll may not stop.
  renderConversation({ keepPlace: !atEnd });
  controls.conversation.querySelectorAll('details.trace-snippet').forEach((details, index) => {
    if (opened[index]) details.open = true;
  });
  if (!atEnd && scroller.scrollTop !== top) {
    if (typeof scroller.scrollTo === 'function') scroller.scrollTo({ top, behavior: 'instant' });
    else scroller.scrollTop = top;
  }
}
