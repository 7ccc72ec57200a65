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
  test('are Latin Extended by address, then the signs, the Latin face and the plus sign from their bytes', () => {
    expect(PAGE_FACES.map(({ family, source }) => [family, 'data' in source ? 'bytes' : 'address'])).toEqual([
      ['Inter', 'address'],
      ['Inter', 'bytes'],
      ['Inter', 'bytes'],
      ['Inter', 'bytes'],
      ['Vantor Plus', 'bytes'],
    ]);
    // Those made from bytes are whole font files: WOFF2 and WOFF.
    const signature = (face) => String.fromCharCode(...bytesOfDataUrl(face.source.data).slice(0, 4));
    expect(PAGE_FACES.slice(1).map(signature)).toEqual(['wOFF', 'wOFF', 'wOF2', 'wOFF']);
    expect(PAGE_FACES[3].descriptors.unicodeRange).toMatch(/^U\+0000-00FF,/);
    expect(PAGE_FACES[4].descriptors.unicodeRange).toBe('U+FF0B');
    // None may hide text while it loads.
    expect(PAGE_FACES.map((face) => face.descriptors.display)).toEqual(['swap', 'swap', 'swap', 'swap', 'swap']);
  });

  // The signs' two faces split the weights where fontconfig split DejaVu
  // Sans, which drew the signs before: regular below 600, bold from there.
  test('the signs come in two weights over one range, none of it inside the Latin face', () => {
    const [regular, bold] = PAGE_FACES.slice(1, 3).map((face) => face.descriptors);
    expect([regular.weight, bold.weight]).toEqual(['1 599', '600 1000']);
    expect(bold.unicodeRange).toBe(regular.unicodeRange);
    const points = regular.unicodeRange.split(',').map((point) => Number.parseInt(point.replace('U+', ''), 16));
    expect(points).toContain(0x25c6);
    const latin = PAGE_FACES[3].descriptors.unicodeRange.split(',').map((range) => {
      const [from, to = from] = range.trim().replace(/U\+/g, '').split('-');
      return [Number.parseInt(from, 16), Number.parseInt(to, 16)];
    });
    for (const point of points) expect(latin.some(([from, to]) => point >= from && point <= to)).toBe(false);
  });

  test.each([
    ['an address', { url: '/assets/x.woff2', format: 'woff2' }, 'url("/assets/x.woff2") format("woff2")'],
    ['bytes', { data: 'data:font/woff;base64,d09GRgAB' }, new Uint8Array([0x77, 0x4f, 0x46, 0x46, 0x00, 0x01])],
  ])('the source of a face given by %s', (_name, source, expected) => {
    expect(faceSource(source)).toEqual(expected);
  });

  test.each([
    ['every face made', () => 'loaded', ['Inter', 'Inter', 'Inter', 'Inter', 'Vantor Plus'], 0],
    ['the address still to load', (_f, source) => (typeof source === 'string' ? 'unloaded' : 'loaded'),
      ['Inter', 'Inter', 'Inter', 'Inter', 'Vantor Plus'], 0],
    ['bytes that do not read as a font', (family) => (family === 'Vantor Plus' ? 'error' : 'loaded'),
      ['Inter', 'Inter', 'Inter', 'Inter'], 1],
    ['a face the API refuses', (family, source) => (family === 'Inter' && typeof source !== 'string'
      ? new SyntaxError('descrittore non valido') : 'loaded'), ['Inter', 'Vantor Plus'], 3],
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
