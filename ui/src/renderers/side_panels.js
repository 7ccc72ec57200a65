// The right-hand inspector (context panel, active sources, commands), the
// reading view that takes its place, and the two narrow-window modes: the
// inspector as an overlay at 1180 px or less, the sidebar as a drawer at
// 768 px or less.
//
// Exactly one of the inspector's two views is shown. The viewer keeps no
// state beyond what it shows; of two documents opened in quick succession the
// one opened last is shown.
import { appState } from '../state/app_state.js';
import { HISTORY_LIMIT } from '../state/constants.js';
import { controls } from '../controls.js';
import { isDrawerWidth, isOverlayWidth, makeElement, showToast } from '../dom.js';
import { commandEntries } from '../core/directives.js';
import { documentStore } from '../documents.js';

export const DOCUMENT_UNAVAILABLE = 'Documento non disponibile';

/** The context panel: the policy of the last send and how many earlier messages it carried. */
export function updateContextPanel(strict, historyCount) {
  controls.contextPolicy.textContent = strict ? 'STRICT' : 'STANDARD';
  controls.contextMessageCount.textContent = String(historyCount);
  controls.contextMessageLimit.textContent = String(HISTORY_LIMIT);
}

/** The context panel as the active conversation's newest answer left it. */
export function refreshContextPanel() {
  const conversation = appState.conversations.find((entry) => entry.id === appState.activeId);
  const messages = Array.isArray(conversation?.messages) ? conversation.messages : [];
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message?.role === 'assistant' && message.contextMeta) {
      updateContextPanel(message.contextMeta.policy === 'strict', message.contextMeta.historyCount);
      return;
    }
  }
  updateContextPanel(appState.strictMode, 0);
}

/** The active folder sources, in stored order. */
export function renderInspectorSources() {
  const active = appState.orlume.filter((source) => source.active);
  if (active.length === 0) {
    controls.inspectorSources.replaceChildren(makeElement('p', '', 'Nessuna fonte attiva.'));
    return;
  }
  controls.inspectorSources.replaceChildren(...active.map((source) => {
    const item = makeElement('div', 'inspector-source-item');
    item.append(
      makeElement('span', `dot-sm ${source.status}`),
      makeElement('span', 'inspector-source-name', source.name),
      makeElement('span', 'inspector-source-meta', `${source.files} file`),
    );
    return item;
  }));
}

/** The "/" commands, in the order the page lists them everywhere. */
export function renderInspectorCommands() {
  controls.inspectorCommands.replaceChildren(...commandEntries().map((entry) => {
    const item = makeElement('div', 'command');
    item.append(makeElement('code', '', entry.id), makeElement('span', '', entry.desc));
    return item;
  }));
}

// Views that list the command entries (the composer's quick tools, the
// tool library) register here, since the source entries follow the folder
// sources and must be rendered again whenever the sources change.
const toolRenderers = [];

export function onRefreshTools(render) {
  toolRenderers.push(render);
}

export function refreshTools() {
  for (const render of toolRenderers) render();
  renderInspectorCommands();
}

/**
 * Shows `text` in `element` with the first occurrence of `passage` (letter
 * case aside) marked; the text as it is when the passage is empty or absent.
 */
export function renderHighlight(element, text = '', passage = '') {
  element.replaceChildren();
  const body = String(text ?? '');
  const sought = String(passage ?? '');
  const at = sought === '' ? -1 : body.toLowerCase().indexOf(sought.toLowerCase());
  if (at < 0) {
    element.append(document.createTextNode(body));
    return null;
  }
  const mark = makeElement('mark', '', body.slice(at, at + sought.length));
  element.append(document.createTextNode(body.slice(0, at)), mark, document.createTextNode(body.slice(at + sought.length)));
  return mark;
}

function showView(viewer) {
  controls.defaultInspector.hidden = viewer;
  controls.docViewer.hidden = !viewer;
}

