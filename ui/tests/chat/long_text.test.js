// Long text in a message: the line-break opportunities and pieces it gets
// keep every character and every cluster of characters, leave code, table
// cells and SVG as they are, and the pieces beyond a task's share are all
// drawn in the tasks after, whatever happens to them meanwhile.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { BASE64, longestRun, repeat, runTurns } from './long_text_checks.js';
import {
  CLUSTER_LIMIT, PACE_LENGTH, PIECE_CLASS, PIECE_LENGTH, RUN_LIMIT, RUN_PIECE_LENGTH, clusterTextNodes, createPacer,
  paceLongText,
} from '../../src/renderers/long_text.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  runTurns();
  vi.useRealTimers();
  document.body.replaceChildren();
});

function paragraphOf(text) {
  const paragraph = document.createElement('p');
  paragraph.textContent = text;
  const container = document.createElement('div');
  container.append(paragraph);
  document.body.append(container);
  return container;
}

// The offsets in the whole text where its text nodes begin.
function nodeStarts(root) {
  const starts = [];
  let offset = 0;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    starts.push(offset);
    offset += node.data.length;
  }
  return starts;
}

// Whether `at` is where a cluster of characters begins, as the grapheme
// segmenter sees the text around it. (Node's segmenter copies the whole
// input into every segment it reports, so a long text is read in windows.)
const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
function startsCluster(text, at) {
  const from = Math.max(0, at - 64);
  return [...segmenter.segment(text.slice(from, at + 64))].some(({ index }) => from + index === at);
}

const pieces = (root) => [...root.querySelectorAll(`.${PIECE_CLASS}`)];

describe('breaks and pieces', () => {
  // Each text with the length of its pieces: shorter where it has no place to break.
  test.each([
    ['a base64 paragraph', repeat(BASE64, 96000), RUN_PIECE_LENGTH],
    ['a row of "=" signs', '='.repeat(96000), RUN_PIECE_LENGTH],
    ['a word just over the run limit', 'a'.repeat(RUN_LIMIT + 1), PIECE_LENGTH],
    ['prose with line feeds', repeat('La penale è il 10% del canone annuo.\n', 30000), PIECE_LENGTH],
    ['prose on one line', repeat('La penale è il dieci per cento del canone. ', 30000), PIECE_LENGTH],
    ['prose just over a piece', repeat('La penale è il dieci per cento del canone. ', PIECE_LENGTH + 1), PIECE_LENGTH],
    ['a word of emoji sequences', repeat('👩🏽‍💻👨‍👩‍👧🏳️‍🌈', 20000), RUN_PIECE_LENGTH],
    ['a word of letters with combining accents', repeat('e\u0301a\u0300o\u0308', 20000), RUN_PIECE_LENGTH],
    ['a word of Hangul jamo', repeat('\u1100\u1161\u11a8', 20000), RUN_PIECE_LENGTH],
    ['a word of flags', repeat('🇮🇹🇫🇷🇩🇪', 20000), RUN_PIECE_LENGTH],
    ['a word of ideographs beyond the first plane', repeat('𠀀𠀁𠀂', 20000), RUN_PIECE_LENGTH],
    ['runs after a short line', `Ecco:\n${repeat(BASE64, 9000)} fine.`, RUN_PIECE_LENGTH],
  ])('%s keeps every character, never splits a cluster and has no long run or long piece', (_name, text, pieceLength) => {
    const container = paragraphOf(text);
    paceLongText(container);
    expect(container.textContent === text).toBe(true);
    expect(longestRun(container)).toBeLessThanOrEqual(RUN_LIMIT);
    expect(nodeStarts(container).filter((start) => !startsCluster(text, start))).toEqual([]);
    const lengths = pieces(container).map((piece) => piece.textContent.length);
    expect(lengths.filter((length) => length > pieceLength)).toEqual([]);
    expect(lengths.length > 0).toBe(text.length > pieceLength);
  });

  test('a piece ends after a line feed where the text has one', () => {
    const text = repeat('riga di testo\n', 50000);
    const container = paragraphOf(text);
    paceLongText(container);
    const shown = pieces(container);
    expect(shown.length).toBeGreaterThan(10);
    for (const piece of shown.slice(0, -1)) expect(piece.textContent.endsWith('\n')).toBe(true);
  });

  test.each([
    ['ordinary text', '<p>La penale è il <strong>10%</strong> del canone.</p>'],
    ['a word up to the run limit', `<p>${'x'.repeat(RUN_LIMIT)}</p>`],
    ['a preformatted block', `<pre><code>${'y'.repeat(20000)}</code></pre>`],
    ['a table cell', `<table><tbody><tr><td>${'z'.repeat(20000)}</td><th>${'w'.repeat(300)}</th></tr></tbody></table>`],
    ['SVG text', `<svg><text>${'v'.repeat(20000)}</text></svg>`],
  ])('%s is left as it is', (_name, html) => {
    const container = document.createElement('div');
    container.innerHTML = html;
    document.body.append(container);
    const before = container.innerHTML;
    paceLongText(container);
    expect(container.innerHTML === before).toBe(true);
  });

  test('a text node given itself is left to its caller', () => {
    const node = document.createTextNode('q'.repeat(20000));
    document.body.append(node);
    paceLongText([node]);
    expect(document.body.firstChild).toBe(node);
    expect(node.data === 'q'.repeat(20000)).toBe(true);
  });

  test('long text at the top of a fragment, outside any element, gets breaks and pieces', () => {
    const text = repeat(BASE64, 30000);
    const fragment = document.createDocumentFragment();
    fragment.append(document.createTextNode(text));
    paceLongText(fragment);
    expect(fragment.textContent === text).toBe(true);
    expect(longestRun(fragment)).toBeLessThanOrEqual(RUN_LIMIT);
    expect(pieces(fragment).length).toBeGreaterThan(1);
  });

  test('a second call changes nothing more', () => {
    const container = paragraphOf(repeat(BASE64, 30000));
    paceLongText(container);
    const once = container.innerHTML;
    paceLongText(container);
    expect(container.innerHTML === once).toBe(true);
  });

  test('the markup of paced text makes the same pieces again', () => {
    const container = paragraphOf(repeat(BASE64, 30000));
    paceLongText(container);
    const again = document.createElement('div');
    again.innerHTML = container.innerHTML;
    document.body.append(again);
    paceLongText(again);
    expect(again.innerHTML === container.innerHTML).toBe(true);
  });
});

