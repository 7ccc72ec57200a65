// Small builders for the page state and the folder sources the core reads,
// and the page's own markup for the tests that load it into jsdom.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

/** What index.html holds between its <body> tags. */
export const bodyHtml = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../index.html'), 'utf8')
  .match(/<body>([\s\S]*)<\/body>/)[1];

export function folderSource(overrides = {}) {
  return {
    id: 'k-1700000000000-aaaaaa',
    name: 'Contratti',
    path: '/docs/contratti',
    scope: 'recursive',
    status: 'ready',
    files: 3,
    active: true,
    updatedAt: 0,
    lastIndexedAt: 0,
    errorCode: null,
    sourceToken: '@Contratti',
    ...overrides,
  };
}

export function pageState({ orlume = [], mode = 'llama', strictMode = false, sourceMode = false } = {}) {
  return { orlume, strictMode, sourceMode, runtime: { mode, status: 'unknown', endpoint: '', model: null } };
}

// Any lone surrogate (a high one not followed by a low one, or a low one not
// preceded by a high one).
export const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
