// Which sections of an answer are to be converted, in what order, and what
// each shows: the slot states of an answer's rendering. An answer is cut
// into sections (section_scanner.js), each converted on its own by a
// converter that answers later (section_converter.js) and drawn by the slot
// painter (slot_painter.js); this module decides, and touches neither the
// DOM nor a timer, so that a test can drive any order of text and answers.
//
// A slot stands for one section: `start`, and `end` once the line after it
// shows where it ends (null while it is the open last section). It shows the
// converted HTML `html` (cut into `parts` when it is long) standing for its
// first `convertedTo` characters, then the rest as escaped text. A slot has
// at most one job out at a time (`job`), and the converter may answer the
// jobs of different slots in any order. An ended slot is
//   complete: its definitions are read from its whole text (`found`), and
//     it shows the conversion of its whole text made with the definitions
//     known now for every label its text holds;
//   plain: its conversion missed its deadline or failed, so it is escaped
//     text for good;
//   or wanted: anything else, and it is converted (again) as soon as it has
//     no job out.
// The open last section is converted again as it grows. One whose
// conversion misses is not tried again until it ends (`missed`). A
// conversion of it that comes back after its text grew is kept aside
// (`staged`) and shown only if the next one is late; a slot whose
// conversions lag behind its text (`lagged`) has its next ones cut at a line
// end, so that what is converted ends where escaped text can start.
//
// Link references are the one thing that reaches across sections. The
// definitions known are those of the sections read so far, taken in the
// order of the text whatever order they came back in (the first definition
// of a label wins, as in the converter). The open last section's
// definitions, read from its complete lines at each of its conversions,
// count as soon as they are read, and are replaced by those of its whole
// text once it has ended. Each ended section knows the labels its text may
// use; a conversion is sent the definitions of those labels only, and is
// stale, to be converted again, when one of them now has another definition
// than the one it was made with. A change to a label's definition reaches
// the sections that hold the label through an index of labels to sections,
// so that no change walks every section.
import { createSectionScanner, mayDefineLinks } from './section_scanner.js';

/** Whether `at` is the start of the text or of one of its lines. */
const atLineStart = (text, at) => at === 0 || text[at - 1] === '\n';

const NO_DEFINITIONS = Object.freeze(Object.create(null));

// Whether two definitions of a label lead to the same link.
const sameDefinition = (one, other) => one?.href === other?.href && one?.title === other?.title;

// The definition of `label` in `definitions`, if it has one of its own (a
// label may be named like a member every object has).
const definitionIn = (definitions, label) => (definitions && Object.hasOwn(definitions, label) ? definitions[label] : undefined);

