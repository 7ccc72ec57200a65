// The two rendering libraries (Markdown to HTML, and the HTML sanitiser) are
// fixed copies delivered with the page as their own chunks. They are loaded
// once at start-up; when either is missing answers show as escaped text, so a
// failed load is logged and the page goes on without them.

import { configureMarked } from './renderers/answer/marked_setup.js';

export { isAnchored, maySetextHeading } from './renderers/answer/marked_setup.js';

let libraries = null;

let loading = null;

function load() {
  return Promise.all([import('marked'), import('dompurify')])
    .then(([markedModule, purifyModule]) => {
      const { marked } = markedModule;
      const DOMPurify = purifyModule.default;
      if (!marked || typeof DOMPurify?.sanitize !== 'function') return null;
      configureMarked(marked);
      libraries = Object.freeze({ marked, DOMPurify });
      return libraries;
    })
    .catch((error) => {
      console.error('Librerie di rendering non disponibili:', error);
      return null;
    });
}

/** Loads both libraries once; answers { marked, DOMPurify } or null. */
export function loadRenderLibraries() {
  loading ??= load();
  return loading;
}

/** The loaded libraries, or null while they are missing. */
export function renderLibraries() {
  return libraries;
}
