// An answer is rendered section by section, reopened or streamed in pieces,
// and must show what the whole text converted at once and sanitised shows.
// The inputs are the CommonMark examples, alone and placed where a section
// scanner can lose its way (inside a list item or a quote, before a fence
// that holds a blank line), and answers whose blocks were once cut in two.
// Two differences are declared: an inline HTML element left open ends with
// its section, and a section over the conversion bound is shown as escaped
// text. No example here comes near the bound.
import commonmarkExamples from 'commonmark-spec';
import { beforeAll, describe, expect, test } from 'vitest';

let libraries;
let markdown;

beforeAll(async () => {
  const { loadRenderLibraries } = await import('../../src/render_libs.js');
  libraries = await loadRenderLibraries();
  markdown = await import('../../src/renderers/markdown.js');
});

// The whole text converted at once with the page's converter settings and
// sanitised as the page sanitises an answer.
function whole(text) {
  const { DOMPurify, marked } = libraries;
  const fragment = DOMPurify.sanitize(marked.parse(text), { ...markdown.SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true });
  const holder = document.createElement('div');
  holder.append(markdown.wrapTables(fragment));
  return holder.innerHTML;
}

// The answer as a reopened conversation shows it.
async function rendered(text) {
  const element = document.createElement('div');
  markdown.showAnswer(element, text);
  return element.innerHTML;
}

// The answer as the live row shows it once streamed in `pieces` and ended.
async function streamed(text, pieces) {
  const element = document.createElement('div');
  const answer = markdown.createStreamingAnswer(element);
  let sofar = '';
  for (const piece of pieces) {
    sofar += piece;
    answer.update(sofar);
  }
  while (!answer.update(text, true));
  answer.finish(text);
  return element.innerHTML;
}

function cutEvery(text, step) {
  const pieces = [];
  for (let at = 0; at < text.length; at += step) pieces.push(text.slice(at, at + step));
  return pieces;
}

// The answer reopened, and streamed in pieces of each size in `steps`
// (one character at a time, and pieces that end mid-line and mid-marker).
async function renderings(text, steps) {
  // Let the test runner's own messages through between long runs of work.
  await new Promise((resolve) => setTimeout(resolve, 0));
  const shown = [['reopened', await rendered(text)]];
  for (const step of steps) shown.push([`streamed in pieces of ${step}`, await streamed(text, cutEvery(text, step))]);
  return shown;
}

const codeBlocks = (root) => [...root.querySelectorAll('pre > code')].map((code) => code.textContent);
const paragraphs = (root) => [...root.querySelectorAll('p')].map((p) => p.textContent);
const links = (root) => [...root.querySelectorAll('a')].map((a) => a.getAttribute('href'));

function parsed(html) {
  const root = document.createElement('div');
  root.innerHTML = html;
  return root;
}

// What follows a block that the scanner may have misread: a fence holding a
// blank line, taken for an opening fence when a fence before it was left
// open in the scanner's view, and a raw HTML block holding one.
const FOLLOWER = '\n\nThen:\n\n```\nline1\n\nline2\n```\n\nEnd.\n\n<pre>\na\n\nb\n</pre>\n\nok';
const FENCE_AFTER = 'Then:\n\n```\nline1\n\nline2\n```\n\nEnd.';

