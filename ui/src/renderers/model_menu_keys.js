// The header's model menu as a menu button: its button opens and closes it;
// inside it Up, Down, Home and End move among its enabled controls (the
// model options, the Model Manager panel's buttons when shown, "Aggiungi
// modello" and "Gestisci modelli"), which are never in the Tab order;
// Escape closes it and gives the focus back to its button; Tab closes it and
// goes on to the control after the button, Shift+Tab closes it onto the
// button; and the focus moving to anything outside the picker closes it.
import { controls } from '../controls.js';
import { closeModelMenu } from '../runtime_probe.js';
import { moveFocusWithKey } from '../keyboard_focus.js';

function isOpen() {
  return controls.modelMenu.classList.contains('open');
}

function menuItems() {
  return Array.from(controls.modelMenu.querySelectorAll('button'))
    .filter((button) => !button.disabled && button.getClientRects().length > 0);
}

function keepOutOfTabOrder() {
  for (const button of controls.modelMenu.querySelectorAll('button')) button.tabIndex = -1;
}

function openMenu() {
  keepOutOfTabOrder();
  controls.modelMenu.classList.add('open');
  controls.modelTrigger.setAttribute('aria-expanded', 'true');
}

// The selected model first: that is where a user who opens the menu to
// check or change the model wants to be.
function focusItem(which) {
  const items = menuItems();
  const target = which === 'last'
    ? items.at(-1)
    : items.find((item) => item.classList.contains('selected')) ?? items[0];
  target?.focus();
}

/** The button's click: toggles the menu; opened from the keyboard, the focus goes into it. */
export function toggleModelMenu(event) {
  event.stopPropagation();
  if (isOpen()) {
    closeModelMenu();
    return;
  }
  openMenu();
  // Enter or Space on the button makes a click without a pointer count.
  if (event.detail === 0) focusItem('first');
}

function closeOntoButton() {
  closeModelMenu();
  controls.modelTrigger.focus();
}

function onTriggerKey(event) {
  if (event.key === 'Escape' && isOpen()) {
    event.preventDefault();
    event.stopPropagation();
    closeModelMenu();
    return;
  }
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  event.preventDefault();
  openMenu();
  focusItem(event.key === 'ArrowUp' ? 'last' : 'first');
}

function onMenuKey(event) {
  if (event.key === 'Escape') {
    event.preventDefault();
    // The page's own Escape (closing an overlay or the drawer) waits for the next press.
    event.stopPropagation();
    closeOntoButton();
    return;
  }
  // Shift+Tab reaches the page as the key "Unidentified" on the Tab key's
  // code (GTK names it ISO_Left_Tab), so the code is what tells Tab.
  if (event.key === 'Tab' || event.code === 'Tab') {
    // From the button, the browser's own move goes on to the next control
    // (the menu's items are out of the Tab order); backwards it stays there.
    closeOntoButton();
    if (event.shiftKey) event.preventDefault();
    return;
  }
  const current = event.target.closest?.('button');
  moveFocusWithKey(event, menuItems(), current, { wrap: true, tabStop: false });
}

function onPickerFocusOut(event) {
  const picker = controls.modelTrigger.parentElement;
  // Only a focus that lands somewhere: a button of the panel that turns
  // disabled while it works drops the focus to nothing, and the menu stays.
  if (event.relatedTarget && !picker.contains(event.relatedTarget)) closeModelMenu();
}

/** Binds the button's click and keys and the menu's keys, once. */
export function bindModelMenu() {
  keepOutOfTabOrder();
  controls.modelTrigger.addEventListener('click', toggleModelMenu);
  controls.modelTrigger.addEventListener('keydown', onTriggerKey);
  controls.modelMenu.addEventListener('keydown', onMenuKey);
  controls.modelTrigger.parentElement.addEventListener('focusout', onPickerFocusOut);
}
