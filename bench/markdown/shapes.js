// Texts for the Markdown cost benchmark: what answers hold, and the shapes
// whose conversion grows faster than their length.
const rows = (count, row) => Array.from({ length: count }, (_, n) => row(n)).join('\n');
const WORDS = 'contratto fornitura penale notifica giorni valore servizio cliente fornitore clausola articolo'.split(' ');
// Emphasis opened level within level, each level a word apart, then closed.
const nestedEmphasis = (depth) => {
  const marks = Array.from({ length: depth }, (_, n) => (n % 2 === 0 ? '*' : '_'));
  return `${marks.map((mark) => `${mark}w `).join('')}x${marks.reverse().map((mark) => ` w${mark}`).join('')}`;
};
const prose = (length) => {
  let text = '';
  for (let n = 0; text.length < length; n += 1) text += `${WORDS[n % WORDS.length]} `;
  return text.trim();
};

const spaces = (count) => ' '.repeat(count);
const address = (length) => `https://example.com/${'a'.repeat(length)}`;

export const SHAPES = {
  // Shapes that took the converter seconds in the web view.
  'a word then 29,389 spaces': `parola${spaces(29389)}`,
  '"# #" then 29,386 spaces': `# #${spaces(29386)}`,
  '"[](" then 29,316 spaces': `[](${spaces(29316)}`,
  '"[x]:" and two runs of 14,655 spaces': `[x]:${spaces(14655)}\n${spaces(14655)}`,
  'an unterminated CDATA of 29 KB': `<![CDATA[${'dati '.repeat(5800)}`,
  '"_a_b " x 1,157': '_a_b '.repeat(1157),
  'four links with 6,900-character addresses': Array.from({ length: 4 }, (_, n) => `[collegamento ${n}](${address(6900)})`).join(' e '),
  '69 items, each a link of 200 characters': rows(69, (n) => `- [voce ${n}](${address(200)})`),
  'a numbered list of 101 links, 11 KB': rows(101, (n) => `${n + 1}. [Documento ${n}](https://example.com/archivio/${n}) — descrizione del documento numero ${n} del fascicolo`),
  // Ordinary answers that a cost estimate once showed as raw Markdown.
  'table, 150 rows of bold and italic': `| Rata | Mese | Importo |\n|---|---|---|\n${rows(150, (n) => `| **Rata ${n}** | *mese anno* | 905,00 € |`)}`,
  'table, 200 rows of bold and italic': `| Rata | Mese | Importo |\n|---|---|---|\n${rows(200, (n) => `| **Rata ${n}** | *mese anno* | 905,00 € |`)}`,
  'table, 5 columns, 100 rows': `| Mese | Rata | Interessi | Capitale | Residuo |\n|---|---|---|---|---|\n${rows(100, (n) => `| ${n + 1} | 905,00 € | ${(n * 1.7).toFixed(2)} € | 800,00 € | ${(100000 - n * 800).toFixed(2)} € |`)}`,
  'listing of 300 lines indented 4 spaces': rows(300, (n) => `    valore_${n} = calcola(argomenti, opzioni) * ${n}`),
  'fence of 300 lines in a nested list item': `- Installazione\n  - Script:\n\n    \`\`\`python\n${rows(300, (n) => `    valore_${n} = calcola(argomenti, opzioni) * ${n}`)}\n    \`\`\``,
  'fence of 300 lines in a quote': `> \`\`\`python\n${rows(300, (n) => `> valore_${n} = calcola(argomenti, opzioni) * ${n}`)}\n> \`\`\``,
  '200 items "- **Term**: ..."': rows(200, (n) => `- **Termine ${n}**: la definizione del termine numero ${n} nel contratto.`),
  'log of 200 lines without a fence': rows(200, (n) => `2026-12-17 10:${String(n % 60).padStart(2, '0')}:00 [INFO] worker_${n} avviato: pid=${1000 + n} stato=ok <${n}>`),
  // Other shapes.
  'table, 45 rows of bold and italic': `| Rata | Mese | Importo |\n|---|---|---|\n${rows(45, (n) => `| **Rata ${n}** | *mese anno* | 905,00 € |`)}`,
  'table, 500 rows': `| Rata | Mese | Importo |\n|---|---|---|\n${rows(500, (n) => `| **Rata ${n}** | *mese anno* | 905,00 € |`)}`,
  'fence, 40 lines of HTML': `\`\`\`html\n${rows(40, (n) => `<li><a href="/p_${n}">Voce <b>${n}</b></a></li>`)}\n\`\`\``,
  'fence, 2,500 lines full of marks': `\`\`\`\n${rows(2500, () => '*a _b_ **c** ~d~ [e] <f> `g` ~~')}\n\`\`\``,
  'loose list, 180 items': rows(180, (n) => `- voce ${n} con **nota**\n`),
  'tight list, 400 items': rows(400, (n) => `- voce ${n} con **nota** e [collegamento](https://example.com/${n})`),
  'paragraph, 4 KB': prose(4096),
  'paragraph, 20 KB': prose(20000),
  'paragraph, 320 lines': rows(320, (n) => `riga ${n} del contratto con nota`),
  'quote, 320 lines': rows(320, (n) => `> riga ${n} del contratto con nota`),
  'paragraph, 100 snake_case names': 'la funzione nome_della_variabile '.repeat(100),
  'paragraph, 300 bold words': 'testo **grassetto** e '.repeat(300),
  'paragraph, 200 links': '[testo](https://example.com/a_b) e '.repeat(200),
  'paragraph, 200 addresses': 'https://example.com/a_b e www.example.it '.repeat(100),
  '300 paragraphs of 80 characters': Array.from({ length: 300 }, () => prose(80)).join('\n\n'),
  'answer of 90 KB in sections': Array.from({ length: 300 }, (_, n) => (n % 10 === 0 ? `## Sezione ${n}\n\n` : '') + (n % 3 === 0 ? '- ' : '') + prose(280)).join('\n\n'),
  'marks closing nothing, *a x 500': '*a '.repeat(500),
  'marks closing nothing, *a x 2,000': '*a '.repeat(2000),
  'underscores in words, a_b_ x 500': 'a_b_'.repeat(500),
  'underscores in words, a_b_ x 2,000': 'a_b_'.repeat(2000),
  'a run of 2,000 asterisks': `${'*'.repeat(1000)}a${'*'.repeat(1000)}`,
  'strikethrough marks x 4,000': '~~a '.repeat(4000),
  'emphasis nested 30 deep': nestedEmphasis(30),
  'emphasis nested 300 deep': nestedEmphasis(300),
  'emphasis nested 1,000 deep': nestedEmphasis(1000),
  'list nested 50 deep': rows(50, (n) => `${'  '.repeat(n)}- x`),
  'list nested 150 deep': rows(150, (n) => `${'  '.repeat(n)}- x`),
  'quotes nested 100 deep': `${'> '.repeat(100)}x`,
};
