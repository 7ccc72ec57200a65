// The faces the page carries, made by script before the page's body is
// parsed.
//
// Inter, the family the page is drawn in, is missing from a stock Linux
// desktop, whose wider fallback cuts and wraps the sidebar's and header's
// labels; so is the full-width plus sign of the "＋" buttons. The page carries
// both from its own origin: Inter's variable upright face (its Latin and
// Latin Extended subsets, from npm's fontsource package) and one glyph cut at
// build time from a free font.
//
// Inter has none of the signs the page's own texts use (the brand's diamond,
// the model menu's chevron, the theme's half circle, arrows, dots, stars:
// page_symbols.json lists them). Left to the font stack, each of them sent
// WebKit on to the stack's next names, every one of them asked of fontconfig
// at each weight and size on the screen before the desktop's sans-serif
// face drew the sign: on a desktop without those fonts (ui-sans-serif,
// system-ui, -apple-system, BlinkMacSystemFont, Segoe UI) some thirty
// lookups of one to three milliseconds in the first layout, about half of
// its time. So those signs are cut at build time from DejaVu Sans, regular
// and bold, the face that drew them on such a desktop, and made here as
// faces of the Inter family for exactly that range: the stack stops at Inter
// for every character of the page's own texts.
//
// A face declared by the stylesheet is fetched only once a layout needs it,
// so the first layout of a fresh start used to run while the faces were still
// on their way. Every text was then measured with a fallback, and to find one
// WebKit asked fontconfig for each name of the font stack after Inter, at
// every size and weight on the screen: over a hundred lookups of 1 to 3 ms
// each, a quarter of a second or more of the page's start, wherever that
// first layout fell. A face made from its bytes is ready at once. So the
// faces the first screen is drawn in (the Latin one, the signs and the plus
// sign) are made here from their bytes, by a classic script in the page's
// head that runs before the body is parsed: no layout of the page's text can
// come before them. The Latin Extended face is made from its address and
// loads, as a stylesheet's face would, when a character of its range is
// shown; the page's own texts have none.
//
// The order matters: of a family's faces WebKit looks first at the one added
// last, and a face it meets there unloaded costs a font lookup at every size
// and weight on the screen (17 more on the first screen when Latin Extended
// came last). Latin Extended is added before the Latin face, so the Latin
// face is met first.
//
// Every face swaps in once it has loaded. Without that, WebKit draws the text
// a face is meant for invisibly until the face arrives (for up to three
// seconds), and the first frames of a fresh start showed the buttons without
// their labels; the desktop's own fonts draw that text meanwhile, which a
// user can read. (Those made from bytes never load late.)
import interLatin from '@fontsource-variable/inter/files/inter-latin-wght-normal.woff2?inline';
import interLatinExtUrl from '@fontsource-variable/inter/files/inter-latin-ext-wght-normal.woff2?url';
import interSubsets from '@fontsource-variable/inter/unicode.json';
import plusSign from '@vantor-fonts/plus-sign.woff?inline';
import symbols from '@vantor-fonts/page-symbols.woff?inline';
import symbolsBold from '@vantor-fonts/page-symbols-bold.woff?inline';
import pageSymbols from './page_symbols.json';

// Inter's variable upright face; each subset covers the characters its
// package lists for it.
const INTER = { style: 'normal', weight: '100 900', display: 'swap' };

// DejaVu Sans has a regular and a bold face; fontconfig gave the bold one to
// every weight from 600 up, the regular one below.
const SYMBOLS = { style: 'normal', display: 'swap', unicodeRange: pageSymbols.unicodeRange };

export const PAGE_FACES = Object.freeze([
  {
    family: 'Inter',
    source: { url: interLatinExtUrl, format: 'woff2' },
    descriptors: { ...INTER, unicodeRange: interSubsets['latin-ext'] },
  },
  { family: 'Inter', source: { data: symbols }, descriptors: { ...SYMBOLS, weight: '1 599' } },
  { family: 'Inter', source: { data: symbolsBold }, descriptors: { ...SYMBOLS, weight: '600 1000' } },
  {
    family: 'Inter',
    source: { data: interLatin },
    descriptors: { ...INTER, unicodeRange: interSubsets.latin },
  },
  {
    family: 'Vantor Plus',
    source: { data: plusSign },
    descriptors: { display: 'swap', unicodeRange: 'U+FF0B' },
  },
]);

/** The bytes of a base64 data address. */
export function bytesOfDataUrl(dataUrl) {
  const text = atob(dataUrl.slice(dataUrl.indexOf(',') + 1));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** What the FontFace constructor takes for a face's source. */
export function faceSource({ data, url, format }) {
  if (data !== undefined) return bytesOfDataUrl(data);
  return `url(${JSON.stringify(url)}) format(${JSON.stringify(format)})`;
}

/**
 * Adds the page's faces to `fonts`, in order. Answers the families added. A
 * face the font API refuses, or whose bytes do not read as a font, is logged
 * and left out: its text is then drawn in the next font of the stack.
 */
export function addPageFaces(fonts = globalThis.document?.fonts, faces = PAGE_FACES) {
  if (typeof FontFace !== 'function' || !fonts) return [];
  const added = [];
  for (const { family, source, descriptors } of faces) {
    try {
      const face = new FontFace(family, faceSource(source), descriptors);
      if (face.status === 'error') throw new Error('dati del carattere non leggibili');
      fonts.add(face);
      added.push(family);
    } catch (error) {
      console.error(`Errore carattere ${family}:`, error);
    }
  }
  return added;
}
