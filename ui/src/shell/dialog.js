// The shell's dialogs. Whatever the user picks or saves to is granted to the
// page's file reads by the shell itself (a folder with everything below it
// when `recursive` is set); a picked folder keeps its grant only while the
// page names it in `retainPickedFolders`.
import { invoke } from './core.js';

function fileOptions(options = {}) {
  return {
    title: options.title,
    defaultPath: options.defaultPath,
    filters: Array.isArray(options.filters)
      ? options.filters.map((filter) => ({ name: String(filter.name ?? ''), extensions: [...(filter.extensions ?? [])] }))
      : undefined,
  };
}

/**
 * The folder or file picker. Resolves to null when cancelled, the picked
 * path, or a list of paths when `multiple` is set.
 */
export async function open(options = {}) {
  return invoke('plugin:dialog|open', {
    options: {
      ...fileOptions(options),
      directory: Boolean(options.directory),
      multiple: Boolean(options.multiple),
      recursive: Boolean(options.recursive),
    },
  });
}

/** The save dialog: the chosen path, or null when cancelled. */
export async function save(options = {}) {
  return invoke('plugin:dialog|save', { options: fileOptions(options) });
}

/** A message box; `options` is a title or { title, kind: "info" | "warning" | "error" }. */
export async function message(text, options = {}) {
  const settings = typeof options === 'string' ? { title: options } : (options ?? {});
  return invoke('plugin:dialog|message', { message: String(text), title: settings.title, kind: settings.kind });
}

/**
 * Narrows the folders granted through the folder picker to these
 * ({ path, recursive } each): a picked folder not named loses its grant.
 * Folders never picked are ignored.
 */
export async function retainPickedFolders(folders) {
  return invoke('plugin:dialog|retain_picked_folders', {
    folders: folders.map((folder) => ({ path: String(folder.path), recursive: Boolean(folder.recursive) })),
  });
}
