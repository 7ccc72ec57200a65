// Where an answer's sections end, and the converter's anchored rules tried
// from the start only.
import { describe, expect, test, vi } from 'vitest';
import { createSectionScanner, mayDefineLinks, normalizeLineEnds, splitSections } from '../../src/renderers/answer/section_scanner.js';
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

  test('an HTML element holds the following sections up to its end tag however long, and to the end of the text when left open', () => {
    const paragraphs = Array.from({ length: 2000 }, (_, n) => `Paragrafo ${n} del testo.`).join('\n\n');
    expect(sectionsOf(`<div>\n\n${paragraphs}`)).toHaveLength(1);
    const sections = sectionsOf(`<div>\n\n${paragraphs}\n\n</div>\n\nuno\n\ndue`);
    expect(sections.slice(1)).toEqual(['uno\n\n', 'due']);
    expect(sections[0].endsWith('</div>\n\n')).toBe(true);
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
