// Converting one section of an answer from Markdown to HTML, as the
// conversion worker does it and as the page's tests do it in-process. A job
// is { source, links, define }: the section's text, the link definitions
// known from the other sections, and whether to report the definitions the
// section makes itself. Its result is { html, found }: the HTML the
// converter makes of the section (null when the converter fails on it) and
// the definitions found (null unless asked for). Nothing here touches the
// DOM; the HTML is sanitised by the page.

// The link definitions a section makes, as the converter records them in
// its pass over the blocks (the inline pass adds none).
export function definitionsOf(source, marked) {
  const lexer = new marked.Lexer(marked.defaults);
  lexer.blockTokens(source);
  return lexer.tokens.links;
}

function sectionHtml(source, links, marked) {
  const lexer = new marked.Lexer(marked.defaults);
  Object.assign(lexer.tokens.links, links);
  return marked.parser(lexer.lex(source));
}

// A copy with only the object's own entries: what a message can carry.
const plain = (links) => Object.assign({}, links);

/** Runs one job with the configured converter `marked`. */
export function convertSection(job, marked) {
  let found = null;
  if (job.define) {
    try {
      found = plain(definitionsOf(job.source, marked));
    } catch {
      found = {};
    }
  }
  let html;
  try {
    html = sectionHtml(job.source, job.links ?? {}, marked);
  } catch {
    // The converter failed on this text (its stack ran out on deep nesting).
    html = null;
  }
  return { html, found };
}
