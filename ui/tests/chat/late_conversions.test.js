// Answers whose conversions come back late and in any order, as a busy
// worker answers: streamed, reopened once (the live row's rendering kept)
// and reopened again (converted afresh), each ends exactly as the same text
// converted at once section by section, which the CommonMark page test holds
// to the whole text converted at once. The inputs are answers whose link
// definitions come after their uses and the CommonMark examples.
import commonmarkExamples from 'commonmark-spec';
import { afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { cutEvery, guideAnswer, letRunnerIn, seededRandom } from './answer_corpus.js';

let libraries;
let markdown;
let convertSection;

beforeAll(async () => {
  const { loadRenderLibraries } = await import('../../src/render_libs.js');
  libraries = await loadRenderLibraries();
  markdown = await import('../../src/renderers/markdown.js');
  ({ convertSection } = await import('../../src/renderers/answer/section_convert.js'));
});

afterEach(() => {
  markdown.setAnswerConverter(null);
  vi.useRealTimers();
});

// A converter that keeps every job until the test lets some of them come
// back, each picked at random among those out.
function lateConverter(random) {
  const out = [];
  const answer = () => {
    const [entry] = out.splice(Math.floor(random() * out.length), 1);
    if (entry.live()) entry.done(convertSection(entry.job, libraries.marked));
  };
  return {
    convert(job, done, { live = () => true } = {}) {
      out.push({ job, done, live });
    },
    answerSome() {
      while (out.length > 0 && random() < 0.6) answer();
    },
    // Lets everything come back, the pacing timers run between answers.
    drain() {
      for (let round = 0; round < 10_000 && (out.length > 0 || vi.getTimerCount() > 0); round += 1) {
        if (out.length > 0) answer();
        else vi.runOnlyPendingTimers();
      }
    },
  };
}

// The three ways the answer is shown with conversions coming back late:
// [how, its HTML].
async function lateRenderings(text, pieces, seed) {
  const random = seededRandom(seed);
  const converter = lateConverter(random);
  markdown.setAnswerConverter(converter);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
  const element = document.createElement('div');
  const answer = markdown.createStreamingAnswer(element);
  let sofar = '';
  for (const piece of pieces) {
    sofar += piece;
    answer.update(sofar);
    converter.answerSome();
    vi.advanceTimersByTime(Math.floor(random() * 150));
  }
  answer.update(text, true);
  answer.finish(text);
  converter.drain();
  await answer.settled();
  const shown = [['streamed', element.innerHTML]];
  for (const how of ['reopened once', 'reopened again']) {
    const row = document.createElement('div');
    markdown.showAnswer(row, text);
    converter.drain();
    await markdown.answerSettled(row);
    shown.push([how, row.innerHTML]);
  }
  vi.useRealTimers();
  markdown.setAnswerConverter(null);
  return shown;
}

const DEFINED_AFTER_USE = [
  ['300 paragraphs using a label defined in the last section, in 4 KB pieces', guideAnswer(300), 4096, 300],
  ['40 paragraphs in 64-character pieces', guideAnswer(40), 64, 40],
  ['a definition in a list item after its use', 'Vedi [il contratto][c].\n\n- [c]: https://example.com/c\n- altra voce\n\nFine.', 5, 1],
  ['two definitions of a label in separate sections', 'Vedi [a].\n\n[a]: https://example.com/uno\n\nAncora [a].\n\n[a]: https://example.com/due\n', 4, 2],
];

describe('link definitions after their uses', () => {
  test.each(DEFINED_AFTER_USE)('%s: every link, streamed and reopened', async (_name, text, step, count) => {
    const expected = markdown.renderMarkdown(text);
    const holder = document.createElement('div');
    holder.innerHTML = expected;
    expect(holder.querySelectorAll('a[href^="https://example.com/"]')).toHaveLength(count);
    for (let seed = 1; seed <= 6; seed += 1) {
      await letRunnerIn();
      for (const [how, html] of await lateRenderings(text, cutEvery(text, step), seed)) expect(html, `${how}, seed ${seed}`).toBe(expected);
    }
  });
});

const PLACES = [
  ['alone', (text) => text],
  ['between paragraphs', (text) => `Intro\n\n${text}\n\nOutro`],
];

const examples = commonmarkExamples.tests.map(({ markdown: text, number }) => ({ number, text: text.replace(/→/g, '\t') }));

describe('the CommonMark examples', () => {
  test.each(PLACES)('%s, streamed in pieces of 7 and reopened, show as converted at once', async (_place, make) => {
    const differing = [];
    for (const { number, text: example } of examples) {
      await letRunnerIn();
      const text = make(example);
      const expected = markdown.renderMarkdown(text);
      for (const [how, html] of await lateRenderings(text, cutEvery(text, 7), number)) {
        if (html !== expected) differing.push(`example ${number}, ${how}`);
      }
    }
    expect(differing).toEqual([]);
  });
});
