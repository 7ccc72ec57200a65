// What the tests of long text share: its sample text and how they read what
// the page drew of it.
import { vi } from 'vitest';

export const BASE64 = 'QUJDRGVmZ2hpamtsbW5vcHFyc3R1dnd4eXo0MTIzNDU2Nzg5Ky8=';
export const repeat = (unit, length) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length);

// The pieces' turns are timers, all due within a few seconds of fake time:
// every test runs them, so that none is left for the next.
export const runTurns = () => vi.advanceTimersByTime(5_000);

// The longest stretch of the text drawn without a place to break: white
// space, <br> and <wbr> elements end one.
export function longestRun(root) {
  let longest = 0;
  let run = 0;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeName === 'WBR' || node.nodeName === 'BR') run = 0;
    if (node.nodeType !== Node.TEXT_NODE) continue;
    for (const character of node.data) {
      run = /\s/.test(character) ? 0 : run + 1;
      longest = Math.max(longest, run);
    }
  }
  return longest;
}
