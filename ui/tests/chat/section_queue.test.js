// The slot states of an answer driven directly, the converter's answers
// coming back in any order: whatever the interleaving of the text's pieces
// and the conversions, every section ends converted whole with the
// definitions of the whole text, as when each conversion comes back at once.
import { marked } from 'marked';
import { describe, expect, test } from 'vitest';
import { configureMarked } from '../../src/renderers/answer/marked_setup.js';
import { convertSection } from '../../src/renderers/answer/section_convert.js';
import { createSectionQueue } from '../../src/renderers/answer/section_queue.js';
import { createCorpus, cutEvery, guideAnswer, seededRandom } from './answer_corpus.js';

configureMarked(marked);

// A queue fed `pieces` of `text` and then the whole text, with the jobs it
// hands out kept in `out`; `answer(index)` converts the job at `index` and
// hands the result back.
function drive(text, pieces, pick) {
  const queue = createSectionQueue();
  const out = [];
  const take = () => {
    for (let job = queue.nextJob(); job !== null; job = queue.nextJob()) out.push(job);
  };
  const answer = (index) => {
    const [job] = out.splice(index, 1);
    queue.arrived(job, convertSection(job, marked));
    take();
  };
  let sofar = '';
  for (const piece of pieces) {
    sofar += piece;
    queue.update(sofar, false);
    take();
    for (let index = pick(out.length); index !== null && out.length > 0; index = pick(out.length)) answer(index);
  }
  queue.update(text, true);
  take();
  while (out.length > 0) answer(pick(out.length) ?? 0);
  return queue;
}

// What the slots show at the end: the HTML of each, or its escaped text.
const shown = (queue) => queue.slots.map((slot) => (slot.plain ? ['plain', queue.sourceOf(slot)] : [slot.convertedTo, slot.html]));

// Each job answered as soon as it is posted, in order.
const inOrder = (text, pieces) => shown(drive(text, pieces, (count) => (count > 0 ? 0 : null)));

// Jobs answered late: after each piece some of those out, each picked at random.
function atRandom(random) {
  return (count) => (count > 0 && random() < 0.6 ? Math.floor(random() * count) : null);
}

const DEFINED_AFTER_USE = [
  ['300 paragraphs, the definition in the last section, in 4 KB pieces', guideAnswer(300), 4096],
  ['40 paragraphs in 64-character pieces', guideAnswer(40), 64],
  ['a definition in a list item after its use', 'Vedi [il contratto][c].\n\n- [c]: https://example.com/c\n- altra voce\n\nFine.', 5],
  ['a definition in a quote after its use', 'Vedi [il contratto][c].\n\n> [c]: https://example.com/c\n\nFine [c].', 3],
  ['two definitions of a label, the first one wins', 'Vedi [a].\n\n[a]: https://example.com/uno\n\nAncora [a].\n\n[a]: https://example.com/due\n', 4],
  ['labels that differ in case from their definitions', 'Vedi [Straße] e [Il Contratto].\n\nAltro.\n\n[STRASSE]: https://example.com/s\n\n[il contratto]: https://example.com/c', 6],
  ['a label named like a member of every object', 'Vedi [constructor] e [toString].\n\n[constructor]: https://example.com/c\n', 7],
];

describe('definitions after their uses, conversions back in any order', () => {
  test.each(DEFINED_AFTER_USE)('%s', (_name, text, step) => {
    const expected = inOrder(text, cutEvery(text, step));
    const hrefs = expected.flatMap(([, html]) => [...String(html).matchAll(/href="([^"]*)"/g)].map((match) => match[1]));
    expect(hrefs.length).toBeGreaterThan(0);
    for (let seed = 1; seed <= 12; seed += 1) {
      const queue = drive(text, cutEvery(text, step), atRandom(seededRandom(seed)));
      expect(shown(queue), `seed ${seed}`).toEqual(expected);
      expect([queue.busy(), queue.openWanted()]).toEqual([false, false]);
    }
  });

  test('the open last section converted while open and answered once it has ended still gives its definitions', () => {
    const text = 'Vedi [g].\n\n[g]: https://example.com/g\n';
    const queue = createSectionQueue();
    queue.update(text, false);
    const [use, open] = [queue.nextJob(), queue.nextJob()];
    expect([use.source, open.source, open.define]).toEqual(['Vedi [g].\n\n', '[g]: https://example.com/g\n', false]);
    queue.arrived(use, convertSection(use, marked));
    queue.update(text, true);
    expect(queue.nextJob()).toBe(null);
    queue.arrived(open, convertSection(open, marked));
    const defining = queue.nextJob();
    expect([defining.source, defining.define]).toEqual(['[g]: https://example.com/g\n', true]);
    queue.arrived(defining, convertSection(defining, marked));
    const again = queue.nextJob();
    expect(again.source).toBe('Vedi [g].\n\n');
    queue.arrived(again, convertSection(again, marked));
    expect(queue.slots[0].html).toBe('<p>Vedi <a href="https://example.com/g">g</a>.</p>\n');
    expect([queue.nextJob(), queue.busy()]).toEqual([null, false]);
  });
});

describe('random answers', () => {
  test('streamed in random pieces, conversions back in random order, end as converted in order', () => {
    const random = seededRandom(20270311);
    const corpus = createCorpus(random);
    for (let n = 0; n < 60; n += 1) {
      const text = corpus.answer();
      const pieces = corpus.pieces(text);
      expect(shown(drive(text, pieces, atRandom(random))), `answer ${n}: ${JSON.stringify(text)}`).toEqual(inOrder(text, pieces));
    }
  });
});
