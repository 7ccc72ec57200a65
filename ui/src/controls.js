// References to the page's own controls, taken once at start-up. Views use
// these and never look an id up again: a rendered answer may carry an element
// with the same id as one of ours, and a fresh lookup could find that instead.

export const CONTROL_IDS = Object.freeze([
  'chatApp', 'chatSidebar', 'systemMeta', 'newChat', 'historyHeading', 'historySearch', 'historyList',
  'historyEmpty', 'orlumeHeading', 'addOrlumeBtn', 'orlumeList', 'orlumeEmpty', 'activeSpaceBtn',
  'exportAll', 'importBtn', 'settingsBtn', 'clearAll', 'sidebarBackdrop',
  'chatMain', 'menuToggle', 'modelTrigger', 'selectedModel', 'selectedMeta', 'modelMenu', 'addModel',
  'manageModels', 'strictBtn', 'sourceBtn', 'inspectorToggle', 'exportChat', 'themeBtn',
  'chatScroll', 'conversation', 'emptyState', 'autocompletePopup', 'composerBox', 'composer', 'send',
  'attach', 'cmd', 'quickTools', 'openLibraryBtn',
  'chatInspector', 'defaultInspector', 'runtimeStatus', 'contextPolicy', 'contextMessageCount',
  'contextMessageLimit', 'inspectorSources', 'lastSourceCard', 'lastSourceTitle', 'lastSourceMeta',
  'sourceLink', 'inspectorCommands', 'docViewer', 'closeDocBtn', 'dvTitle', 'dvBadges', 'dvBody',
  'settingsModal', 'settingsTitle', 'betaDiagnosticsText', 'refreshDiagnostics', 'copyDiagnostics',
  'modalExportChat', 'modalExportAll', 'modalImport', 'modalClearAll', 'closeSettings',
  'orlumeModal', 'orlumeTitle', 'folderName', 'folderPath', 'chooseOrlumeFolder', 'folderScope',
  'cancelOrlume', 'confirmOrlume', 'orlumeModalList',
  'cmdLibraryModal', 'cmdLibraryTitle', 'closeLibraryBtn', 'libraryContent',
  'importFile', 'answerAnnouncer', 'toast',
  'actionStatus',
]);

/** The captured controls by id, plus `themeOptions`; empty until `captureControls` runs. */
export const controls = {};

/**
 * Takes every control reference from the markup. Answers the list of ids that
 * were missing (empty for the page's own markup).
 */
export function captureControls(root = document) {
  const missing = [];
  for (const id of CONTROL_IDS) {
    const element = root.querySelector(`#${id}`);
    controls[id] = element;
    if (!element) missing.push(id);
  }
  const settings = controls.settingsModal;
  controls.themeOptions = settings ? Array.from(settings.querySelectorAll('.theme-option')) : [];
  return missing;
}
