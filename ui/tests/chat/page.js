// Starts the whole page in jsdom over a fake model server, for the tests of
// the conversation road. The fake answers the paths of `routes` the way
// llama-server would; every other request is refused like a closed port.
import { vi } from 'vitest';
import { bodyHtml } from '../core/fixtures.js';
import { deltaEvent, fakeTransport, jsonResponse, MODELS_ANSWER, sseResponse } from '../model/fake_transport.js';

// Each test loads and starts the whole page; the first load of a file also
// transforms every module, which can take seconds on a busy machine (the
// one-minute test limit of vite.config.js allows for it).

/** A server that is ready, serves one model and streams `pieces` for every chat request. */
export function readyServer(pieces = [deltaEvent('Ciao'), deltaEvent(' a te.'), 'data: [DONE]\n\n']) {
  return {
    '/health': () => jsonResponse(200, { status: 'ok' }),
    '/v1/models': () => jsonResponse(200, MODELS_ANSWER),
    '/v1/chat/completions': () => sseResponse(typeof pieces === 'function' ? pieces() : [...pieces]),
  };
}

/**
 * Loads the page's markup and runs its start-up with `routes` as the model
 * server. Answers the page's modules, fresh for this test.
 */
export async function startPage(routes = readyServer(), { search = '' } = {}) {
  vi.resetModules();
  window.history.replaceState(null, '', `/${search}`);
  document.body.innerHTML = bodyHtml;
  window.matchMedia = () => ({ matches: false, addEventListener: () => {} });
  const transport = fakeTransport(routes);
  vi.stubGlobal('fetch', transport);
  const app = await import('../../src/app.js');
  await app.startApp();
  const modules = {
    app,
    transport,
    appState: (await import('../../src/state/app_state.js')).appState,
    send: await import('../../src/send.js'),
    history: await import('../../src/renderers/history.js'),
    view: await import('../../src/renderers/conversation_view.js'),
    requestState: await import('../../src/request_state.js'),
    stores: await import('../../src/state/persistence.js'),
  };
  return modules;
}

export const $ = (id) => document.getElementById(id);

/** The conversations as stored in the page's local storage. */
export function storedConversations() {
  return JSON.parse(localStorage.getItem('pexa-chat-conversations-v1') ?? '[]');
}

/** Types a text into the composer as the user would before sending. */
export function typeInComposer(text) {
  const composer = document.querySelector('#composer');
  composer.value = text;
  composer.dispatchEvent(new Event('input', { bubbles: true }));
}

// An element's HTML without the classes that mark the first and the last
// block of a message's text, which the page adds after drawing it.
export function unmarkedHtml(element) {
  const copy = element.cloneNode(true);
  for (const block of copy.querySelectorAll(':scope > .block-first, :scope > .block-last')) {
    block.classList.remove('block-first', 'block-last');
    if (block.classList.length === 0) block.removeAttribute('class');
  }
  return copy.innerHTML;
}
