// The conversion worker: converts the sections the page sends it, one
// message at a time, and answers each with its result. It runs in a thread
// of its own so that a section whose conversion takes seconds never holds
// the page's window; the page ends the worker when a conversion outlives its
// deadline (section_converter.js).
import { marked } from 'marked';
import { configureMarked } from './marked_setup.js';
import { convertSection } from './section_convert.js';

configureMarked(marked);

self.onmessage = ({ data }) => {
  const started = performance.now();
  const result = convertSection(data, marked);
  self.postMessage({ id: data.id, result, ms: performance.now() - started });
};

// Loaded: the page starts counting its deadlines from here, so that the time
// a fresh worker takes to load is not charged to the section it converts.
self.postMessage({ ready: true });
