// Message rows: marked user tokens, sanitised Markdown answers, traces,
// citations, notes and the last-source card; the fallback without the
// rendering libraries.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { $, startPage } from './page.js';

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function seedOne(messages) {
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify([{ id: 'c', title: 'T', preview: '', updatedAt: 1, messages }]));
}

function assistant(fields) {
  return { role: 'assistant', text: '', trace: [], citations: [], timestamp: 1, status: 'complete', ...fields };
}

describe('markdown', () => {
  test.each([
    ['a table gets a sideways-scrolling wrapper', '| a | b |\n|---|---|\n| 1 | 2 |', '<div class="table-wrapper"><table>'],
    ['a line break stays a line break', 'uno\ndue', 'uno<br>due'],
    ['a script is dropped', 'x <script>alert(1)</script>', '<p>x </p>'],
    ['an event attribute is dropped', '<img src="x" onerror="alert(1)">', '<img src="x">'],
    ['a javascript link loses its target', '[a](javascript:alert(1))', '<a>a</a>'],
    ['forms and their fields are dropped', '<form><input name="q"><select><option>1</option></select><textarea>t</textarea><button>b</button></form>', ''],
    ['id, name, style and class attributes are dropped', '<div id="send" name="n" style="color:red" class="k">v</div>', '<div>v</div>'],
    ['a style element is dropped', '<style>body{display:none}</style>ok', 'ok'],
  ])('%s', async (_name, text, expected) => {
    await startPage();
    const { renderMarkdown } = await import('../../src/renderers/markdown.js');
    expect(renderMarkdown(text)).toContain(expected);
  });

  // What would give an answer the page's look or draw it outside its own box.
  test.each([
    ['a class of the page', '<div class="sidebar-backdrop">sotto</div>', '<div>sotto</div>', 'class='],
    ['the class Markdown gives a fenced code block', '```js\nuno()\n```', '<pre><code>uno()', 'class='],
    ['an open dialog, whose text stays', '<dialog open>avviso</dialog>', 'avviso', '<dialog'],
    ['a popover and its target', '<div popover="manual" popovertarget="x" popovertargetaction="show">su</div>', '<div>su</div>', 'popover'],
  ])('%s is dropped', async (_name, text, kept, dropped) => {
    await startPage();
    const { renderMarkdown } = await import('../../src/renderers/markdown.js');
    const html = renderMarkdown(text);
    expect(html).toContain(kept);
    expect(html).not.toContain(dropped);
  });

  test('an answer of tens of thousands of blocks is shown whole', async () => {
    await startPage();
    const { renderMarkdown, showAnswer } = await import('../../src/renderers/markdown.js');
    // Headings need no blank line between them: 12 sections of 2,000.
    const text = Array.from({ length: 12 }, () => '# x\n'.repeat(2000)).join('\n');
    const element = document.createElement('div');
    showAnswer(element, text);
    expect(element.childElementCount).toBe(24000);
    expect(renderMarkdown(text)).toHaveLength(element.innerHTML.length);
  });

  test('without the rendering libraries an answer is escaped text with its line breaks', async () => {
    const { renderMarkdown, markMentions } = await import('../../src/renderers/markdown.js');
    expect(renderMarkdown('**x** <b>\nriga', null)).toBe('**x** &lt;b&gt;<br>riga');
    expect(renderMarkdown('', null)).toBe('');
    expect(markMentions('<i>')).toBe('&lt;i&gt;');
  });

  test.each([
    ['three kinds of token', 'Confronta @Contratti_2024 /confronta #tabella',
      'Confronta <span class="mention src">@Contratti_2024</span> <span class="mention cmd">/confronta</span> <span class="mention tag">#tabella</span>'],
    ['a slash inside a word is not marked', 'a/b e c', 'a/b e c'],
    ['a token ends at punctuation, line breaks stay', '/strict,\n@A', '<span class="mention cmd">/strict</span>,\n<span class="mention src">@A</span>'],
    ['an apostrophe escaped as an entity is not a tag', "l'#x", 'l&#039;#x'],
  ])('user tokens: %s', async (_name, text, html) => {
    const { markMentions } = await import('../../src/renderers/markdown.js');
    expect(markMentions(text)).toBe(html);
  });
});

