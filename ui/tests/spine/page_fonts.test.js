import { afterEach, describe, expect, test, vi } from 'vitest';
import { PAGE_FACES, addPageFaces, bytesOfDataUrl, faceSource } from '../../src/page_fonts.js';

// A font API that records each face made and answers the status `statusOf`
// gives it, or fails to make it when that answers an Error.
function fakeFontApi(statusOf = () => 'loaded') {
  const made = [];
  class FakeFontFace {
    constructor(family, source, descriptors) {
      const status = statusOf(family, source);
      if (status instanceof Error) throw status;
      Object.assign(this, { family, source, descriptors, status });
      made.push(this);
    }
  }
  const added = [];
  return { FakeFontFace, made, fonts: { add: (face) => added.push(face) }, added };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the faces the page carries', () => {
  test('are Latin Extended by address, then the Latin face and the plus sign from their bytes', () => {
    expect(PAGE_FACES.map(({ family, source }) => [family, 'data' in source ? 'bytes' : 'address'])).toEqual([
      ['Inter', 'address'],
      ['Inter', 'bytes'],
      ['Vantor Plus', 'bytes'],
    ]);
    // The two made from bytes are whole font files: WOFF2 and WOFF.
    const signature = (face) => String.fromCharCode(...bytesOfDataUrl(face.source.data).slice(0, 4));
    expect(signature(PAGE_FACES[1])).toBe('wOF2');
    expect(signature(PAGE_FACES[2])).toBe('wOFF');
    expect(PAGE_FACES[1].descriptors.unicodeRange).toMatch(/^U\+0000-00FF,/);
    expect(PAGE_FACES[2].descriptors.unicodeRange).toBe('U+FF0B');
    // None may hide text while it loads.
    expect(PAGE_FACES.map((face) => face.descriptors.display)).toEqual(['swap', 'swap', 'swap']);
  });

  test.each([
    ['an address', { url: '/assets/x.woff2', format: 'woff2' }, 'url("/assets/x.woff2") format("woff2")'],
    ['bytes', { data: 'data:font/woff;base64,d09GRgAB' }, new Uint8Array([0x77, 0x4f, 0x46, 0x46, 0x00, 0x01])],
  ])('the source of a face given by %s', (_name, source, expected) => {
    expect(faceSource(source)).toEqual(expected);
  });

  test.each([
    ['every face made', () => 'loaded', ['Inter', 'Inter', 'Vantor Plus'], 0],
    ['the address still to load', (_f, source) => (typeof source === 'string' ? 'unloaded' : 'loaded'),
      ['Inter', 'Inter', 'Vantor Plus'], 0],
    ['bytes that do not read as a font', (family) => (family === 'Vantor Plus' ? 'error' : 'loaded'),
      ['Inter', 'Inter'], 1],
    ['a face the API refuses', (family, source) => (family === 'Inter' && typeof source !== 'string'
      ? new SyntaxError('descrittore non valido') : 'loaded'), ['Inter', 'Vantor Plus'], 1],
  ])('added in order: %s', (_name, statusOf, families, errors) => {
    const api = fakeFontApi(statusOf);
    vi.stubGlobal('FontFace', api.FakeFontFace);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(addPageFaces(api.fonts)).toEqual(families);
    expect(api.added.map((face) => face.family)).toEqual(families);
    expect(log).toHaveBeenCalledTimes(errors);
  });

  test('nothing is added where the page has no font API', () => {
    vi.stubGlobal('FontFace', undefined);
    const added = [];
    expect(addPageFaces({ add: (face) => added.push(face) })).toEqual([]);
    expect(addPageFaces(undefined)).toEqual([]);
    expect(added).toEqual([]);
  });
});