describe('text with few or no cluster edges', () => {
  const ACUTE = '\u0301';
  const zalgo = (length) => {
    let text = '';
    for (let at = 0; text.length < length; at += 1) text += 'lapenaledirecesso'[at % 17] + ACUTE.repeat(5 + ((at * 7) % 36));
    return text.slice(0, length);
  };
  // Each shape, made about `length` code units long.
  const SHAPES = [
    ['one letter and combining marks', (length) => `a${ACUTE.repeat(length - 1)}`],
    ['letters each with 5,000 marks', (length) => repeat(`a${ACUTE.repeat(4999)}`, length)],
    ['words between letters with 300 marks', (length) => repeat(`parola e${ACUTE.repeat(300)} scritta `, length)],
    ['Zalgo text', zalgo],
    ['one chain of people joined by zero-width joiners', (length) => `🧑${'\u200d🧑'.repeat((length - 2) / 3)}`],
    ['family emoji sequences', (length) => '👩‍👩‍👧‍👦'.repeat(length / 11)],
    ['one letter and variation selectors', (length) => `a${'\ufe0f'.repeat(length - 1)}`],
    ['Hangul jamo of one syllable block', (length) => '\u1100'.repeat(length / 2) + '\u1161'.repeat(length / 2)],
    ['flags', (length) => '🇮🇹🇫🇷'.repeat(length / 8)],
  ];

  // The longest text node below `root`.
  const longestNode = (root) => Math.max(...(function* lengths() {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) yield node.length;
  }()));

  // Paces the text in a paragraph; answers how many characters the grapheme
  // segmenter was given, and the longest text node made.
  function pacing(text) {
    const segment = vi.spyOn(Intl.Segmenter.prototype, 'segment');
    try {
      const container = paragraphOf(text);
      paceLongText(container);
      expect(container.textContent === text).toBe(true);
      return { segmented: segment.mock.calls.reduce((sum, [input]) => sum + input.length, 0), longest: longestNode(container) };
    } finally {
      segment.mockRestore();
    }
  }

  // The segmenter reads each run once: twice the text, twice the reading. A
  // cluster longer than the limit is shown in parts: no text node holds
  // more than a step of a run and one cluster kept whole.
  test.each(SHAPES)('%s is shown whole, in parts the web view lays out quickly, read once at any size', (_name, make) => {
    const once = pacing(make(20000));
    const twice = pacing(make(40000));
    expect(once.segmented).toBeLessThanOrEqual(2 * 20000);
    expect(twice.segmented).toBeLessThanOrEqual(2.2 * once.segmented);
    expect(Math.max(once.longest, twice.longest)).toBeLessThanOrEqual(CLUSTER_LIMIT + 32);
  });

  test.each([
    ['a listing', (text) => `<pre><code>${text}</code></pre>`, 'pre'],
    ['a table cell', (text) => `<table><tbody><tr><td>Voce</td><td>${text}</td></tr></tbody></table>`, 'td:last-child'],
  ])('a cluster too long to lay out in %s is parted among text nodes, with nothing added', (_name, html, holder) => {
    const text = `a${ACUTE.repeat(20000)} e poi altro`;
    const container = document.createElement('div');
    container.innerHTML = html(text);
    document.body.append(container);
    paceLongText(container);
    const element = container.querySelector(holder);
    expect(element.textContent === text).toBe(true);
    expect(longestNode(element)).toBeLessThanOrEqual(CLUSTER_LIMIT);
    expect(element.querySelectorAll('*').length).toBe(holder === 'pre' ? 1 : 0);
  });

  test('a cluster as long as the limit is never parted', () => {
    const text = repeat(`a${ACUTE.repeat(CLUSTER_LIMIT - 1)}`, 20000);
    const container = paragraphOf(text);
    paceLongText(container);
    expect(container.textContent === text).toBe(true);
    expect(nodeStarts(container).filter((start) => !startsCluster(text, start))).toEqual([]);
    expect(pieces(container).length).toBeGreaterThan(1);
  });

  test('text read whole is parted only inside clusters too long to lay out', () => {
    const kept = `Testo e${ACUTE.repeat(CLUSTER_LIMIT - 1)} fine `;
    const nodes = (text) => clusterTextNodes(text).map((node) => node.data);
    expect(nodes(kept)).toEqual([kept]);
    const parts = nodes(`${kept}a${ACUTE.repeat(3 * CLUSTER_LIMIT)}`);
    expect(parts.join('') === `${kept}a${ACUTE.repeat(3 * CLUSTER_LIMIT)}`).toBe(true);
    expect(parts.map((part) => part.length)).toEqual([kept.length + CLUSTER_LIMIT, CLUSTER_LIMIT, CLUSTER_LIMIT, 1]);
  });
});

