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

/** "linux" */
export async function platform() {
  return invoke('plugin:os|platform', {});
}

/** The system's version (the distribution's, else the kernel's). */
export async function version() {
  return invoke('plugin:os|version', {});
}

/** "x86_64", "aarch64", ... */
export async function arch() {
  return invoke('plugin:os|arch', {});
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
