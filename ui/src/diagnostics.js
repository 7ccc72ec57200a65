// The page's technical record for beta testers. Until the diagnostics view
// exists these recorders keep nothing, so the chat road can already report
// its figures and failures here.

/** Keeps the figures of the last generation. */
export function recordGeneration(_metrics) {}

/** Keeps one runtime failure. */
export function recordRuntimeError(_error) {}