// A label as the converter folds it to look it up: trimmed, its runs of
// blanks and line ends one space, its case folded.
const foldLabel = (text) => text.trim().replace(/[ \t\r\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();

// The quote and list markers that may start a line inside a label that
// spans lines: the converter reads the label without them.
const LINE_MARKERS = /\n[ \t]*(?:(?:>|[-+*](?=[ \t])|\d{1,9}[.)](?=[ \t]))[ \t]*)+/g;

// Labels are at most this long: a longer bracketed text is no label.
const LABEL_LIMIT = 1000;

/**
 * The labels `text` may use: the folded text between every "[" and the
 * next "]" with no other bracket between them (escaped brackets aside).
 * A label that spans lines is also taken without the markers of the
 * containers those lines start with. One pass over the text.
 */
function labelsIn(text) {
  const labels = new Set();
  let open = -1;
  for (let at = text.indexOf('['); at !== -1 && at < text.length; at += 1) {
    const char = text[at];
    if (char === '\\') {
      at += 1;
    } else if (char === '[') {
      open = at;
    } else if (char === ']' && open !== -1) {
      const inner = text.slice(open + 1, at);
      open = -1;
      if (inner.length >= LABEL_LIMIT) continue;
      labels.add(foldLabel(inner));
      if (inner.includes('\n')) labels.add(foldLabel(inner.replace(LINE_MARKERS, ' ')));
    } else if (open === -1) {
      // Nothing to read up to the next bracket.
      const next = text.indexOf('[', at);
      if (next === -1) break;
      at = next - 1;
    }
  }
  return labels;
}

// The definitions of `links` that a text holding `labels` may use.
function linksFor(links, labels) {
  const some = {};
  for (const label of labels) if (Object.hasOwn(links, label)) some[label] = links[label];
  return some;
}

/**
 * The slot states of one answer's text. `update` reads the text as it
 * grows; `nextJob` hands out the conversions to make; `arrived` takes a
 * conversion back, in any order, and answers what the slot now shows.
 */
export function createSectionQueue() {
  let text = '';
  let final = false;
  const scanner = createSectionScanner();
  const slots = [];
  // The definition in force of each label, which section gives it, and
  // every section that defines it (label → index of the section → definition).
  const links = Object.create(null);
  const definers = new Map();
  // Ended sections by the labels their text holds.
  const users = new Map();
  // How many times a label's definition changed: the open section, which
  // has no place in `users`, compares its conversion's count with it.
  let changes = 0;
  // Ended slots that may want a conversion, by index: the next in the
  // order of the text is the least index not taken yet.
  const wanted = createIndexHeap();
  let inFlight = 0;

  const sourceOf = (slot) => text.slice(slot.start, slot.end ?? text.length);

  const want = (slot) => wanted.add(slot.index);

  // The labels a slot's text may use: kept once the slot has ended.
  function labelsOf(slot) {
    if (slot.end === null) return labelsIn(sourceOf(slot));
    slot.labels ??= labelsIn(sourceOf(slot));
    return slot.labels;
  }

  // A section whose text cannot define a link has no definitions to read.
  function ended(slot) {
    if (!mayDefineLinks(sourceOf(slot))) {
      slot.found = NO_DEFINITIONS;
      provide(slot, NO_DEFINITIONS);
    }
    for (const label of labelsOf(slot)) {
      if (!users.has(label)) users.set(label, new Set());
      users.get(label).add(slot);
    }
    // Definitions changed while it was open reach it from now on; those
    // changed since its last conversion make that conversion stale.
    slot.stale = slot.html !== null && [...slot.labels].some((label) => differs(slot, label));
    want(slot);
  }

  function addSlot(start, end) {
    const slot = {
      index: slots.length, start, end, plain: false, html: null, parts: null, convertedTo: 0, used: NO_DEFINITIONS, seen: 0,
      found: null, provides: NO_DEFINITIONS, labels: null, stale: false, job: null, staged: null, lagged: false, missed: false,
    };
    slots.push(slot);
    if (end !== null) ended(slot);
    return slot;
  }

  // Whether the slot's conversion gives `label` another definition than
  // the one in force: what it used is the definition it was given, else
  // the section's own.
  const differs = (slot, label) => !sameDefinition(definitionIn(slot.used, label) ?? definitionIn(slot.found, label), definitionIn(links, label));

  // Whether the slot's conversion must be made again: a label its text
  // holds has another definition now than the conversion used.
  function isStale(slot) {
    if (slot.html === null) return false;
    if (slot.end !== null) return slot.stale;
    if (slot.seen === changes) return false;
    for (const label of labelsOf(slot)) if (differs(slot, label)) return true;
    slot.seen = changes;
    return false;
  }

  function complete(slot) {
    if (slot.plain) return true;
    if (slot.end === null || slot.found === null) return false;
    return slot.convertedTo === slot.end - slot.start && !isStale(slot);
  }

  // The definition of `label` is now that of the first section defining
  // it; the ended sections whose conversion used another are wanted again.
  function settleLabel(label) {
    const defined = definers.get(label);
    let first = null;
    for (const index of defined?.keys() ?? []) if (first === null || index < first) first = index;
    const definition = first === null ? undefined : defined.get(first);
    if (sameDefinition(definition, definitionIn(links, label))) return;
    if (definition === undefined) delete links[label];
    else links[label] = definition;
    changes += 1;
    for (const other of users.get(label) ?? []) {
      if (other.html !== null && differs(other, label)) {
        other.stale = true;
        want(other);
      }
    }
  }

  // The definitions the slot gives now (read from its whole text, or from
  // the complete lines of the open section) replace those it gave before.
  function provide(slot, found) {
    const before = slot.provides;
    slot.provides = found;
    const touched = new Set();
    for (const [label, definition] of Object.entries(before)) {
      if (!sameDefinition(definition, definitionIn(found, label))) touched.add(label);
    }
    for (const [label, definition] of Object.entries(found)) {
      if (!sameDefinition(definition, definitionIn(before, label))) touched.add(label);
    }
    for (const label of touched) {
      if (!definers.has(label)) definers.set(label, new Map());
      const defined = definers.get(label);
      if (Object.hasOwn(found, label)) defined.set(slot.index, found[label]);
      else defined.delete(slot.index);
      if (defined.size === 0) definers.delete(label);
      settleLabel(label);
    }
  }

  function post(slot) {
    const isEnded = slot.end !== null;
    let source = sourceOf(slot);
    if (!isEnded && slot.lagged) {
      const cut = source.lastIndexOf('\n') + 1;
      if (cut > slot.convertedTo) source = source.slice(0, cut);
    }
    // The open section's definitions are read from its complete lines,
    // which no later text can change but for a title on the next line.
    const defineTo = !isEnded && mayDefineLinks(source) ? source.lastIndexOf('\n') + 1 : 0;
    const job = {
      slot, source, links: linksFor(links, isEnded ? labelsOf(slot) : labelsIn(source)), length: source.length, seen: changes,
      define: isEnded && slot.found === null, defineTo,
    };
    slot.job = job;
    inFlight += 1;
    return job;
  }

  function openWanted() {
    const open = slots[slots.length - 1];
    if (!open || open.end !== null || open.missed) return false;
    return open.convertedTo < sourceOf(open).length || isStale(open);
  }

  return {
    slots,
    sourceOf,
    get text() {
      return text;
    },
    get final() {
      return final;
    },

    /**
     * Reads `next`, the whole answer so far, which continues the text read
     * before; `isFinal` once no more text will come. Answers the index of
     * the first slot whose text may have changed.
     */
    update(next, isFinal) {
      text = next;
      final = isFinal;
      const starts = scanner.scan(text, isFinal);
      const endOf = (index) => (index + 1 < starts.length ? starts[index + 1] : isFinal ? text.length : null);
      const firstChanged = Math.max(0, slots.length - 1);
      const open = slots[slots.length - 1];
      if (open && open.end === null) {
        open.end = endOf(open.index);
        if (open.end !== null) ended(open);
      }
      for (let index = slots.length; index < starts.length; index += 1) addSlot(starts[index], endOf(index));
      return firstChanged;
    },

    /**
     * The next conversion to post, marked as out, or null: the wanted ended
     * sections in the order of the text, then the open one when
     * `openAllowed()` says its turn has come (asked only when it wants one).
     * A slot with a job out waits for its answer, which tells whether it is
     * still wanted.
     */
    nextJob(openAllowed = () => true) {
      while (wanted.size > 0) {
        const slot = slots[wanted.take()];
        if (slot.job === null && !complete(slot)) return post(slot);
      }
      const open = slots[slots.length - 1];
      if (openWanted() && open.job === null && openAllowed()) return post(open);
      return null;
    },

    /**
     * Takes back the conversion of `job` (`result` null when it missed or
     * failed) and answers what its slot shows now:
     *  - "plain": the ended section is escaped text for good;
     *  - "missed": the open section's conversion missed; its text shows as
     *    escaped text until it ends;
     *  - "current": `html` stands for all of the slot's text;
     *  - "partial": `html` stands for the slot's text up to a line end, the
     *    rest of it is to be shown as escaped text;
     *  - "staged": the text grew since, and the conversion waits aside.
     */
    arrived(job, result) {
      const { slot } = job;
      slot.job = null;
      inFlight -= 1;
      // A section that misses its deadline is escaped text, and reads as
      // defining nothing.
      if (job.define) {
        slot.found = result?.found ?? NO_DEFINITIONS;
        provide(slot, slot.found);
      } else if (job.defineTo > 0 && slot.end === null && result?.found) {
        provide(slot, result.found);
      }
      const source = sourceOf(slot);
      const current = job.length === source.length;
      let outcome;
      if (result?.html == null) {
        if (current && slot.end !== null) {
          slot.plain = true;
          slot.convertedTo = job.length;
          slot.html = null;
          slot.parts = null;
          slot.staged = null;
          outcome = 'plain';
        } else {
          slot.missed = true;
          outcome = 'missed';
        }
      } else if (current || atLineStart(source, job.length)) {
        // A conversion of the text up to a line end is shown at once, the
        // rest of the text after it as escaped text.
        Object.assign(slot, {
          convertedTo: job.length, html: result.html, parts: result.parts ?? null, used: job.links, seen: job.seen, staged: null,
        });
        slot.stale = slot.end !== null && [...labelsOf(slot)].some((label) => differs(slot, label));
        outcome = current ? 'current' : 'partial';
      } else {
        // The text grew since: this conversion is shown only if the next one
        // is late.
        slot.staged = { html: result.html, parts: result.parts ?? null, length: job.length, used: job.links, seen: job.seen };
        slot.lagged = true;
        outcome = 'staged';
      }
      if (slot.end !== null && !complete(slot)) want(slot);
      return outcome;
    },

    /**
     * The slot's text has waited too long for its conversion: it is shown
     * as what is converted of it, then the rest as escaped text. A
     * conversion kept aside that ends at a line end is shown now; one that
     * ends inside a line is not shown with the rest after it, which would
     * cut a word in two: the slot is then all escaped text until its next
     * conversion comes back, and its next conversions stop at a line end.
     * Answers "staged" (the kept conversion is shown), "cleared" (nothing
     * converted is shown) or "kept".
     */
    lag(slot) {
      const source = sourceOf(slot);
      const { staged } = slot;
      slot.staged = null;
      slot.lagged = true;
      if (staged && staged.length > slot.convertedTo && atLineStart(source, staged.length)) {
        Object.assign(slot, { convertedTo: staged.length, html: staged.html, parts: staged.parts, used: staged.used, seen: staged.seen });
        slot.stale = slot.end !== null && [...labelsOf(slot)].some((label) => differs(slot, label));
        return 'staged';
      }
      if (!atLineStart(source, slot.convertedTo)) {
        slot.convertedTo = 0;
        slot.html = null;
        slot.parts = null;
        return 'cleared';
      }
      return 'kept';
    },

    /** Whether the open last section wants a conversion it has not had. */
    openWanted,

    /** Whether a conversion is out or an ended section wants one. */
    busy() {
      if (inFlight > 0) return true;
      // Slots taken care of are dropped from the front as they are met, so
      // that asking again costs nothing.
      while (wanted.size > 0) {
        const slot = slots[wanted.peek()];
        if (slot.job === null && !complete(slot)) return true;
        wanted.take();
      }
      return false;
    },

    /** Forgets every conversion out and every section waiting: their answers will not be taken. */
    drop() {
      wanted.clear();
      inFlight = 0;
    },
  };
}

// A set of indexes taken least first: a binary heap with a membership set,
// each addition and taking costing the logarithm of its size.
function createIndexHeap() {
  const heap = [];
  const members = new Set();
  const swap = (one, other) => {
    [heap[one], heap[other]] = [heap[other], heap[one]];
  };
  return {
    get size() {
      return heap.length;
    },
    add(index) {
      if (members.has(index)) return;
      members.add(index);
      heap.push(index);
      for (let at = heap.length - 1; at > 0;) {
        const parent = (at - 1) >> 1;
        if (heap[parent] <= heap[at]) break;
        swap(parent, at);
        at = parent;
      }
    },
    peek() {
      return heap[0];
    },
    take() {
      const least = heap[0];
      members.delete(least);
      const last = heap.pop();
      if (heap.length > 0) {
        heap[0] = last;
        for (let at = 0; ;) {
          const left = 2 * at + 1;
          const right = left + 1;
          let smallest = at;
          if (left < heap.length && heap[left] < heap[smallest]) smallest = left;
          if (right < heap.length && heap[right] < heap[smallest]) smallest = right;
          if (smallest === at) break;
          swap(at, smallest);
          at = smallest;
        }
      }
      return least;
    },
    clear() {
      heap.length = 0;
      members.clear();
    },
  };
}
