// How the page configures the Markdown converter: GitHub flavour with line
// breaks kept, and two changes that keep its result and make it cheaper in
// the web view's engine. The page's window and the conversion worker both
// configure their copy of the converter here, so they convert alike. Nothing
// here touches the DOM.

// The converter tries its rules one after another at the start of the text
// it has left, each an expression anchored at that start. The web view's
// regular-expression engine runs some anchored expressions (those with a
// counted group, such as the one for a thematic break) by trying every
// position of the text, so each rule that fails costs time in proportion to
// the rest of the answer: converting grew with the square of its length,
// seconds for an answer of a few hundred paragraphs. Tried with the sticky
// flag from position 0 only, such an expression matches exactly what it
// matched before, at a cost that no longer depends on what follows.
class AnchoredRegExp extends RegExp {
  exec(text) {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

// The top-level alternatives of an expression's source.
function alternatives(source) {
  const parts = [];
  let depth = 0;
  let inClass = false;
  let start = 0;
  for (let at = 0; at < source.length; at += 1) {
    const char = source[at];
    if (char === '\\') {
      at += 1;
    } else if (inClass) {
      if (char === ']') inClass = false;
    } else if (char === '[') {
      inClass = true;
    } else if (char === '(') {
      depth += 1;
    } else if (char === ')') {
      depth -= 1;
    } else if (char === '|' && depth === 0) {
      parts.push(source.slice(start, at));
      start = at + 1;
    }
  }
  parts.push(source.slice(start));
  return parts;
}

/** True for an expression that can only match at the start of its input. */
export function isAnchored(expression) {
  if (expression.global || expression.multiline || expression.sticky) return false;
  return alternatives(expression.source).every((part) => part.startsWith('^'));
}

/** Makes every anchored rule of the converter's lexer sticky, in place. */
function anchorRules(Lexer) {
  const { block, inline } = Lexer.rules;
  for (const rules of [...Object.values(block), ...Object.values(inline)]) {
    for (const [name, rule] of Object.entries(rules)) {
      if (!(rule instanceof RegExp) || rule instanceof AnchoredRegExp || !isAnchored(rule)) continue;
      rules[name] = new AnchoredRegExp(rule.source, `${rule.flags}y`);
    }
  }
}
// The converter tries a setext heading (a text underlined by a line of "="
// or "-") at the start of every block with one expression that the web
// view's engine runs very slowly, about 2 µs per character of the block even
// tried from the start only: most of the time spent on any answer. Such a
// heading lies within the text up to the first blank line, so when that
// text holds no underline the expression cannot match and is not run;
// otherwise the converter's own rule decides, so what is converted never
// changes.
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

/** Configures `marked` as the page converts answers, in place. */
export function configureMarked(marked) {
  anchorRules(marked.Lexer);
  marked.setOptions({ gfm: true, breaks: true });
  marked.use({ tokenizer: setextTokenizer });
  return marked;
}
