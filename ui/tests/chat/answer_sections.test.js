// Where an answer's sections end, what converting one costs, and the
// converter's anchored rules tried from the start only.
import { describe, expect, test, vi } from 'vitest';
import {
  COST_LIMIT,
  createSectionScanner,
  mayDefineLinks,
  normalizeLineEnds,
  sectionCost,
  splitSections,
} from '../../src/renderers/answer_sections.js';
import { createCorpus, seededRandom } from './answer_corpus.js';

const sectionsOf = (text) => splitSections(text).map(({ start, end }) => text.slice(start, end));

describe('sections', () => {
  test.each([
    ['paragraphs between blank lines', 'uno\n\ndue\n\ntre', ['uno\n\n', 'due\n\n', 'tre']],
    ['a blank line of spaces or a tab ends a section like an empty one', 'uno\n \ndue\n\t\ntre', ['uno\n \n', 'due\n\t\n', 'tre']],
    ['lines without a blank between them stay together', '# Titolo\ntesto\n- voce', ['# Titolo\ntesto\n- voce']],
    ['a fenced block holding blank lines is one section', 'a\n\n```js\nx\n\ny\n```\n\nb', ['a\n\n', '```js\nx\n\ny\n```\n\n', 'b']],
    ['a fence closes only with as long a run of the same mark', '~~~~\nx\n\n~~~\n\n```\n~~~~\n\nb', ['~~~~\nx\n\n~~~\n\n```\n~~~~\n\n', 'b']],
    ['a loose list is one section', '- a\n\n- b\n\n1. c\n\nfine', ['- a\n\n- b\n\n1. c\n\n', 'fine']],
    ['indented lines go on with what comes before', '1. a\n\n   seguito\n\n    codice\n\nfine', ['1. a\n\n   seguito\n\n    codice\n\n', 'fine']],
    ['a list starts its own section after a paragraph', 'testo\n\n- a', ['testo\n\n', '- a']],
    ['an HTML element around paragraphs holds them', '<details>\n<summary>S</summary>\n\ntesto\n\n</details>\n\nfine', ['<details>\n<summary>S</summary>\n\ntesto\n\n</details>\n\n', 'fine']],
    ['an HTML comment holds its blank lines', '<!-- nota\n\naltro -->\n\nfine', ['<!-- nota\n\naltro -->\n\n', 'fine']],
    ['an element closed on its own line holds nothing', '<div>x</div>\n\nfine', ['<div>x</div>\n\n', 'fine']],
    ['a fence opened on a list item\'s line holds its blank lines', '- ```sh\n  a\n\n  b\n  ```\n\nc\n\nd', ['- ```sh\n  a\n\n  b\n  ```\n\n', 'c\n\n', 'd']],
    ['a script holds its blank lines up to its end tag', '<script>\na\n\nb\n</script>\n\nc', ['<script>\na\n\nb\n</script>\n\n', 'c']],
    ['a script never closed holds the rest of the text', 'a\n\n<script>\nb\n\nc\n\nd', ['a\n\n', '<script>\nb\n\nc\n\nd']],
    ['a script ended by the end of its list item still holds the rest', '- <script>\n  b\n\nc\n\nd', ['- <script>\n  b\n\nc\n\nd']],
  ])('%s', (_name, text, expected) => {
    expect(sectionsOf(text)).toEqual(expected);
  });

  test('an HTML element left open holds the following sections only up to a limit', () => {
    const paragraphs = Array.from({ length: 2000 }, (_, n) => `Paragrafo ${n} del testo.`).join('\n\n');
    const sections = sectionsOf(`<div>\n\n${paragraphs}`);
    expect(sections.length).toBeGreaterThan(1000);
    expect(sections[0].length).toBeLessThan(20 * 1024);
  });

  test('CR LF and lone CR line ends are line feeds', () => {
    expect(normalizeLineEnds('a\r\n\r\nb\rc')).toBe('a\n\nb\nc');
    expect(sectionsOf(normalizeLineEnds('uno\r\n\r\ndue'))).toEqual(['uno\n\n', 'due']);
  });

  test('every section end found in part of a text is an end of the whole text', () => {
    const random = seededRandom(7);
    const corpus = createCorpus(random);
    for (let n = 0; n < 100; n += 1) {
      const text = normalizeLineEnds(corpus.answer());
      const ends = splitSections(text).map(({ start }) => start);
      const scanner = createSectionScanner();
      let found = [];
      for (let at = 1; at < text.length; at += 1 + Math.floor(random() * 40)) {
        found = scanner.scan(text.slice(0, at));
        if (found.some((start) => !ends.includes(start))) expect.fail(`answer ${n} at ${at}: ${JSON.stringify(text)}`);
      }
      expect(scanner.scan(text, true)).toEqual(ends);
    }
  });
});

