// What an answer's HTML may hold, and the escaped form it takes without the
// rendering libraries.
//
// Answers are model output that a retrieved document can steer, so on top of
// the sanitiser's defaults they lose every tag that could pose as one of the
// page's own controls (forms and their fields, buttons) or restyle the page,
// every attribute that could shadow one of the page's ids or names, and the
// label's "for", with which a click on the answer's text would click the
// page's control of that id (send, clear the history).
//
// They also lose every class: with the page's own classes an answer would
// wear the page's look and layout (a full-window backdrop that takes every
// click, a toast that never goes away), and the Markdown conversion sets
// none that a view or the stylesheet needs. A dialog is shown by the browser
// as a box laid over its surroundings, and a popover is drawn above the whole
// page, outside any box that holds it, so neither is kept; a dialog's content
// stays as plain content of the answer.
import { escapeHtml } from '../../helpers.js';

export const FORBIDDEN_TAGS = Object.freeze(['style', 'form', 'input', 'button', 'select', 'textarea', 'dialog']);
export const FORBIDDEN_ATTRIBUTES = Object.freeze([
  'id', 'name', 'style', 'for', 'class', 'popover', 'popovertarget', 'popovertargetaction',
]);

// A section is sanitised on its own, and one that starts with an element
// the parser would put in the document's head (a script, a style) loses
// the line breaks after it there: read as part of the body, it keeps them,
// as it does when the whole answer is sanitised at once.
export const SANITIZE_OPTIONS = Object.freeze({
  FORBID_TAGS: [...FORBIDDEN_TAGS],
  FORBID_ATTR: [...FORBIDDEN_ATTRIBUTES],
  FORCE_BODY: true,
});

/** Wraps every table not already inside a ".table-wrapper" in one, so a wide table scrolls sideways. */
export function wrapTables(root) {
  for (const table of root.querySelectorAll('table')) {
    if (table.parentElement?.closest('.table-wrapper')) continue;
    const wrapper = document.createElement('div');
    wrapper.className = 'table-wrapper';
    table.replaceWith(wrapper);
    wrapper.append(table);
  }
  return root;
}

/** The escaped text with every line feed as a line break: answers without the rendering libraries. */
export function plainAnswerHtml(text) {
  return escapeHtml(text).replace(/\n/g, '<br>');
}

/** The converted HTML of a section as a fragment fit for the page: sanitised, tables wrapped. */
export function sanitizedFragment(html, libraries) {
  return wrapTables(libraries.DOMPurify.sanitize(html, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true }));
}

// ---------------------------------------------------------------------------
// Long HTML sanitised a step at a time
//
// Sanitising costs the page's thread about as much per node as laying it out,
// so HTML that cannot be cut into parts before it is sanitised (raw HTML
// whose elements may span any cut) is parsed whole, as the sanitiser parses
// it, and then sanitised a few subtrees at a time, each moved into the page
// as soon as it is clean. The sanitiser's rules for a node depend on the
// node, its attributes and the namespace of its parent; a run of siblings is
// sanitised inside a fresh element of the page's own namespace standing for
// their parent, so each rule reads what it reads in the whole. Only an
// element of the HTML namespace that the sanitiser keeps, holding an element,
// is entered (put in empty, its children following it): its children's
// parent is then of that namespace too, and its own rules read nothing of
// its children. Nothing unsanitised ever reaches the page.

// Elements a long tree is entered at, their children following them in
// later steps: blocks, and a paragraph (a long one is laid out again as
// its lines come, but never sanitised whole in one task).
const ENTERED = new Set(`ADDRESS ARTICLE ASIDE BLOCKQUOTE DETAILS DIV DL DD FIELDSET FIGURE FOOTER HEADER
  LI MAIN MENU NAV OL P SECTION TABLE TBODY THEAD TFOOT UL`.split(/\s+/));
// Inside these, tables are inside a table's wrapper already.
const TABLE_PARTS = new Set(['TABLE', 'TBODY', 'THEAD', 'TFOOT']);
const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml';

