// Path helpers for the page. The shell runs on a POSIX system: "/" is the
// only separator. They work on text alone and touch no file; async, like the
// other shell bindings, so callers await them all the same way.

export const sep = '/';
export const delimiter = ':';

function normalizeText(path) {
  const text = String(path);
  if (text === '') return '.';
  const absolute = text.startsWith('/');
  const parts = [];
  for (const part of text.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length > 0 && parts[parts.length - 1] !== '..') parts.pop();
      else if (!absolute) parts.push('..');
      continue;
    }
    parts.push(part);
  }
  const joined = parts.join('/');
  if (absolute) return `/${joined}`;
  return joined === '' ? '.' : joined;
}

/** Joins the segments with "/" and normalises the result ("." dropped, ".." folded). */
export async function join(...segments) {
  const parts = segments.map(String).filter((segment) => segment !== '');
  return normalizeText(parts.join('/'));
}

export async function normalize(path) {
  return normalizeText(path);
}

export async function isAbsolute(path) {
  return String(path).startsWith('/');
}

/** The last component, without `ext` when it ends with it. */
export async function basename(path, ext) {
  const text = String(path).replace(/\/+$/, '');
  const base = text.slice(text.lastIndexOf('/') + 1);
  if (ext && base.endsWith(ext) && base !== ext) return base.slice(0, -ext.length);
  return base;
}

export async function dirname(path) {
  const text = String(path).replace(/\/+$/, '');
  const slash = text.lastIndexOf('/');
  if (slash < 0) return '.';
  if (slash === 0) return '/';
  return text.slice(0, slash);
}

/** The extension without its dot ("md" for "notes.md"), or "" when there is none. */
export async function extname(path) {
  const base = await basename(path);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1) : '';
}
