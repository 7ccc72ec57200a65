// The walk of a folder source (listing, text reads and the DOCX imports) is
// not part of this build yet; the bridge calls it through this module so the
// walk can arrive without touching the bridge.

/**
 * Scans `folderPath` with the loaded shell bindings, filling `files` and
 * `errors`. Until the walk exists it fails with a clear text.
 */
export async function scanFolder(_bindings, _folderPath, _options) {
  throw new Error('Scansione delle cartelle non ancora disponibile in questa versione');
}
