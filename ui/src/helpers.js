// Small pure helpers shared by every page module. No DOM, no storage.

/**
 * A record id: the prefix, "-", the time in milliseconds, "-" and up to six
 * base-36 digits of a random fraction. Ids are not tested for uniqueness;
 * importing conversations renews colliding ones.
 */
export function newId(prefix, now = Date.now(), random = Math.random) {
  return `${prefix}-${now}-${random().toString(36).slice(2, 8)}`;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

/** The text with the five HTML-significant characters written as entities. */
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}

/** True for a number value that is neither infinite nor NaN (numeric strings do not count). */
export function isFiniteNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

/** True for a plain object value: not null, not a list. */
export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The last non-empty component of a path, split on "\" and "/"; "" when there is none. */
export function lastPathComponent(path) {
  return String(path).split(/[\\/]/).filter((part) => part !== '').at(-1) ?? '';
}

/** True for a text holding something other than white space. */
export function isNonBlankText(value) {
  return typeof value === 'string' && value.trim() !== '';
}

/** The error's message when it has one, else the error itself as text (a native failure text). */
export function errorText(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) return error.message;
  return String(error);
}
