// Chat core benchmark workload: chunking throughput and retrieval latency.
// It only prints figures; the caller supplies the clock and the printer so
// the same workload runs under Node and inside the window's JavaScript
// engine (see run_jsc.sh).

import { buildChatContext } from '../../ui/src/core/context_builder.js';
import { chunkText, createDocumentStore, foldText } from '../../ui/src/core/document_store.js';
import { createRetrievalAdapter, rankChunks } from '../../ui/src/core/retrieval.js';
// A small deterministic generator, so every run measures the same texts.
import { seededRandom } from '../../ui/tests/chat/answer_corpus.js';

// Word frequencies follow a Zipf law over a vocabulary of about 6,000
// words, as in running text: function words first, then contract terms,
// then pseudo-words built from Italian syllables (some accented).
const FUNCTION_WORDS = [
  'di', 'e', 'il', 'la', 'che', 'a', 'per', 'in', 'del', 'della', 'è', 'non', 'al', 'le', 'con', 'dei', 'una',
  'un', 'da', 'si', 'alla', 'nel', 'delle', 'sono', 'gli', 'dalla', 'più', 'può', 'sarà', 'entro', 'secondo',
];
const DOMAIN_WORDS = [
  'contratto', 'fornitura', 'parte', 'servizi', 'articolo', 'clausola', 'società', 'fornitore', 'cliente',
  'obblighi', 'garanzia', 'pagamento', 'fattura', 'durata', 'rinnovo', 'recesso', 'riservatezza', 'dati',
  'trattamento', 'sicurezza', 'livelli', 'servizio', 'assistenza', 'manutenzione', 'qualità', 'perché',
  'città', 'attività', 'responsabilità', 'notifica', 'giorni', 'valore', 'corrispettivo', 'risoluzione',
  'penale', 'ritardo', 'consegna', 'inadempienza', 'risarcimento', 'lesa', 'premesse', 'l’importo', '10%',
];
const SYLLABLES = ['ca', 'to', 're', 'men', 'zio', 'ne', 'lo', 'ri', 'sta', 'pro', 'con', 'tà', 'vi', 'de', 'mo', 'ga', 'fi', 'tu', 'sé', 'bi'];

function vocabulary(random) {
  const words = [...FUNCTION_WORDS, ...DOMAIN_WORDS];
  const seen = new Set(words);
  while (words.length < 6000) {
    let word = '';
    const count = 2 + Math.floor(random() * 3);
    for (let i = 0; i < count; i += 1) word += SYLLABLES[Math.floor(random() * SYLLABLES.length)];
    if (!seen.has(word)) { seen.add(word); words.push(word); }
  }
  return words;
}

function zipfSampler(words, random) {
  const cumulative = [];
  let total = 0;
  for (let rank = 1; rank <= words.length; rank += 1) {
    total += 1 / rank;
    cumulative.push(total);
  }
  return () => {
    const target = random() * total;
    let low = 0;
    let high = cumulative.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (cumulative[middle] < target) low = middle + 1;
      else high = middle;
    }
    return words[low];
  };
}

function makeWriter(seed) {
  const random = seededRandom(seed);
  const pick = zipfSampler(vocabulary(seededRandom(1)), random);
  const sentence = () => {
    const count = 8 + Math.floor(random() * 13);
    const words = [];
    for (let i = 0; i < count; i += 1) words.push(pick());
    const first = words[0];
    words[0] = first[0].toUpperCase() + first.slice(1);
    return `${words.join(' ')}.`;
  };
  const paragraph = (minLength) => {
    let text = sentence();
    while (text.length < minLength) text += ` ${sentence()}`;
    return text;
  };
  return { random, paragraph };
}

function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff) { bytes += 4; i += 1; } else bytes += 3;
  }
  return bytes;
}

// Files of about 20 KB: paragraphs of 250 to 900 units, some long ones that
// are cut into windows, CR LF line ends in every other file.
function makeFiles(totalBytes, seed) {
  const writer = makeWriter(seed);
  const files = [];
  let bytes = 0;
  for (let n = 0; bytes < totalBytes; n += 1) {
    const paragraphs = [];
    let length = 0;
    while (length < 20000) {
      const long = writer.random() < 0.05;
      const text = writer.paragraph(long ? 2500 + writer.random() * 2000 : 250 + writer.random() * 650);
      paragraphs.push(text);
      length += text.length + 2;
    }
    const text = paragraphs.join(n % 2 ? '\r\n\r\n' : '\n\n');
    bytes += utf8Length(text);
    files.push({ path: `/bench/f${n}.txt`, relativePath: `f${n}.txt`, name: `f${n}.txt`, text });
  }
  return { files, bytes };
}

function percentile(sorted, p) {
  const index = Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1);
  return sorted[Math.max(0, index)];
}

// Runs `work` three times and answers the median time in ms; the first,
// cold run counts like the others, as a user's first indexing would.
function medianOfThree(now, work) {
  const times = [];
  let answer;
  for (let i = 0; i < 3; i += 1) {
    const started = now();
    answer = work();
    times.push(now() - started);
  }
  times.sort((a, b) => a - b);
  return { ms: times[1], answer };
}

