// The text the page stores for a JSON value. The web view counts a stored
// string at one byte per character while the engine holds it at one byte per
// character, which it does only while every character is at most U+00FF;
// Italian text nearly always holds one above (’ € …), and then the whole
// value counts twice. Such characters are therefore written as their \uXXXX
// escapes (a pair of escapes for a character beyond U+FFFF): the same JSON
// to any reader, today's and older builds alike. Outside strings JSON holds
// only ASCII, and an escape never follows a lone backslash of the text (that
// one is written "\\"), so the escapes can be made over the finished text.
//
// A text the engine builds from one that held wider characters is held at
// two bytes per character whatever it holds, so the escaped text is made as
// bytes and decoded once: the decoder gives a text held at one byte per
// character. The decoder the "latin1" label names is windows-1252, which
// differs from Latin-1 only at 0x80–0x9F: those control characters are
// escaped too, so the decoding gives back exactly the bytes written.

const BACKSLASH = 0x5c;
const LETTER_U = 0x75;
const HEX_DIGITS = [...'0123456789abcdef'].map((digit) => digit.charCodeAt(0));

let latin1 = null;

function isEscaped(code) {
  return code > 0xff || (code >= 0x80 && code <= 0x9f);
}

function escapedBytes(text) {
  let length = text.length;
  for (let i = 0; i < text.length; i += 1) {
    if (isEscaped(text.charCodeAt(i))) length += 5;
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (!isEscaped(code)) {
      bytes[at] = code;
      at += 1;
      continue;
    }
    bytes[at] = BACKSLASH;
    bytes[at + 1] = LETTER_U;
    bytes[at + 2] = HEX_DIGITS[code >> 12];
    bytes[at + 3] = HEX_DIGITS[(code >> 8) & 0xf];
    bytes[at + 4] = HEX_DIGITS[(code >> 4) & 0xf];
    bytes[at + 5] = HEX_DIGITS[code & 0xf];
    at += 6;
  }
  return bytes;
}

/** The compact JSON text of a value with every character above U+00FF (and each C1 control) escaped. */
export function storedJson(value) {
  latin1 ??= new TextDecoder('latin1');
  return latin1.decode(escapedBytes(JSON.stringify(value)));
}
