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
// of a label wins, as in the converter), and every change to a label's
// definition is logged. A section's conversion remembers the definitions it
// was made with (`used`) and how much of the log it had seen (`seen`); it
// is stale, and converted again, when a later entry of the log names a label
// its text holds and gives that label another definition than it used.
import { createSectionScanner, mayDefineLinks } from './section_scanner.js';

// Labels as the converter compares them, and a section's text the same way:
// a section can use a label only when its text holds it.
const foldLabel = (text) => text.replace(/[ \t\n]+/g, ' ').toLowerCase().toUpperCase().toLowerCase();

/** Whether `at` is the start of the text or of one of its lines. */
const atLineStart = (text, at) => at === 0 || text[at - 1] === '\n';

const NO_DEFINITIONS = Object.freeze(Object.create(null));

// Whether two definitions of a label lead to the same link.
const sameDefinition = (one, other) => one?.href === other?.href && one?.title === other?.title;

// The definition of `label` in `definitions`, if it has one of its own (a
// label may be named like a member every object has).
const definitionIn = (definitions, label) => (definitions && Object.hasOwn(definitions, label) ? definitions[label] : undefined);

// The definitions of all sections that have reported theirs, in the order
// of the text: the first definition of a label wins.
function mergedDefinitions(slots) {
  const merged = Object.create(null);
  for (const slot of slots) {
    for (const [label, definition] of Object.entries(slot.found ?? NO_DEFINITIONS)) {
      if (!(label in merged)) merged[label] = definition;
    }
  }
  return merged;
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
  let links = Object.create(null);
  // The labels whose definition changed, in the order they did.
  const changes = [];
  // Ended slots that may want a conversion, in the order of the text.
  let wanted = [];
  let inFlight = 0;

  const sourceOf = (slot) => text.slice(slot.start, slot.end ?? text.length);

  function want(slot) {
    if (wanted.includes(slot)) return;
    let at = wanted.length;
    while (at > 0 && wanted[at - 1].index > slot.index) at -= 1;
    wanted.splice(at, 0, slot);
  }

  // A section whose text cannot define a link has no definitions to read.
  function ended(slot) {
    if (!mayDefineLinks(sourceOf(slot))) slot.found = NO_DEFINITIONS;
    want(slot);
  }

  function addSlot(start, end) {
    const slot = {
      index: slots.length, start, end, plain: false, html: null, parts: null, convertedTo: 0, used: NO_DEFINITIONS, seen: 0,
      found: null, job: null, staged: null, lagged: false, missed: false,
    };
    slots.push(slot);
    if (end !== null) ended(slot);
    return slot;
  }

  // Whether the slot's conversion must be made again: a change to the
  // definitions since names a label its text holds and gives it another
  // definition than the one the conversion used. A conversion found not
  // stale is marked as having seen the whole log.
  function isStale(slot) {
    if (slot.html === null || slot.seen === changes.length) return false;
    const folded = foldLabel(sourceOf(slot));
    for (let at = slot.seen; at < changes.length; at += 1) {
      const label = changes[at];
      // What the conversion used: the definition it was given, else the
      // section's own.
      const used = definitionIn(slot.used, label) ?? definitionIn(slot.found, label);
      if (folded.includes(label) && !sameDefinition(used, links[label])) return true;
    }
    slot.seen = changes.length;
    return false;
  }

  function complete(slot) {
    if (slot.plain) return true;
    if (slot.end === null || slot.found === null) return false;
    return slot.convertedTo === slot.end - slot.start && !isStale(slot);
  }

  // Takes in the definitions of a section; answers whether any label's
  // definition changed.
  function addDefinitions(slot, found) {
    slot.found = found ?? NO_DEFINITIONS;
    const merged = mergedDefinitions(slots);
    const changed = Object.keys(merged).filter((label) => !sameDefinition(merged[label], links[label]));
    links = merged;
    changes.push(...changed);
    return changed.length > 0;
  }

  function post(slot) {
    const isEnded = slot.end !== null;
    let source = sourceOf(slot);
    if (!isEnded && slot.lagged) {
      const cut = source.lastIndexOf('\n') + 1;
      if (cut > slot.convertedTo) source = source.slice(0, cut);
    }
    const job = {
      slot, source, links: { ...links }, length: source.length, seen: changes.length,
      define: isEnded && slot.found === null,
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
      while (wanted.length > 0) {
        const slot = wanted.shift();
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
      const changed = job.define && addDefinitions(slot, result?.found);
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
        outcome = current ? 'current' : 'partial';
      } else {
        // The text grew since: this conversion is shown only if the next one
        // is late.
        slot.staged = { html: result.html, parts: result.parts ?? null, length: job.length, used: job.links, seen: job.seen };
        slot.lagged = true;
        outcome = 'staged';
      }
      if (changed) {
        for (const other of slots) if (other !== slot && other.end !== null && isStale(other)) want(other);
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
      return inFlight > 0 || wanted.some((slot) => slot.job === null && !complete(slot));
    },

    /** Forgets every conversion out and every section waiting: their answers will not be taken. */
    drop() {
      wanted = [];
      inFlight = 0;
    },
  };
}