function rate(megabytes, ms) {
  return `${ms.toFixed(0)} ms, ${(megabytes / (ms / 1000)).toFixed(1)} MB/s`;
}

function benchChunking({ now, print }) {
  const { files, bytes } = makeFiles(16e6, 7);
  const megabytes = bytes / 1e6;

  const chunking = medianOfThree(now, () => {
    let count = 0;
    for (const file of files) count += chunkText(file.text).length;
    return count;
  });
  print(`chunkText: ${megabytes.toFixed(1)} MB in ${files.length} files -> ${chunking.answer} chunks, `
    + `median of 3: ${rate(megabytes, chunking.ms)}`);

  const pieces = [];
  for (const file of files) for (const chunk of chunkText(file.text)) pieces.push(chunk);
  const pieceBytes = pieces.reduce((sum, piece) => sum + utf8Length(piece), 0) / 1e6;
  const folding = medianOfThree(now, () => {
    for (const piece of pieces) foldText(piece);
  });
  print(`foldText over the chunks: ${pieceBytes.toFixed(1)} MB, median of 3: ${rate(pieceBytes, folding.ms)}`);

  const source = { id: 'k-bench', name: 'Bench' };
  const indexing = medianOfThree(now, () => createDocumentStore().indexSource(source, files));
  print(`indexSource (chunking, folding, term index): ${indexing.answer.chunkCount} chunks, `
    + `median of 3: ${rate(megabytes, indexing.ms)}`);
}

// Files of three paragraphs (about 1,200 units), one chunk each, so the
// chunk count is exact.
function makeChunkFiles(count, seed) {
  const writer = makeWriter(seed);
  const files = [];
  for (let n = 0; n < count; n += 1) {
    const paragraphs = [];
    for (let p = 0; p < 3; p += 1) paragraphs.push(writer.paragraph(300 + writer.random() * 120));
    files.push({ path: `/bench/c${n}.txt`, relativePath: `c${n}.txt`, name: `contratto ${n}.txt`, text: paragraphs.join('\n\n') });
  }
  return files;
}

function timeRuns(now, runs, work) {
  const times = [];
  let answer;
  for (let i = 0; i < runs + 5; i += 1) {
    const started = now();
    answer = work();
    const elapsed = now() - started;
    if (i >= 5) times.push(elapsed);
  }
  times.sort((a, b) => a - b);
  return { times, answer };
}

// Three questions: one whose common words match nearly every chunk, one of
// two rarer words, one that matches nothing. Each is timed through the
// adapter and, for comparison, as a plain scan of every chunk of the named
// source.
function questions() {
  const words = vocabulary(seededRandom(1));
  return [
    ['common words', '@Bench quale penale per il ritardo della consegna?'],
    ['rare words', `@Bench ${words[2500]} ${words[4500]}`],
    ['no match', '@Bench garbuglio xilofono'],
  ];
}

async function benchRetrieval({ now, print, sizes }) {
  for (const size of sizes) {
    const named = { id: 'k-named', name: 'Bench', sourceToken: '@Bench', status: 'ready', active: true, files: size };
    const other = { id: 'k-other', name: 'Altro', sourceToken: '@Altro', status: 'ready', active: true, files: 1000 };
    const state = { orlume: [named, other], strictMode: false, sourceMode: false, runtime: { mode: 'llama' } };
    const store = createDocumentStore();
    const files = makeChunkFiles(size, size);
    const indexStarted = now();
    const indexed = store.indexSource(named, files);
    const indexMs = now() - indexStarted;
    store.indexSource(other, makeChunkFiles(1000, 3));
    const adapter = createRetrievalAdapter({ store, getState: () => state });
    print(`retrieval over ${indexed.chunkCount} chunks of the named source (+1000 unnamed), indexed in ${indexMs.toFixed(0)} ms:`);

    const runs = size >= 50000 ? 40 : size >= 10000 ? 100 : 300;
    const scanRuns = size >= 50000 ? 10 : size >= 10000 ? 30 : 100;
    for (const [label, question] of questions()) {
      const context = buildChatContext({ messages: [] }, question, state);
      // The search does all its work before it answers its promise; the
      // wait for the promise's turn is left out of the timing.
      let pending;
      const searched = timeRuns(now, runs, () => {
        pending = adapter.search(buildChatContext({ messages: [] }, question, state), {});
        return pending;
      });
      const results = await pending;
      const scanned = timeRuns(now, scanRuns, () => rankChunks(context, store.getChunks([named.id])));
      const same = JSON.stringify(results) === JSON.stringify(scanned.answer);
      print(`  ${label}: p50 ${percentile(searched.times, 50).toFixed(2)} ms, p95 ${percentile(searched.times, 95).toFixed(2)} ms `
        + `(${runs} runs, ${results.length} results); plain scan p95 ${percentile(scanned.times, 95).toFixed(2)} ms`
        + `${same ? '' : ' DIFFERENT RESULTS'}`);
    }
  }
}

export async function runBenchmarks({ now, print, sizes = [1000, 10000, 100000] }) {
  benchChunking({ now, print });
  await benchRetrieval({ now, print, sizes });
}
