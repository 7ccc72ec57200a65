// The two rendering libraries (Markdown to HTML, and the HTML sanitiser) are
// fixed copies delivered with the page as their own chunks. They are loaded
// once at start-up; when either is missing answers show as escaped text, so a
// failed load is logged and the page goes on without them.

let libraries = null;

// The converter tries a setext heading (a text underlined by a line of "="
// or "-") at the start of every block with one expression that the web
// view's engine runs very slowly, about 40 µs per character of the block:
// most of the time spent on any answer. Such a heading lies within the text
// up to the first blank line, so when that text holds no underline the
// expression cannot match and is not run; otherwise the converter's own
// rule decides, so what is converted never changes.
const BLANK_LINE = /\n[ \t]*\n/;
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;

/** Whether a setext heading may start the text: false when it surely does not. */
export function maySetextHeading(src) {
  const blank = src.search(BLANK_LINE);
  return SETEXT_UNDERLINE.test(blank === -1 ? src : src.slice(0, blank + 1));
}

// The converter's extension protocol: `false` hands the text to its own
// rule, any other answer stands (undefined: no setext heading here).
const setextTokenizer = Object.freeze({
  lheading(src) {
    return maySetextHeading(src) ? false : undefined;
  },
});
let loading = null;

function load() {
  return Promise.all([import('marked'), import('dompurify')])
    .then(([markedModule, purifyModule]) => {
      const { marked } = markedModule;
      const DOMPurify = purifyModule.default;
      if (!marked || typeof DOMPurify?.sanitize !== 'function') return null;
      marked.setOptions({ gfm: true, breaks: true });
      marked.use({ tokenizer: setextTokenizer });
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
