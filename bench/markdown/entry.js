// Entry of the bundle that bench/markdown_cost.py runs inside the app's web
// view: each shape is converted as one section (Markdown, sanitised), timed,
// and set beside the cost the page estimates before converting it.
import { loadRenderLibraries } from '../../ui/src/render_libs.js';
import { COST_LIMIT, sectionCost, splitSections } from '../../ui/src/renderers/answer_sections.js';
import { FORBIDDEN_ATTRIBUTES, FORBIDDEN_TAGS, showAnswer } from '../../ui/src/renderers/markdown.js';
import { SHAPES } from './shapes.js';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The median of up to `runs` timings of `work`, fewer when one is long.
function timed(work, runs = 5) {
  const times = [];
  for (let run = 0; run < runs; run += 1) {
    const start = performance.now();
    work();
    times.push(performance.now() - start);
    if (times[run] > 300) break;
  }
  return median(times);
}

window.markdownCostBench = async function markdownCostBench() {
  const { marked, DOMPurify } = await loadRenderLibraries();
  const convert = (text) => DOMPurify.sanitize(marked.parser(new marked.Lexer(marked.defaults).lex(text)),
    { FORBID_TAGS: [...FORBIDDEN_TAGS], FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES], RETURN_DOM_FRAGMENT: true });
  const holder = document.createElement('div');
  const costs = (text) => splitSections(text).map(({ start, end }) => sectionCost(text.slice(start, end)));
  // A first pass over the cheaper shapes, so that no figure below pays for
  // the engine compiling the converter.
  for (const text of Object.values(SHAPES)) {
    if (Math.max(...costs(text)) <= COST_LIMIT) convert(text);
  }
  const rows = [];
  for (const [name, text] of Object.entries(SHAPES)) {
    rows.push({
      name,
      characters: text.length,
      sections: costs(text).length,
      cost: costs(text).reduce((sum, cost) => sum + cost, 0),
      largest: Math.max(...costs(text)),
      // The whole text converted at once, as no section is refused.
      converted: timed(() => convert(text)),
      // What the page does with it: section by section, a costly one escaped.
      shown: timed(() => showAnswer(holder, text)),
    });
  }
  return { limit: COST_LIMIT, rows };
};