function setOverlayOpen(open) {
  controls.chatInspector.classList.toggle('is-open', open);
  controls.inspectorToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// Centres the marked passage in the viewer's own scroll area, leaving every
// other scroll position of the page alone.
function centreInView(body, mark) {
  const bodyBox = body.getBoundingClientRect();
  const markBox = mark.getBoundingClientRect();
  const offset = markBox.top - bodyBox.top + body.scrollTop;
  body.scrollTop = Math.max(0, offset - (body.clientHeight - markBox.height) / 2);
}

let openSerial = 0;
// The control that opened the viewer, so that going back returns the focus
// to it instead of dropping it with the viewer's hidden back button.
let viewerOpener = null;

/** Opens the reading view on a reference ({ docId, page, highlight }) with its passage marked and centred. */
export async function openDocument(reference) {
  if (!reference || !reference.docId) {
    showToast(DOCUMENT_UNAVAILABLE);
    return false;
  }
  const serial = ++openSerial;
  const opener = document.activeElement;
  const document_ = await documentStore.get(reference.docId);
  if (serial !== openSerial) return false;
  if (!document_) {
    showToast(DOCUMENT_UNAVAILABLE);
    return false;
  }
  controls.dvTitle.textContent = document_.title;
  const badges = Object.entries(document_.meta ?? {}).map(([key, value]) => makeElement('span', 'doc-badge', `${key}: ${value}`));
  if (reference.page) badges.push(makeElement('span', 'doc-badge', `pagina: ${reference.page}`));
  controls.dvBadges.replaceChildren(...badges);
  const mark = renderHighlight(controls.dvBody, document_.fullText, reference.highlight ?? '');
  if (!controls.docViewer.contains(opener)) viewerOpener = opener === document.body ? null : opener;
  showView(true);
  if (isOverlayWidth()) setOverlayOpen(true);
  requestAnimationFrame(() => {
    controls.dvBody.focus({ preventScroll: true });
    if (mark) centreInView(controls.dvBody, mark);
  });
  return true;
}

// Hands the focus back to what opened the reading view, or to the composer
// when that control is gone (the conversation was redrawn) or out of sight.
function focusViewerOpener() {
  const opener = viewerOpener?.isConnected && viewerOpener.getClientRects().length > 0 ? viewerOpener : null;
  (opener ?? controls.composer)?.focus();
}

/** Back to the inspector's own panels; an open overlay stays open. */
export function closeDocument() {
  const hadFocus = controls.docViewer.contains(document.activeElement);
  showView(false);
  if (hadFocus) focusViewerOpener();
}

export function openDrawer() {
  if (!isDrawerWidth()) return;
  controls.chatSidebar.classList.add('open');
  controls.sidebarBackdrop.hidden = false;
  controls.menuToggle.setAttribute('aria-expanded', 'true');
}

export function closeDrawer() {
  controls.chatSidebar.classList.remove('open');
  controls.sidebarBackdrop.hidden = true;
  controls.menuToggle.setAttribute('aria-expanded', 'false');
}

export function isDrawerOpen() {
  return controls.chatSidebar.classList.contains('open');
}

export function toggleDrawer() {
  if (isDrawerOpen()) closeDrawer();
  else openDrawer();
}

/** At overlay width: opens the overlay on the inspector's own panels. */
export function openInspector() {
  if (!isOverlayWidth()) return;
  showView(false);
  setOverlayOpen(true);
}

export function closeInspector() {
  if (!isOverlayWidth()) return;
  setOverlayOpen(false);
}

export function isInspectorOpen() {
  return controls.chatInspector.classList.contains('is-open');
}

export function toggleInspector() {
  if (!isOverlayWidth()) return;
  if (isInspectorOpen()) closeInspector();
  else openInspector();
}

/** Escape: the open overlay first, else the open drawer. Answers whether it closed something. */
export function closeOverlayOnEscape() {
  if (isOverlayWidth() && isInspectorOpen()) {
    // A focus left inside the closed overlay would fall to the page body, so
    // it goes back where the user came from: the reading view's opener, as
    // its back button does, or the inspector toggle that opened the overlay.
    const hadFocus = controls.chatInspector.contains(document.activeElement);
    const reading = !controls.docViewer.hidden;
    closeInspector();
    if (!hadFocus) return true;
    if (reading) focusViewerOpener();
    else controls.inspectorToggle.focus();
    return true;
  }
  if (isDrawerOpen()) {
    closeDrawer();
    return true;
  }
  return false;
}

/**
 * Every resize: leaving a narrow width undoes its mode. A reading view that
 * goes with it hands the focus it held back as its back button does, rather
 * than dropping it to the page.
 */
export function onLayoutResize() {
  if (!isDrawerWidth()) closeDrawer();
  if (!isOverlayWidth()) {
    const reading = !controls.docViewer.hidden && controls.docViewer.contains(document.activeElement);
    setOverlayOpen(false);
    showView(false);
    if (reading) focusViewerOpener();
  }
}