describe('cost', () => {
  const rows = (count, row) => Array.from({ length: count }, (_, n) => row(n)).join('\n');
  // Emphasis opened level within level, each level a word apart, then closed.
  const nested = (depth, blank = ' ') => {
    const marks = Array.from({ length: depth }, (_, n) => (n % 2 === 0 ? '*' : '_'));
    return `${marks.map((mark) => `${mark}w${blank}`).join('')}x${marks.reverse().map((mark) => `${blank}w${mark}`).join('')}`;
  };
  test.each([
    ['a 45-row table of bold and italic cells', true, `| a | b | c |\n|---|---|---|\n${rows(45, (n) => `| **Rata ${n}** | *mese anno* | 905,00 € |`)}`],
    ['40 lines of HTML in a fence', true, `\`\`\`html\n${rows(40, (n) => `<li><a href="/p_${n}">Voce <b>${n}</b></a></li>`)}\n\`\`\``],
    ['a fence of 100,000 characters full of marks', true, `\`\`\`\n${rows(2500, () => '*a _b_ **c** ~d~ [e] <f> `g` ~~')}\n\`\`\``],
    ['a loose list of 180 items', true, rows(180, (n) => `- voce ${n} con **nota**\n`)],
    ['a paragraph of 15,000 characters', true, 'parola '.repeat(2100)],
    ['100 snake_case names in a paragraph', true, 'la funzione nome_della_variabile '.repeat(100)],
    ['2,000 emphasis marks that close nothing', true, '*a '.repeat(2000)],
    ['emphasis nested 30 deep', true, nested(30)],
    ['1,000 emphasis marks opened and never closed', true, '5 *3 e '.repeat(1000)],
    ['emphasis nested 300 deep', false, nested(300)],
    ['emphasis nested 300 deep over as many lines', false, nested(300, '\n')],
    ['a run of 2,000 asterisks', false, `${'*'.repeat(1000)}a${'*'.repeat(1000)}`],
    ['3,000 underscores inside words', false, 'a_b_'.repeat(1500)],
    ['a list nested 300 deep', false, rows(300, (n) => `${'  '.repeat(n)}- x`)],
    ['quotes nested past the limit', false, `${'>'.repeat(101)} x`],
    ['a table cell of 200,000 characters', false, `| ${'b'.repeat(200000)} |`],
  ])('%s: converted %s', (_name, converted, text) => {
    expect(sectionCost(text) <= COST_LIMIT).toBe(converted);
  });
});

test('a link definition is found at the start of a line, also inside quotes and list items', () => {
  for (const text of ['[a]: https://x', '> [a]: https://x', '- [a]: https://x', '1. > [a]: <https://x>', `${'*   '.repeat(30)}\n[a]: u`]) {
    expect(mayDefineLinks(text)).toBe(true);
  }
  expect(mayDefineLinks(`${'-   '.repeat(30)}x\n]:`)).toBe(false);
  for (const text of ['testo [a] e poi: x', 'vedi [a]:', '`[a]:`']) expect(mayDefineLinks(text)).toBe(false);
});

describe('the converter', () => {
  test('its anchored rules tried from the start only give the same HTML', async () => {
    vi.resetModules();
    const { Marked } = await import('marked');
    const plain = new Marked({ gfm: true, breaks: true });
    const corpus = createCorpus(seededRandom(99));
    const texts = Array.from({ length: 300 }, () => corpus.answer());
    texts.push('a\n===\n\n- - -\n\n***\n\n<div>\nx\n</div>\n\n<https://x.it> www.y.it a@b.it\n\n| a |\n|-|\n| b |');
    const expected = texts.map((text) => plain.parse(text));

    vi.resetModules();
    const { loadRenderLibraries } = await import('../../src/render_libs.js');
    const { marked } = await loadRenderLibraries();
    const anchored = Object.values(marked.Lexer.rules.block.gfm).filter((rule) => rule instanceof RegExp && rule.sticky);
    expect(anchored.length).toBeGreaterThan(10);
    texts.forEach((text, n) => expect(marked.parse(text), `text ${n}`).toBe(expected[n]));
  });

  test.each([
    ['/^a|^b/', true],
    ['/^(?:a|b)c/', true],
    ['/^a|b/', false],
    ['/a^/', false],
    ['/^[|]a|^\\|b/', true],
    ['/^a/g', false],
    ['/^a/m', false],
  ])('%s is anchored: %s', async (source, anchored) => {
    const { isAnchored } = await import('../../src/render_libs.js');
    const [, body, flags] = /^\/(.*)\/(\w*)$/.exec(source);
    expect(isAnchored(new RegExp(body, flags))).toBe(anchored);
  });
});