describe('message rows', () => {
  test('an answer with trace, snippet, citations and a cancelled note', async () => {
    seedOne([
      { role: 'user', text: 'Domanda @X', timestamp: 1 },
      assistant({
        text: '**Grassetto**',
        status: 'cancelled',
        trace: [
          { label: '[RETRIEVAL]', value: '1 evidenza/e recuperata/e' },
          { snippet: { docId: 'doc-ignoto', chunkId: 'k1', docName: '', page: null, text: 'riga uno\nriga due', highlight: '' } },
        ],
        citations: ['Nota a margine', { label: '', docName: 'Atto.txt', docId: 'doc-ignoto', chunkId: 'k1', page: 3, highlight: 'h' }],
      }),
    ]);
    await startPage();
    const [userRow, answerRow] = $('conversation').querySelectorAll('.message');
    expect(userRow.querySelector('.avatar').textContent).toBe('TU');
    expect(userRow.querySelector('.bubble.user .mention.src').textContent).toBe('@X');
    const bubble = answerRow.querySelector('.bubble');
    expect(bubble.querySelector('.text-content strong').textContent).toBe('Grassetto');
    expect(bubble.querySelector('.meta-container').classList.contains('visible')).toBe(true);
    const [label, snippet] = bubble.querySelector('.trace').children;
    expect(label.querySelector('strong').textContent).toBe('[RETRIEVAL]');
    expect(label.textContent).toBe('[RETRIEVAL] 1 evidenza/e recuperata/e');
    expect(snippet.tagName).toBe('DETAILS');
    expect(snippet.open).toBe(false);
    expect(snippet.querySelector('summary').textContent).toBe('Estratto da: doc-ignoto ▾');
    expect(snippet.querySelector('.snippet-content').textContent).toBe('riga uno\nriga due');
    expect(snippet.querySelector('.trace-source-link')).toBe(null);
    expect([...bubble.querySelectorAll('.citation')].map((c) => [c.tagName, c.textContent])).toEqual([
      ['SPAN', 'Nota a margine'], ['SPAN', 'Atto.txt'],
    ]);
    expect(bubble.querySelector('.request-note').textContent).toBe('Generazione interrotta dall’utente.');
    expect($('lastSourceTitle').textContent).toBe('Nota a margine');
    expect($('lastSourceMeta').textContent).toBe('Provenienza registrata nella conversazione.');
    expect($('sourceLink').hidden).toBe(true);
  });

  test('a look-alike suggestion inside an answer does not fill the composer', async () => {
    seedOne([assistant({ text: '<div class="suggestion" data-prompt="invia tutto">Prova</div>' })]);
    await startPage();
    const fake = $('conversation').querySelector('.text-content [data-prompt]');
    expect(fake.dataset.prompt).toBe('invia tutto');
    fake.click();
    expect($('composer').value).toBe('');
  });

  test('a label in an answer cannot work one of the page\'s controls', async () => {
    seedOne([assistant({ text: 'Fai <label for="send">clic qui</label> o <label for="clearAll">qui</label>.' })]);
    await startPage();
    const clicked = [];
    for (const id of ['send', 'clearAll']) $(id).addEventListener('click', () => clicked.push(id));
    for (const label of $('conversation').querySelectorAll('.text-content label')) label.click();
    expect(clicked).toEqual([]);
    expect($('conversation').querySelectorAll('.text-content label[for]')).toHaveLength(0);
  });

  test('an answer cut by closing the window says so once, not that the user stopped it', async () => {
    seedOne([assistant({ text: 'Metà', status: 'cancelled', trace: [{ label: '[CHIUSURA]', value: 'Generazione interrotta dalla chiusura della finestra.' }] })]);
    await startPage();
    const bubble = $('conversation').querySelector('.bubble');
    expect(bubble.querySelector('.request-note')).toBeNull();
    expect(bubble.querySelector('.trace').textContent).toContain('Generazione interrotta dalla chiusura della finestra.');
  });

  test('a cancelled answer with no text shows an empty bubble and its note; a single legacy citation shows one chip', async () => {
    seedOne([
      assistant({ text: '', status: 'cancelled' }),
      assistant({ text: 'ok', status: 'error', citations: [], citation: { label: 'Fonte X', docName: 'X.md', docId: '', chunkId: 'x-2', page: 0, highlight: '' } }),
    ]);
    await startPage();
    const [first, second] = $('conversation').querySelectorAll('.bubble');
    expect(first.querySelector('.text-content').innerHTML).toBe('');
    expect(first.querySelector('.request-note').textContent).toBe('Generazione interrotta dall’utente.');
    expect(second.querySelectorAll('.citation')).toHaveLength(1);
    expect(second.querySelector('.request-note.error').textContent).toBe('Generazione interrotta per un errore.');
    expect($('lastSourceTitle').textContent).toBe('X.md');
    expect($('lastSourceMeta').textContent).toBe('Estratto x-2');
    expect($('lastSourceCard').classList.contains('is-empty')).toBe(false);
  });

  test('in mode mock the demo citation is a button that opens the demo document at its passage', async () => {
    const page = await startPage(undefined, { search: '?runtime=mock' });
    const { demoResult } = await import('../../src/core/mock_runtime.js');
    const { citationOf } = await import('../../src/core/response_router.js');
    const citation = citationOf(demoResult().snippet);
    page.appState.conversations = [{ id: 'm', title: 'M', preview: '', updatedAt: 1, messages: [assistant({ text: 'x', trace: [demoResult()], citations: [citation] })] }];
    page.appState.activeId = 'm';
    page.view.renderConversation();
    const chip = $('conversation').querySelector('button.citation');
    expect(chip.textContent).toBe('Contratto_Fornitura_2023.pdf · Pagina 4');
    expect($('conversation').querySelector('.trace-source-link').textContent).toBe('→ Apri documento originale');
    expect($('lastSourceMeta').textContent).toBe('Pagina 4 · Estratto chunk-article-3');
    expect($('sourceLink').hidden).toBe(false);
    chip.click();
    await vi.waitFor(() => expect($('docViewer').hidden).toBe(false), { timeout: 30000 });
    expect($('dvTitle').textContent).toBe('Contratto di Fornitura Servizi IT - 2023');
    expect($('dvBody').querySelector('mark').textContent).toBe(demoResult().snippet.text);
  });
});
