// Facts about the operating system. The shell also puts them, read-only, in
// window.__VANTOR_OS__; `facts()` reads that object without a call.
import { invoke } from './core.js';

export function facts() {
  return globalThis.__VANTOR_OS__ ?? null;
}

/** The end-of-line sequence ("\n"). */
export function eol() {
  return facts()?.eol ?? '\n';
}

// The three facts the page reads come from the shell's read-only object when
// it is there, so start-up spends no bridge round trip on them.

/** "linux" */
export async function platform() {
  return facts()?.platform ?? invoke('plugin:os|platform', {});
}

/** The system's version (the distribution's, else the kernel's). */
export async function version() {
  return facts()?.version ?? invoke('plugin:os|version', {});
}

/** "x86_64", "aarch64", ... */
export async function arch() {
  return facts()?.arch ?? invoke('plugin:os|arch', {});
}

/** "unix" */
export async function family() {
  return invoke('plugin:os|family', {});
}

/** "linux" */
export async function type() {
  return invoke('plugin:os|os_type', {});
}

/** "" (executables have no extension here). */
export async function exeExtension() {
  return invoke('plugin:os|exe_extension', {});
}

/** The user's language tag ("it-IT"), or null. */
export async function locale() {
  return invoke('plugin:os|locale', {});
}
