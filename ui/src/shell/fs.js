// The page's file reads. The shell admits a path only inside the folders the
// user granted or the application's own folders, and refuses any path with a
// ".." component.
import { invoke } from './core.js';

/** Folders a relative path may be resolved against (the `baseDir` option). */
export const BaseDirectory = Object.freeze({
  AppConfig: 'AppConfig',
  AppData: 'AppData',
  AppLocalData: 'AppLocalData',
  AppCache: 'AppCache',
  AppLog: 'AppLog',
  Cache: 'Cache',
  Config: 'Config',
  Data: 'Data',
  LocalData: 'LocalData',
  Home: 'Home',
  Resource: 'Resource',
  Runtime: 'Runtime',
  Temp: 'Temp',
});

function pathText(path) {
  if (path instanceof URL) {
    if (path.protocol !== 'file:') throw new TypeError('Must be a file URL');
    return decodeURIComponent(path.pathname);
  }
  return String(path);
}

function request(path, options) {
  const args = { path: pathText(path) };
  if (options?.baseDir) args.options = { baseDir: options.baseDir };
  return args;
}

/** The folder's entries sorted by name: { name, isDirectory, isFile, isSymlink }; links are not followed. */
export async function readDir(path, options) {
  return invoke('plugin:fs|read_dir', request(path, options));
}

/** The file's text (bytes that are not UTF-8 read as U+FFFD). */
export async function readTextFile(path, options) {
  return invoke('plugin:fs|read_text_file', request(path, options));
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The file's bytes. */
export async function readFile(path, options) {
  return base64ToBytes(await invoke('plugin:fs|read_file', request(path, options)));
}

export async function exists(path, options) {
  return invoke('plugin:fs|exists', request(path, options));
}

export async function mkdir(path, options) {
  const args = request(path, options);
  args.options = { ...args.options, recursive: Boolean(options?.recursive) };
  return invoke('plugin:fs|mkdir', args);
}

/** The file's lines, one at a time: `for await (const line of await readTextFileLines(path))`. */
export async function readTextFileLines(path, options) {
  const rid = await invoke('plugin:fs|read_text_file_lines', request(path, options));
  return {
    async *[Symbol.asyncIterator]() {
      for (;;) {
        const line = await invoke('plugin:fs|read_text_file_lines_next', { rid });
        if (line === null) return;
        yield line;
      }
    },
  };
}