// The number of nodes in each subtree of `root`, by node, in one walk
// (without the stack, so that a deep tree does not run out of it).
function subtreeSizes(root) {
  const sizes = new Map();
  const stack = [[root, false]];
  while (stack.length > 0) {
    const [node, counted] = stack.pop();
    if (counted) {
      let size = 1;
      for (let child = node.firstChild; child; child = child.nextSibling) size += sizes.get(child);
      sizes.set(node, size);
      continue;
    }
    stack.push([node, true]);
    for (let child = node.firstChild; child; child = child.nextSibling) stack.push([child, false]);
  }
  return sizes;
}

const childrenOf = (node) => {
  const children = [];
  for (let child = node.firstChild; child; child = child.nextSibling) children.push(child);
  return children;
};

/**
 * A long part's HTML made ready for the page in steps. `step(budget, put)`
 * sanitises about `budget` nodes and hands them to `put(nodes, into)`:
 * `into` null for nodes of the top level, else the element (in the page
 * already) they go at the end of. `done()` once all are handed over.
 */
export function createSteppedSanitizer(html, libraries) {
  const { DOMPurify } = libraries;
  // As the sanitiser reads HTML with FORCE_BODY: a marker element first,
  // then taken out again.
  const parsed = new DOMParser().parseFromString(`<remove></remove>${html}`, 'text/html');
  const body = parsed.getElementsByTagName('body')[0];
  body.firstChild?.remove();
  const sizes = subtreeSizes(body);
  const frames = [{ into: null, nodes: childrenOf(body), at: 0, wrap: true }];

  // The sanitised copies of `nodes`, siblings under a parent of the HTML namespace.
  function clean(nodes, wrap) {
    const holder = parsed.createElement('div');
    holder.append(...nodes);
    const fragment = DOMPurify.sanitize(holder, { ...SANITIZE_OPTIONS, RETURN_DOM_FRAGMENT: true });
    const sanitized = fragment.firstChild;
    const result = sanitized ? childrenOf(sanitized) : [];
    if (!wrap) return result;
    const rooted = document.createDocumentFragment();
    rooted.append(...result);
    wrapTables(rooted);
    return childrenOf(rooted);
  }

  // Whether `node` is entered rather than sanitised whole: an element the
  // sanitiser keeps as it is, of the HTML namespace, holding an element.
  function enterable(node) {
    return node.nodeType === Node.ELEMENT_NODE && ENTERED.has(node.nodeName) && node.namespaceURI === HTML_NAMESPACE
      && node.firstElementChild !== null;
  }

  return {
    done: () => frames.length === 0,
    step(budget, put) {
      let used = 0;
      while (frames.length > 0 && used < budget) {
        const frame = frames[frames.length - 1];
        if (frame.at >= frame.nodes.length) {
          frames.pop();
          continue;
        }
        // A run of siblings that fits, or one that does not but cannot be entered.
        const run = [];
        let size = 0;
        while (frame.at < frame.nodes.length) {
          const node = frame.nodes[frame.at];
          const own = sizes.get(node) ?? 1;
          if (run.length > 0 && used + size + own > budget) break;
          if (run.length === 0 && used + own > budget && enterable(node)) break;
          run.push(node);
          size += own;
          frame.at += 1;
        }
        if (run.length > 0) {
          put(clean(run, frame.wrap), frame.into);
          used += size;
          continue;
        }
        const node = frame.nodes[frame.at];
        frame.at += 1;
        const children = childrenOf(node);
        // The element alone, sanitised: a table comes back in its wrapper.
        const cleaned = clean([node.cloneNode(false)], frame.wrap);
        const top = cleaned.length === 1 ? cleaned[0] : null;
        const wrapped = node.nodeName === 'TABLE' && top?.nodeName === 'DIV' && top.classList.contains('table-wrapper');
        const shell = wrapped ? top.firstElementChild : top;
        if (shell?.nodeName !== node.nodeName || shell.firstChild !== null) {
          // Not entered after all: sanitised whole, in one step.
          put(clean([node], frame.wrap), frame.into);
          used += sizes.get(node) ?? 1;
          continue;
        }
        put([top], frame.into);
        used += 1;
        frames.push({ into: shell, nodes: children, at: 0, wrap: frame.wrap && !TABLE_PARTS.has(node.nodeName) });
      }
      return used;
    },
  };
}
