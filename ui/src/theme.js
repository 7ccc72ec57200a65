// Light, dark or system theme. The preference is written at every start and
// at every change; the resolved theme ("light" or "dark") is what the
// stylesheet keys its palette on.
import { controls } from './controls.js';
import { preferencesStore } from './state/persistence.js';
import { showToast } from './dom.js';

export const THEME_PREFERENCES = Object.freeze(['light', 'dark', 'system']);
const DARK_QUERY = '(prefers-color-scheme: dark)';
const THEME_GLYPHS = { dark: '☾', light: '☀', system: '◐' };
export const THEME_TOASTS = Object.freeze({ system: 'Tema di sistema', light: 'Tema chiaro', dark: 'Tema scuro' });
const NEXT_THEME = { system: 'light', light: 'dark' };

// The preference in force. Equal to the stored one while storage works; when
// a write fails the value here stays in force, so cycling still moves on.
let preferenceInForce = 'system';

function darkQuery() {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
}

/** "dark" when the system asks for a dark scheme, else "light". */
export function systemTheme() {
  return darkQuery()?.matches ? 'dark' : 'light';
}

export function normalizeThemePreference(value) {
  return THEME_PREFERENCES.includes(value) ? value : 'system';
}

/** Marks the theme option of the preference and sets the header button's glyph. */
export function updateThemeControls(preference) {
  for (const option of controls.themeOptions ?? []) {
    const active = option.dataset.theme === preference;
    option.classList.toggle('active', active);
    option.setAttribute('aria-pressed', active ? 'true' : 'false');
  }
  if (controls.themeBtn) controls.themeBtn.textContent = THEME_GLYPHS[preference] ?? THEME_GLYPHS.system;
}

/** Applies a preference (anything unknown becomes "system"), stores it and updates the controls. */
export async function applyTheme(value) {
  const preference = normalizeThemePreference(value);
  const resolved = preference === 'system' ? systemTheme() : preference;
  const root = document.documentElement;
  root.dataset.theme = resolved;
  root.dataset.themePreference = preference;
  preferenceInForce = preference;
  await preferencesStore.setTheme(preference);
  updateThemeControls(preference);
  return preference;
}

/** The preference in force. */
export function currentThemePreference() {
  return preferenceInForce;
}

/** Moves system → light → dark → system and says which theme is now in use. */
export async function cycleTheme() {
  const next = NEXT_THEME[preferenceInForce] ?? 'system';
  await applyTheme(next);
  showToast(THEME_TOASTS[next]);
}

/** Applies a theme chosen in the settings and says so. */
export async function chooseTheme(value) {
  const preference = await applyTheme(value);
  showToast(THEME_TOASTS[preference]);
}

/** Applies the stored preference and follows the system scheme while the preference is "system". */
export async function initTheme() {
  await applyTheme(await preferencesStore.getTheme());
  const query = darkQuery();
  if (!query) return;
  const follow = () => {
    if (preferenceInForce === 'system') applyTheme('system');
  };
  if (typeof query.addEventListener === 'function') query.addEventListener('change', follow);
  else if (typeof query.addListener === 'function') query.addListener(follow);
}
