import { beforeEach, describe, expect, test, vi } from 'vitest';

const calls = [];
let answers = {};

vi.mock('../../src/shell/core.js', () => ({
  invoke: vi.fn(async (cmd, args) => {
    calls.push([cmd, JSON.parse(JSON.stringify(args))]);
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer.message;
    return typeof answer === 'function' ? answer(args) : answer;
  }),
}));

const path = await import('../../src/shell/path.js');
const dialog = await import('../../src/shell/dialog.js');
const fs = await import('../../src/shell/fs.js');
const os = await import('../../src/shell/os.js');

beforeEach(() => {
  calls.length = 0;
  answers = {};
});

describe('path', () => {
  test.each([
    [['/home/u/docs', 'notes.md'], '/home/u/docs/notes.md'],
    [['/home/u/docs/', '/sub/', 'a.txt'], '/home/u/docs/sub/a.txt'],
    [['/a', './b', '../c'], '/a/c'],
    [['/', '..', 'etc'], '/etc'],
    [['a', '', 'b'], 'a/b'],
    [['a', '../..'], '..'],
    [[''], '.'],
  ])('join(%j) is %s', async (segments, expected) => {
    expect(await path.join(...segments)).toBe(expected);
  });

  test.each([
    ['/a/b/notes.md', 'notes.md', '/a/b', 'md'],
    ['/a/b/', 'b', '/a', ''],
    ['/file', 'file', '/', ''],
    ['.bashrc', '.bashrc', '.', ''],
    ['/a/archive.tar.gz', 'archive.tar.gz', '/a', 'gz'],
  ])('%s splits into %s, %s and %s', async (full, base, dir, ext) => {
    expect(await path.basename(full)).toBe(base);
    expect(await path.dirname(full)).toBe(dir);
    expect(await path.extname(full)).toBe(ext);
  });

  test('isAbsolute, basename without extension and sep', async () => {
    expect(await path.isAbsolute('/x')).toBe(true);
    expect(await path.isAbsolute('x/y')).toBe(false);
    expect(await path.basename('/a/notes.md', '.md')).toBe('notes');
    expect(path.sep).toBe('/');
  });

  test('touches no native command', async () => {
    await path.join('/a', 'b');
    expect(calls).toEqual([]);
  });
});

describe('dialog', () => {
  test('open sends the picker options and answers the picked folder', async () => {
    answers['plugin:dialog|open'] = '/home/u/Fonti';
    const picked = await dialog.open({ title: 'Seleziona cartella Orlume', directory: true, multiple: false,
      recursive: true, fileAccessMode: 'scoped' });
    expect(picked).toBe('/home/u/Fonti');
    expect(calls).toEqual([['plugin:dialog|open',
      { options: { title: 'Seleziona cartella Orlume', directory: true, multiple: false, recursive: true } }]]);
  });

  test('a cancelled picker answers null', async () => {
    answers['plugin:dialog|open'] = null;
    expect(await dialog.open({ directory: true })).toBeNull();
  });

  test('file filters and save', async () => {
    answers['plugin:dialog|save'] = '/tmp/export.json';
    expect(await dialog.save({ defaultPath: '/tmp/x.json', filters: [{ name: 'JSON', extensions: ['json'] }] }))
      .toBe('/tmp/export.json');
    expect(calls[0]).toEqual(['plugin:dialog|save',
      { options: { defaultPath: '/tmp/x.json', filters: [{ name: 'JSON', extensions: ['json'] }] } }]);
  });

  test.each([
    [undefined, { message: 'Ciao' }],
    ['Titolo', { message: 'Ciao', title: 'Titolo' }],
    [{ title: 'T', kind: 'error' }, { message: 'Ciao', title: 'T', kind: 'error' }],
  ])('message with options %j', async (options, sent) => {
    answers['plugin:dialog|message'] = true;
    await dialog.message('Ciao', options);
    expect(calls[0]).toEqual(['plugin:dialog|message', sent]);
  });

  test('a refusal reaches the caller as the shell text', async () => {
    answers['plugin:dialog|open'] = new Error('Command plugin:dialog|open not allowed by ACL');
    await expect(dialog.open({})).rejects.toBe('Command plugin:dialog|open not allowed by ACL');
  });
});