describe('pacing', () => {
  // A waiting piece shows nothing through its shadow root until its turn
  // puts a slot there.
  const drawn = (piece) => Boolean(piece.shadowRoot?.querySelector('slot'));
  const waitingIn = (list) => list.filter((piece) => piece.shadowRoot && !drawn(piece));
  const drawnOf = (list) => list.filter(drawn).length;

  // A clock that moves on by the given steps, in turn, at each reading. A
  // turn reads it before and after laying out what other work left, and
  // when it has drawn; one that waits for the next task stops after two.
  function clockOf(...steps) {
    let now = 0;
    let reads = 0;
    return () => {
      now += steps[reads % steps.length];
      reads += 1;
      return now;
    };
  }

  // How many pieces each turn drew, until none is left waiting.
  function turns(before) {
    const drawn = [];
    while (vi.getTimerCount() > 0) {
      const already = drawnOf(before);
      vi.advanceTimersToNextTimer();
      if (drawnOf(before) > already) drawn.push(drawnOf(before) - already);
    }
    return drawn;
  }

  test('the pieces beyond a task\'s share are drawn in the tasks after, from the end backwards', () => {
    const { pace } = createPacer({ clock: clockOf(0, 0, 25) });
    const text = repeat(BASE64, 10 * PACE_LENGTH);
    const container = paragraphOf(text);
    pace(container);
    const before = pieces(container);
    const share = PACE_LENGTH / RUN_PIECE_LENGTH;
    const waiting = before.length - share / 2;
    for (let earlier = 0; vi.getTimerCount() > 0;) {
      vi.advanceTimersToNextTimer();
      const now = drawnOf(before);
      // Half a share at the end is shown at once; the others are drawn from the end backwards.
      expect(before.map(drawn)).toEqual(before.map((_piece, index) => index < waiting && index >= waiting - now));
      expect(now - earlier).toBeLessThanOrEqual(share);
      earlier = now;
    }
    expect(drawnOf(before)).toBe(waiting);
    expect(container.textContent === text).toBe(true);
    expect(waitingIn(pieces(container))).toEqual([]);
  });

  // The share follows what the last turn cost: a slow turn halves it (down
  // to one piece a turn), a quick one doubles it.
  test.each([
    ['as long as they should', [0, 0, 25], [4, 4, 4, 4, 4, 4, 4, 4, 4, 2]],
    ['twice as long', [0, 0, 50], [4, 2, ...Array(32).fill(1)]],
    ['a tenth as long', [0, 0, 2.5], [4, 8, 16, 10]],
    // Each turn finds other work to lay out first, and waits a task once.
    ['as long as they should, after other work', [0, 40, 0, 40, 25], [4, 4, 4, 4, 4, 4, 4, 4, 4, 2]],
  ])('turns that take %s as the first share should draw', (_name, steps, drawn) => {
    const { pace } = createPacer({ clock: clockOf(...steps) });
    const container = paragraphOf(repeat(BASE64, 40 * RUN_PIECE_LENGTH));
    pace(container);
    expect(turns(pieces(container))).toEqual(drawn);
  });

  test('two messages in one task share the task\'s share, and the later one is drawn first', () => {
    const { pace } = createPacer({ clock: clockOf(0, 0, 25) });
    const first = paragraphOf(repeat(BASE64, 2 * PACE_LENGTH));
    const second = paragraphOf(repeat(BASE64, 2 * PACE_LENGTH));
    pace(first);
    pace(second);
    const [earlier, later] = [pieces(first), pieces(second)];
    vi.advanceTimersToNextTimer();
    expect(drawnOf(later)).toBe(PACE_LENGTH / RUN_PIECE_LENGTH);
    expect(drawnOf(earlier)).toBe(0);
    runTurns();
    expect(drawnOf(later)).toBe(later.length);
    expect(drawnOf(earlier)).toBe(earlier.length - PACE_LENGTH / 2 / RUN_PIECE_LENGTH);
    expect(second.textContent.length).toBe(2 * PACE_LENGTH);
  });

  test('text paced again stays as it is shown, and counts in the task\'s share: new text after it waits', () => {
    const { pace } = createPacer();
    const container = paragraphOf(repeat(BASE64, 10 * PACE_LENGTH));
    pace(container);
    runTurns();
    expect(waitingIn(pieces(container))).toEqual([]);
    const fresh = paragraphOf(repeat(BASE64, 2 * PACE_LENGTH));
    pace([container, fresh]);
    expect(waitingIn(pieces(container))).toEqual([]);
    expect(waitingIn(pieces(fresh))).toEqual(pieces(fresh));
  });

  test('a waiting piece taken off the page and put back is drawn all the same', () => {
    const { pace } = createPacer();
    const text = repeat(BASE64, 4 * PACE_LENGTH);
    const container = paragraphOf(text);
    pace(container);
    container.remove();
    runTurns();
    document.body.append(container);
    expect(container.textContent === text).toBe(true);
    expect(waitingIn(pieces(container))).toEqual([]);
  });
});