const NAMED = [
  ['a fence opened on a bulleted item\'s line', `Install:\n\n- \`\`\`bash\n  npm install\n  \`\`\`\n\n${FENCE_AFTER}`,
    (root) => expect(codeBlocks(root)).toEqual(['npm install\n', 'line1\n\nline2\n'])],
  ['a fence opened on a numbered item\'s line', `Install:\n\n1. \`\`\`bash\n   npm install\n   \`\`\`\n\n${FENCE_AFTER}`,
    (root) => expect(codeBlocks(root)).toEqual(['npm install\n', 'line1\n\nline2\n'])],
  ['a closing fence indented four spaces inside an item', `Passi:\n\n- avvia\n\n   \`\`\`\n   make\n    \`\`\`\n\n${FENCE_AFTER}`,
    (root) => expect(codeBlocks(root)).toEqual(['make\n', 'line1\n\nline2\n'])],
  ['a style holding a blank line', 'Stile:\n\n<style>\nh1 {color:red;}\n\np {color:blue;}\n</style>\n\nFine.',
    (root) => expect([paragraphs(root), root.textContent.includes('color')]).toEqual([['Stile:', 'Fine.'], false])],
  ['a script holding a blank line', 'Codice:\n\n<script>\nlet a = 1;\n\nlet b = 2;\n</script>\n\nFine.',
    (root) => expect([paragraphs(root), root.textContent.includes('let')]).toEqual([['Codice:', 'Fine.'], false])],
  ['a text area holding blank lines', 'Modulo:\n\n<textarea>\n*uno*\n\n_due_\n</textarea>\n\nFine.',
    (root) => expect([root.querySelector('em'), root.textContent.includes('*uno*\n\n_due_')]).toEqual([null, true])],
  ['a script opened in an item that a blank line ends', '- <script>\n  let a = 1;\n\nFine.\n\nAncora.',
    (root) => expect(paragraphs(root)).toEqual([])],
  ['a link label holding an escaped bracket, defined in another section', 'See [a\\]b].\n\n[a\\]b]: https://example.com/ab',
    (root) => expect(links(root)).toEqual(['https://example.com/ab'])],
  ['a link label holding a line break, defined in another section', 'Vedi [la\nguida].\n\nAltro.\n\n[la\nguida]: https://example.com/guida',
    (root) => expect(links(root)).toEqual(['https://example.com/guida'])],
  ['a table that goes on over lines of blanks holding a tab', '| a | b |\n|---|---|\n| 1 | 2 |\n\t\nriga\n \t\nancora\n\nFine.',
    (root) => expect([root.querySelectorAll('tbody tr').length, paragraphs(root)]).toEqual([5, ['Fine.']])],
  ['a table opened in a list item and closed after it', '- <table>\n  <tr><td>\n  uno\n  </td></tr>\n</table>\n\nDopo.\n\nFine.',
    (root) => expect(paragraphs(root)).toEqual(['Dopo.', 'Fine.'])],
];

describe('answers whose blocks were once cut in two', () => {
  test.each(NAMED)('%s', async (_name, text, check) => {
    const expected = whole(text);
    check(parsed(expected));
    for (const [path, html] of await renderings(text, [1, 4, 13])) expect(html, path).toBe(expected);
  });
});

// Each CommonMark example on its own and placed where a misread block would
// spill over what follows it.
const indentAfterFirst = (text, indent) => text.replace(/\n(?=.)/g, `\n${indent}`);
const PLACES = [
  ['alone', (text) => text, [1, 7]],
  ['followed by a fence', (text) => text + FOLLOWER, [7]],
  ['inside a bulleted item', (text) => `- ${indentAfterFirst(text, '  ')}${FOLLOWER}`, [7]],
  ['inside a numbered item', (text) => `10. ${indentAfterFirst(text, '    ')}${FOLLOWER}`, [7]],
  ['inside a quote', (text) => `> ${indentAfterFirst(text, '> ')}${FOLLOWER}`, [7]],
  ['between paragraphs', (text) => `Intro\n\n${text}\n\nOutro`, [7]],
];

