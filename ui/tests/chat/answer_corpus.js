// Realistic answers made from a seed: what a model writes in Markdown
// (paragraphs with emphasis, code and links, headings, lists that go on
// across blank lines, fenced and indented code, tables, quotes, link
// references, HTML fragments) with the blank lines of spaces and the CR LF
// line ends some models send. Each answer is also cut into the pieces a
// stream delivers.

/** A small deterministic generator of numbers in [0, 1). */
export function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = `contratto fornitura penale recesso notifica giorni canone servizio cliente fornitore clausola
  articolo durata rinnovo allegato obbligo parte importo fattura scadenza garanzia città attività più perché
  responsabilità è`.split(/\s+/);

export function createCorpus(random) {
  const pick = (list) => list[Math.floor(random() * list.length)];
  const chance = (p) => random() < p;
  const int = (low, high) => low + Math.floor(random() * (high - low + 1));
  const words = (count) => Array.from({ length: count }, () => pick(WORDS)).join(' ');

  function inline() {
    const parts = [];
    for (let n = int(3, 14); n > 0; n -= 1) {
      const roll = random();
      if (roll < 0.55) parts.push(words(int(1, 4)));
      else if (roll < 0.63) parts.push(`**${words(int(1, 2))}**`);
      else if (roll < 0.7) parts.push(`*${words(1)}*`);
      else if (roll < 0.75) parts.push(`\`${words(1)}_${words(1)}\``);
      else if (roll < 0.8) parts.push(`[${words(int(1, 2))}](https://example.com/${pick(WORDS)})`);
      else if (roll < 0.83) parts.push(`[${words(1)}][${pick(['a', 'b', 'Rif'])}]`);
      else if (roll < 0.86) parts.push(`https://example.com/${pick(WORDS)}`);
      else if (roll < 0.89) parts.push(`<b>${words(1)}</b>`);
      else if (roll < 0.91) parts.push(`<a href="https://example.com/x">${words(1)}`);
      else if (roll < 0.93) parts.push(`<i>${words(1)}`);
      else if (roll < 0.95) parts.push('10% & 5 < 6');
      else if (roll < 0.97) parts.push(`snake_case_${pick(WORDS)}`);
      else parts.push(`~~${words(1)}~~`);
    }
    return parts.join(' ');
  }

  function paragraph() {
    const lines = Array.from({ length: int(1, 3) }, inline);
    return lines.join(chance(0.2) ? '  \n' : '\n');
  }

  function list(indent = '', depth = 0) {
    const ordered = chance(0.4);
    const loose = chance(0.4);
    const items = [];
    for (let n = 1, count = int(2, 7); n <= count; n += 1) {
      const marker = ordered ? `${n}.` : pick(['-', '*', '+']);
      const pad = ' '.repeat(marker.length + 1);
      let item = `${indent}${marker} ${chance(0.1) ? `[${pick([' ', 'x'])}] ` : ''}${inline()}`;
      if (chance(0.15)) item += `\n${indent}${pad}${inline()}`;
      if (chance(0.15)) item += `\n\n${indent}${pad}${paragraph().split('\n').join(`\n${indent}${pad}`)}`;
      if (chance(0.06)) item += `\n${indent}${pad}[${pick(['a', 'b'])}]: https://example.com/def-${pick(WORDS)}`;
      if (depth < 2 && chance(0.12)) item += `\n${list(indent + pad, depth + 1)}`;
      items.push(item);
    }
    return items.join(loose ? '\n\n' : '\n');
  }

  function fence() {
    const mark = chance(0.8) ? '```' : '~~~';
    const lines = [];
    for (let n = int(2, 14); n > 0; n -= 1) {
      const roll = random();
      if (roll < 0.15) lines.push('');
      else if (roll < 0.2) lines.push('   ');
      else if (roll < 0.3) lines.push(`<li><a href="/pagina_${n}">Voce <b>${n}</b></a></li>`);
      else lines.push(`    ${pick(WORDS)}_${n} = **${pick(WORDS)}** * ${n}  # _${pick(WORDS)}_`);
    }
    return `${mark}${pick(['', 'python', 'html', 'json'])}\n${lines.join('\n')}\n${mark}`;
  }

  function table() {
    const rows = [`| ${words(1)} | ${words(1)} | ${words(1)} |`, '|---|:---:|---:|'];
    for (let n = int(1, 8); n > 0; n -= 1) rows.push(`| **Rata ${n}** | *${words(1)}* | ${int(1, 999)},00 € |`);
    return rows.join('\n');
  }

  function quote() {
    const lines = Array.from({ length: int(1, 4) }, () => (chance(0.2) ? `> - ${inline()}` : `> ${inline()}`));
    if (chance(0.2)) lines.push(`> > ${inline()}`);
    if (chance(0.1)) lines.push(`> [${pick(['a', 'b'])}]: https://example.com/quote-${pick(WORDS)}`);
    return lines.join('\n');
  }

  const BLOCKS = [
    [0.3, paragraph],
    [0.1, () => `${'#'.repeat(int(1, 4))} ${words(int(1, 4))}`],
    [0.17, () => list()],
    [0.1, fence],
    [0.05, () => `    ${words(2)}\n\n    ${words(2)}`],
    [0.08, table],
    [0.08, quote],
    [0.03, () => pick(['---', '***', '___'])],
    [0.04, () => `[${pick(['a', 'b', 'Rif'])}]: https://example.com/def-${pick(WORDS)}`],
    [0.03, () => `<details>\n<summary>${words(1)}</summary>\n\n${paragraph()}\n\n</details>`],
    [0.02, () => `${words(2)}\n${pick(['===', '---'])}`],
  ];

  function block() {
    let roll = random();
    for (const [weight, make] of BLOCKS) {
      roll -= weight;
      if (roll < 0) return make();
    }
    return paragraph();
  }

  /** One answer of a few blocks up to a few kilobytes. */
  function answer() {
    const blocks = Array.from({ length: int(2, 16) }, block);
    let text = '';
    for (const next of blocks) {
      text += next;
      text += pick(['\n\n', '\n\n', '\n\n', '\n \n', '\n\t\n', '\n\n\n', '\n']);
    }
    text = text.trimEnd();
    if (chance(0.15)) text = text.replace(/\n/g, '\r\n');
    return text;
  }

  /**
   * The text cut into pieces as a stream brings it: from a character to a
   * few lines each, now and then a long run. (A model sends a few
   * characters at a time; longer pieces keep the test quick, and where a
   * piece ends is what matters.)
   */
  function pieces(text) {
    const out = [];
    for (let at = 0; at < text.length;) {
      const size = chance(0.05) ? int(200, 1500) : int(1, 120);
      out.push(text.slice(at, at + size));
      at += size;
    }
    return out;
  }

  return { answer, pieces };
}

/** The text cut into pieces of `step` characters. */
export function cutEvery(text, step) {
  const pieces = [];
  for (let at = 0; at < text.length; at += step) pieces.push(text.slice(at, at + step));
  return pieces;
}

/** `count` short paragraphs that each use a label defined in the answer's last section, its line ended. */
export function guideAnswer(count) {
  const paragraphs = Array.from({ length: count }, (_, n) => `Paragrafo ${n}: vedi la [guida operativa][g].`);
  return `${paragraphs.join('\n\n')}\n\n[g]: https://example.com/guida\n`;
}

// The test runner's worker hears its main thread only between tasks, and a
// call of its own that is not answered within a minute ends the run as
// failed. A test that converts answers for long in one go lets a task pass
// after each, with the timer taken before any test could put on the fake
// clock.
const realSetTimeout = globalThis.setTimeout;
export const letRunnerIn = () => new Promise((resolve) => realSetTimeout(resolve, 0));
