// Which sections of an answer are to be converted, in what order, and what
// each shows: the slot states of an answer's rendering. An answer is cut
// into sections (section_scanner.js), each converted on its own by a
// converter that answers later (section_converter.js) and drawn by the slot
// painter (slot_painter.js); this module decides, and touches neither the
// DOM nor a timer, so that a test can drive any order of text and answers.
//
// A slot stands for one section: `start`, and `end` once the line after it
// shows where it ends (null while it is the open last section). It shows the
// converted HTML `html` standing for its first `convertedTo` characters, then
// (while the answer streams) the rest as escaped text. A slot has at most
// one job out at a time (`job`). States of a slot:
//   waiting (not yet converted as ended, or its conversion is stale)
//     → done (converted whole) or plain (its conversion missed its deadline
//       or failed: escaped text for good).
// An open section whose conversion misses is not tried again until it ends
// (`missed`). A conversion of an open section that comes back after its text
// grew is kept aside (`staged`) and shown only if the next one is late; a
// slot whose conversions lag behind its text (`lagged`) has its next ones cut
// at a line end, so that what is converted ends where escaped text can start.
//
// Link references are the one thing that reaches across sections: every
// section is converted knowing the definitions found in the others, and a
// section already converted is converted again when a definition found later
// names a label its text holds.
import { createSectionScanner, mayDefineLinks } from './section_scanner.js';

// Labels as the converter compares them, and a section's text the same way:
// a section can use a label only when its text holds it.
const foldLabel = (text) => text.replace(/[ \t\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();

/** Whether `at` is the start of the text or of one of its lines. */
export const atLineStart = (text, at) => at === 0 || text[at - 1] === '\n';

// Adds the definitions `found` not yet known; the first definition of a
// label wins, and sections report theirs in the order of the text. Answers
// the labels added.
function addDefinitions(links, found) {
  const added = Object.keys(found ?? {}).filter((label) => !(label in links));
  for (const label of added) links[label] = found[label];
  return added;
}

/**
 * The slot states of one answer's text. `update` reads the text as it
 * grows; `nextJob` hands out the conversions to make; `arrived` takes a
 * conversion back and answers what the slot now shows.
 */
export function createSectionQueue() {
  let text = '';
  let final = false;
  const scanner = createSectionScanner();
  const slots = [];
  const links = Object.create(null);
  let labels = [];
  // Ended sections still to be posted, in the order of the text (stale ones
  // after them); posting stops at one that cannot be posted yet, so that
  // definitions are always read in the order of the text.
  let order = [];
  let inFlight = 0;

  const sourceOf = (slot) => text.slice(slot.start, slot.end ?? text.length);

  function addSlot(start, end) {
    const slot = {
      index: slots.length, start, end, state: 'waiting', html: null, convertedTo: 0,
      job: null, staged: null, lagged: false, defined: false, labels: 0, missed: false,
    };
    slots.push(slot);
    if (end !== null) order.push(slot);
    return slot;
  }

  // Whether a converted section must be converted again: a definition found
  // since names a label its text holds. One that names none is marked seen.
  function isStale(slot) {
    if (slot.state !== 'done' || slot.labels === labels.length) return false;
    const folded = foldLabel(sourceOf(slot));
    if (labels.slice(slot.labels).some((label) => folded.includes(label))) return true;
    slot.labels = labels.length;
    return false;
  }

  function post(slot) {
    const ended = slot.end !== null;
    let source = sourceOf(slot);
    if (!ended && slot.lagged) {
      const cut = source.lastIndexOf('\n') + 1;
      if (cut > slot.convertedTo) source = source.slice(0, cut);
    }
    const job = {
      slot, source, links: { ...links }, length: source.length, labels: labels.length,
      define: ended && !slot.defined && mayDefineLinks(source),
    };
    if (ended) slot.defined = true;
    slot.job = job;
    inFlight += 1;
    return job;
  }

  function openWanted() {
    const open = slots[slots.length - 1];
    return Boolean(open && open.end === null && !open.missed && open.convertedTo < sourceOf(open).length);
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
        if (open.end !== null) order.push(open);
      }
      for (let index = slots.length; index < starts.length; index += 1) addSlot(starts[index], endOf(index));
      return firstChanged;
    },

    /**
     * The next conversion to post, marked as out, or null: the ended
     * sections in order, then the open one when `openAllowed()` says its
     * turn has come (asked only when it wants one).
     */
    nextJob(openAllowed = () => true) {
      while (order.length > 0 && order[0].job === null) {
        const slot = order.shift();
        if (slot.state === 'waiting' || isStale(slot)) return post(slot);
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
      const known = labels.length;
      if (job.define) labels = labels.concat(addDefinitions(links, result?.found));
      const source = sourceOf(slot);
      const current = job.length === source.length;
      const seen = known === job.labels ? labels.length : job.labels;
      let outcome;
      if (result?.html == null) {
        if (current && slot.end !== null) {
          slot.state = 'plain';
          slot.convertedTo = job.length;
          slot.html = null;
          slot.staged = null;
          outcome = 'plain';
        } else {
          slot.missed = true;
          outcome = 'missed';
        }
      } else if (current || atLineStart(source, job.length)) {
        // A conversion of the text up to a line end is shown at once, the
        // rest of the text after it as escaped text.
        slot.convertedTo = job.length;
        slot.html = result.html;
        slot.staged = null;
        slot.labels = seen;
        slot.state = current && slot.end !== null ? 'done' : 'waiting';
        outcome = current ? 'current' : 'partial';
      } else {
        // The text grew since: this conversion is shown only if the next one
        // is late.
        slot.staged = { html: result.html, length: job.length, labels: seen };
        slot.lagged = true;
        outcome = 'staged';
      }
      if (labels.length > known) {
        for (const other of slots) if (other !== slot && isStale(other) && !order.includes(other)) order.push(other);
      }
      // Posted before a definition that came back since: converted again
      // if its text names the label.
      if (isStale(slot) && !order.includes(slot)) order.push(slot);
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
        slot.convertedTo = staged.length;
        slot.labels = staged.labels;
        slot.html = staged.html;
        return 'staged';
      }
      if (!atLineStart(source, slot.convertedTo)) {
        slot.convertedTo = 0;
        slot.html = null;
        return 'cleared';
      }
      return 'kept';
    },

    /** Whether the open last section wants a conversion it has not had. */
    openWanted,

    /** Whether a conversion is out or an ended section waits to be posted. */
    busy() {
      return order.length > 0 || inFlight > 0;
    },

    /** Forgets every conversion out and every section waiting: their answers will not be taken. */
    drop() {
      order = [];
      inFlight = 0;
    },
  };
}
