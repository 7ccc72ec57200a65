// The first and the last block of a message's text are marked, and only
// they, whatever changes its children.
import { describe, expect, test } from 'vitest';
import { markBlockEnds } from '../../src/renderers/block_ends.js';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function block(name) {
  const element = document.createElement('p');
  element.dataset.name = name;
  return element;
}

// The names of the blocks marked first and last, in the page.
const marks = () => ({
  first: [...document.querySelectorAll('.block-first')].map((element) => element.dataset.name),
  last: [...document.querySelectorAll('.block-last')].map((element) => element.dataset.name),
});

// Each change to the first container, and the blocks then marked first and
// last in both (the second holds the block "y" alone).
const CHANGES = [
  ['a block appended', (one) => one.append(block('d')), ['a', 'y'], ['d', 'y']],
  ['the last removed', (one) => one.lastElementChild.remove(), ['a', 'y'], ['b', 'y']],
  ['a block put before the first', (one) => one.prepend(block('z')), ['y', 'z'], ['c', 'y']],
  ['all replaced by one', (one) => { one.innerHTML = '<p data-name="x"></p>'; }, ['x', 'y'], ['x', 'y']],
  ['all removed', (one) => one.replaceChildren(), ['y'], ['y']],
  ['text after the last block', (one) => one.append('testo'), ['a', 'y'], ['c', 'y']],
  ['the last moved to the other container', (one, other) => other.prepend(one.lastElementChild), ['a', 'c'], ['b', 'y']],
  ['the other’s only block moved to the front', (one, other) => one.prepend(other.firstElementChild), ['y'], ['c']],
];

describe('the ends of a message text', () => {
  test.each(CHANGES)('%s', async (_label, change, first, last) => {
    document.body.replaceChildren();
    const one = document.createElement('div');
    const other = document.createElement('div');
    document.body.append(one, other);
    one.append(block('a'), block('b'), block('c'));
    other.append(block('y'));
    markBlockEnds(one);
    markBlockEnds(other);
    change(one, other);
    await settle();
    const seen = marks();
    expect(seen.first.sort()).toEqual(first);
    expect(seen.last.sort()).toEqual(last);
  });
});

describe('a block reads the same however it became an end', () => {
  test.each([
    ['grown then cut', async (box) => {
      box.innerHTML = '<p>uno</p>';
      await settle();
      box.insertAdjacentHTML('beforeend', '<p class="nota">due</p><p>tre</p>');
      await settle();
      box.firstElementChild.remove();
      await settle();
      box.lastElementChild.remove();
    }],
    ['the last one left alone', async (box) => {
      box.innerHTML = '<p>zero</p><p class="nota">due</p>';
      await settle();
      box.firstElementChild.remove();
    }],
  ])('%s', async (_label, change) => {
    const grown = document.createElement('div');
    const whole = document.createElement('div');
    document.body.replaceChildren(grown, whole);
    markBlockEnds(grown);
    markBlockEnds(whole);
    await change(grown);
    whole.innerHTML = '<p class="nota">due</p>';
    await settle();
    expect(grown.innerHTML).toBe(whole.innerHTML);
    expect(grown.innerHTML).toBe('<p class="nota block-first block-last">due</p>');
  });

  test('a block that is no longer an end keeps no empty class attribute', async () => {
    const box = document.createElement('div');
    document.body.replaceChildren(box);
    markBlockEnds(box);
    box.innerHTML = '<p>uno</p>';
    await settle();
    box.insertAdjacentHTML('beforeend', '<p>due</p><p>tre</p>');
    await settle();
    expect(box.children[1].outerHTML).toBe('<p>due</p>');
  });
});
