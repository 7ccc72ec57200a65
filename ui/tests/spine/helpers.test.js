import { afterEach, describe, expect, test, vi } from 'vitest';
import { errorText, escapeHtml, lastPathComponent, newId } from '../../src/helpers.js';
import { autoResize, downloadJson, makeElement, openDialog, setToastElement, showToast } from '../../src/dom.js';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('pure helpers', () => {
  test.each([
    [`<b onclick="x">'a' & b</b>`, '&lt;b onclick=&quot;x&quot;&gt;&#039;a&#039; &amp; b&lt;/b&gt;'],
    ['', ''],
    [null, ''],
  ])('escapeHtml(%j)', (text, expected) => {
    expect(escapeHtml(text)).toBe(expected);
  });

  test.each([
    [0.123456789, /^chat-42-[0-9a-z]{6}$/],
    [0.5, /^chat-42-i$/],
  ])('newId with random %s', (random, expected) => {
    expect(newId('chat', 42, () => random)).toMatch(expected);
  });

  test.each([
    ['a native failure text', 'Lettura registro: EACCES', 'Lettura registro: EACCES'],
    ['an Error', new Error('Callback non valida'), 'Callback non valida'],
    ['an object without message', { code: 1 }, '[object Object]'],
  ])('errorText of %s', (_name, error, expected) => {
    expect(errorText(error)).toBe(expected);
  });

  // Folder pickers answer POSIX and Windows paths, with or without a closing separator.
  test.each([
    ['/home/anna/Contratti', 'Contratti'],
    ['/home/anna/Contratti/', 'Contratti'],
    ['C:\\Users\\anna\\Fatture 2024', 'Fatture 2024'],
    ['\\\\server\\share\\', 'share'],
    ['/', ''],
    ['', ''],
  ])('lastPathComponent(%j)', (path, expected) => {
    expect(lastPathComponent(path)).toBe(expected);
  });
});

describe('DOM helpers', () => {
  test('makeElement never parses its text as HTML', () => {
    const element = makeElement('div', 'bubble user', '<img src=x onerror=alert(1)>', undefined);
    expect(element.className).toBe('bubble user');
    expect(element.children).toHaveLength(0);
    expect(element.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(makeElement('button', '', undefined, 'button').type).toBe('button');
  });

  test('two toasts 1 s apart: the second shows for 2,200 ms from its own start', () => {
    vi.useFakeTimers();
    const toast = document.createElement('div');
    setToastElement(toast);
    showToast('Primo');
    vi.advanceTimersByTime(1000);
    showToast('Secondo');
    vi.advanceTimersByTime(2199);
    expect([toast.textContent, toast.classList.contains('show')]).toEqual(['Secondo', true]);
    vi.advanceTimersByTime(1);
    expect(toast.classList.contains('show')).toBe(false);
  });

  test('a text area whose content needs 400 px is 160 px high', () => {
    const area = document.createElement('textarea');
    Object.defineProperty(area, 'scrollHeight', { value: 400, configurable: true });
    autoResize(area);
    expect(area.style.height).toBe('160px');
    Object.defineProperty(area, 'scrollHeight', { value: 48, configurable: true });
    autoResize(area);
    expect(area.style.height).toBe('48px');
  });

  test('downloadJson offers an indented JSON file and releases its address', async () => {
    let blob;
    URL.createObjectURL = vi.fn((value) => {
      blob = value;
      return 'blob:x';
    });
    URL.revokeObjectURL = vi.fn();
    const clicked = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function click() {
      expect(this.download).toBe('chat.json');
    });
    downloadJson({ a: [1] }, 'chat.json');
    expect(clicked).toHaveBeenCalledOnce();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:x');
    expect(blob.type).toBe('application/json');
    const text = await new Promise((done) => {
      const reader = new FileReader();
      reader.onload = () => done(reader.result);
      reader.readAsText(blob);
    });
    expect(text).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(document.querySelector('a')).toBeNull();
  });
});

describe('a dialog opened', () => {
  // Its first control gets the focus once it is drawn, unless the focus
  // went elsewhere in it first.
  test.each([
    ['nothing moves the focus meanwhile', () => {}, 'first'],
    ['the user reaches another control first', () => document.getElementById('other').focus(), 'other'],
  ])('%s', (_label, meanwhile, expected) => {
    document.body.innerHTML = '<dialog id="dialog"><input id="first"><button id="other">Altro</button></dialog>';
    const frames = [];
    vi.stubGlobal('requestAnimationFrame', (callback) => frames.push(callback));
    const dialog = document.getElementById('dialog');
    openDialog(dialog, document.getElementById('first'));
    meanwhile();
    frames.forEach((callback) => callback(0));
    expect(document.activeElement.id).toBe(expected);
    vi.unstubAllGlobals();
  });
});