// The examples that show differently from the whole text, each with the
// declared difference it shows, the element it leaves open and the places
// it does so in. Alone, most of them end the answer and nothing follows to
// carry the element on into; inside an item the element ends with the list
// in the whole text too.
const LEFT_OPEN = 'an inline HTML element left open ends with its section';
const ELSEWHERE = ['followed by a fence', 'inside a bulleted item', 'inside a numbered item', 'inside a quote', 'between paragraphs'];
const DIFFERING = new Map([
  [21, [LEFT_OPEN, '<a href="/bar\\/)">', ELSEWHERE]],
  [31, [LEFT_OPEN, '<a href="&ouml;&ouml;.html">', ELSEWHERE]],
  [167, [LEFT_OPEN, '<del> around paragraphs', ['alone', 'followed by a fence', 'between paragraphs']]],
  [169, [LEFT_OPEN, '<code> in a <pre> that the quote\'s end closes', ['inside a quote']]],
  [187, [LEFT_OPEN, '<a href="bar">', ELSEWHERE]],
  [344, [LEFT_OPEN, '<a href="`">', ELSEWHERE]],
  [476, [LEFT_OPEN, '<a href="**">', ELSEWHERE]],
  [477, [LEFT_OPEN, '<a href="__">', ELSEWHERE]],
  [494, [LEFT_OPEN, '<b> of "[a](<b>c)"', ELSEWHERE]],
  [613, [LEFT_OPEN, '<a>', ELSEWHERE]],
  [614, [LEFT_OPEN, '<a/>, which the sanitiser reads as an opening', ELSEWHERE]],
  [615, [LEFT_OPEN, '<a  />', ELSEWHERE]],
  [616, [LEFT_OPEN, '<a foo="bar" ...>', ELSEWHERE]],
  [630, [LEFT_OPEN, '<a href="&ouml;">', ELSEWHERE]],
  [631, [LEFT_OPEN, '<a href="\\*">', ELSEWHERE]],
  [642, [LEFT_OPEN, '<a href="foo  bar"> over a line break', ELSEWHERE]],
  [643, [LEFT_OPEN, '<a href="foo\\ bar"> over a line break', ELSEWHERE]],
]);

// Where two renderings first differ: at that point one of them opens, or
// closes, an inline element the other does not.
const INLINE_TAG = /^<\/?(?:a|abbr|b|bdi|bdo|cite|code|data|del|dfn|em|font|i|ins|kbd|mark|nobr|q|s|samp|small|span|strike|strong|sub|sup|time|tt|u|var)\b/;
function inlineElementAtFirstDifference(one, other) {
  let at = 0;
  while (at < one.length && one[at] === other[at]) at += 1;
  // The tag the difference falls in, or the one it starts with.
  const tagFrom = (html) => {
    const open = html.lastIndexOf('<', at - 1);
    return html.slice(open > html.lastIndexOf('>', at - 1) ? open : at);
  };
  return INLINE_TAG.test(tagFrom(one)) || INLINE_TAG.test(tagFrom(other));
}

const examples = commonmarkExamples.tests.map(({ markdown: text, number }) => ({ number, text: text.replace(/→/g, '\t') }));

describe('the CommonMark examples', () => {
  // Each place reads every example, a few seconds of work, more on a busy
  // machine: the limit is for a stuck test only.
  test.each(PLACES)('%s, show as the whole text but for the listed inline elements left open', async (place, make, steps) => {
    const unexpected = [];
    const vanished = [];
    const unexplained = [];
    for (const { number, text: example } of examples) {
      const text = make(example);
      const expected = whole(text);
      const differing = [];
      for (const [path, html] of await renderings(text, steps)) {
        if (html !== expected) differing.push([path, html]);
      }
      const [reason, element, places] = DIFFERING.get(number) ?? [null, null, []];
      if (!places.includes(place)) {
        unexpected.push(...differing.map(([path]) => `example ${number}, ${path}`));
        continue;
      }
      // A listed example that no longer differs leaves the list.
      if (differing.length !== steps.length + 1) vanished.push(`example ${number} (${element})`);
      for (const [path, html] of differing) {
        const sameText = parsed(html).textContent === parsed(expected).textContent;
        if (!sameText || !inlineElementAtFirstDifference(html, expected)) unexplained.push(`example ${number}, ${path}: not ${reason}`);
      }
    }
    expect({ unexpected, vanished, unexplained }).toEqual({ unexpected: [], vanished: [], unexplained: [] });
  }, 300_000);
});
