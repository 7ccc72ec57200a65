// The conversation on screen at start-up, drawn before its documents were
// indexed again, gets its citation buttons and passage links once they are.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { $, startPage } from './page.js';
import { folderSource } from '../core/fixtures.js';
import { documentIdFor } from '../../src/core/document_store.js';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

function seed(messages) {
  localStorage.setItem('pexa-chat-conversations-v1', JSON.stringify([{ id: 'c', title: 'T', preview: '', updatedAt: 1, messages }]));
}

const SOURCE = folderSource({ id: 'k-1', name: 'Contratti' });
const FILE = { path: '/docs/a.md', relativePath: 'a.md', name: 'a.md', text: 'Il canone è di 900 euro.' };

function answer(docId) {
  return {
    role: 'assistant', text: 'Novecento.', timestamp: 1, status: 'complete',
    trace: [{ snippet: { docId, chunkId: 'k1', docName: 'a.md', page: null, text: 'Il canone', highlight: '' } }],
    citations: [{ label: 'a.md', docName: 'a.md', docId, chunkId: 'k1', page: null, highlight: 'canone' }],
  };
}

describe('after the start-up index', () => {
  test.each([
    ['the cited document is now held: chips and links work, an opened passage stays open', 'held', 'idle', ['BUTTON', 1, true]],
    ['a request is running: its own end redraws the column', 'held', 'generating', ['SPAN', 0, true]],
    ['the cited document is still missing: nothing changes', 'missing', 'idle', ['SPAN', 0, true]],
  ])('%s', async (_label, held, phase, [chipTag, links, open]) => {
    seed([{ role: 'user', text: 'Quanto?', timestamp: 1 }, answer(held === 'held' ? documentIdFor(SOURCE, FILE) : 'doc-ignoto')]);
    const page = await startPage();
    expect($('conversation').querySelector('.citation').tagName).toBe('SPAN');
    $('conversation').querySelector('details.trace-snippet').open = true;
    (await import('../../src/documents.js')).documentStore.indexSource(SOURCE, [FILE]);
    page.appState.request.phase = phase;
    const { redrawCitedConversation } = await import('../../src/renderers/cited_redraw.js');
    redrawCitedConversation();
    const conversation = $('conversation');
    expect([
      conversation.querySelector('.citation').tagName,
      conversation.querySelectorAll('.trace-source-link').length,
      conversation.querySelector('details.trace-snippet').open,
    ]).toEqual([chipTag, links, open]);
  });
});