describe('fs', () => {
  test('readDir and readTextFile send the path as given', async () => {
    const entries = [{ name: 'a.md', isDirectory: false, isFile: true, isSymlink: false }];
    answers['plugin:fs|read_dir'] = entries;
    answers['plugin:fs|read_text_file'] = 'testo';
    expect(await fs.readDir('/home/u/Fonti')).toEqual(entries);
    expect(await fs.readTextFile('/home/u/Fonti/a.md')).toBe('testo');
    expect(calls).toEqual([
      ['plugin:fs|read_dir', { path: '/home/u/Fonti' }],
      ['plugin:fs|read_text_file', { path: '/home/u/Fonti/a.md' }],
    ]);
  });

  test('base folders and file URLs', async () => {
    answers['plugin:fs|exists'] = true;
    await fs.exists('orlume-cache', { baseDir: fs.BaseDirectory.AppLocalData });
    await fs.exists(new URL('file:///home/u/a%20b.md'));
    expect(calls).toEqual([
      ['plugin:fs|exists', { path: 'orlume-cache', options: { baseDir: 'AppLocalData' } }],
      ['plugin:fs|exists', { path: '/home/u/a b.md' }],
    ]);
    await expect(fs.exists(new URL('https://example.com/x'))).rejects.toThrow(TypeError);
  });

  test('readFile decodes the bytes and mkdir passes recursion', async () => {
    answers['plugin:fs|read_file'] = 'Y2lhb/8=';
    answers['plugin:fs|mkdir'] = null;
    expect([...(await fs.readFile('/a/b'))]).toEqual([0x63, 0x69, 0x61, 0x6f, 0xff]);
    await fs.mkdir('/a/c', { recursive: true });
    expect(calls[1]).toEqual(['plugin:fs|mkdir', { path: '/a/c', options: { recursive: true } }]);
  });

  test('readTextFileLines walks the lines until null', async () => {
    const lines = ['uno', 'due', null];
    answers['plugin:fs|read_text_file_lines'] = 7;
    answers['plugin:fs|read_text_file_lines_next'] = () => lines.shift();
    const seen = [];
    for await (const line of await fs.readTextFileLines('/a/log')) seen.push(line);
    expect(seen).toEqual(['uno', 'due']);
    expect(calls.slice(1).every(([cmd, args]) => cmd === 'plugin:fs|read_text_file_lines_next' && args.rid === 7))
      .toBe(true);
  });

  test('a forbidden path rejects with the shell text', async () => {
    answers['plugin:fs|read_text_file'] = new Error('forbidden path: /etc/passwd');
    await expect(fs.readTextFile('/etc/passwd')).rejects.toBe('forbidden path: /etc/passwd');
  });
});

describe('os', () => {
  test.each([
    ['platform', 'plugin:os|platform', 'linux'],
    ['version', 'plugin:os|version', '12'],
    ['arch', 'plugin:os|arch', 'x86_64'],
    ['family', 'plugin:os|family', 'unix'],
    ['type', 'plugin:os|os_type', 'linux'],
    ['exeExtension', 'plugin:os|exe_extension', ''],
    ['locale', 'plugin:os|locale', 'it-IT'],
  ])('%s calls %s', async (name, cmd, value) => {
    answers[cmd] = value;
    expect(await os[name]()).toBe(value);
    expect(calls).toEqual([[cmd, {}]]);
  });

  test('facts come from the read-only page object', () => {
    expect(os.facts()).toBeNull();
    expect(os.eol()).toBe('\n');
    Object.defineProperty(globalThis, '__VANTOR_OS__', {
      value: Object.freeze({ eol: '\r\n', platform: 'linux' }), configurable: true,
    });
    expect(os.facts().platform).toBe('linux');
    expect(os.eol()).toBe('\r\n');
    delete globalThis.__VANTOR_OS__;
  });

  test('platform, version and arch are read from the page object without a call when it is there', async () => {
    Object.defineProperty(globalThis, '__VANTOR_OS__', {
      value: Object.freeze({ platform: 'linux', version: '12', arch: 'x86_64' }), configurable: true,
    });
    try {
      expect([await os.platform(), await os.version(), await os.arch()]).toEqual(['linux', '12', 'x86_64']);
      expect(calls).toEqual([]);
    } finally {
      delete globalThis.__VANTOR_OS__;
    }
  });
});
