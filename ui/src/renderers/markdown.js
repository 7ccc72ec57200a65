// The two ways text becomes HTML in the conversation: an answer rendered from
// Markdown and sanitised (the answer pipeline in answer/), and a user's
// message escaped with its directive tokens marked. Nothing else in the page
// writes HTML from a message.
import { escapeHtml } from '../helpers.js';

export {
  FORBIDDEN_ATTRIBUTES, FORBIDDEN_TAGS, SANITIZE_OPTIONS, plainAnswerHtml, wrapTables,
} from './answer/answer_html.js';
export {
  answerSettled, createStreamingAnswer, renderMarkdown, setAnswerConverter, showAnswer, warmAnswerConverter,
} from './answer/answer_renderer.js';

// A directive token at the start or after a white-space character, which is kept.
const MENTIONS = [
  [/(^|\s)(\/[A-Za-z0-9_]+)/g, 'mention cmd'],
  [/(^|\s)(@[A-Za-z0-9_]+)/g, 'mention src'],
  [/(^|\s)(#[A-Za-z0-9_]+)/g, 'mention tag'],
];

/** The HTML of a user's message: escaped, with "/", "@" and "#" tokens in marked spans. */
export function markMentions(text) {
  let html = escapeHtml(text);
  for (const [pattern, className] of MENTIONS) {
    html = html.replace(pattern, (_match, before, token) => `${before}<span class="${className}">${token}</span>`);
  }
  return html;
}
