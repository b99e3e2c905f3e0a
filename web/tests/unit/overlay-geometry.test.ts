import { describe, expect, it } from 'vitest';
import {
  applyDrag,
  hitHandle,
  imageScale,
  selectionRect,
  toImageRegion,
  type CssRect,
  type Handle,
  type Move,
  type Point,
} from '../../src/overlay/geometry';

const view = { width: 200, height: 100 };
const rect: CssRect = { x: 50, y: 20, w: 60, h: 40 };
const p = (x: number, y: number): Point => ({ x, y });
const resize = (handle: Handle, start: Point, r: CssRect = rect): Move => ({ kind: 'resize', handle, start, rect: r });

describe('selectionRect', () => {
  it.each([
    ['down and right', p(10, 20), p(40, 60)],
    ['up and left', p(40, 60), p(10, 20)],
    ['down and left', p(40, 20), p(10, 60)],
    ['up and right', p(10, 60), p(40, 20)],
  ])('gives the same rectangle for a drag %s', (_, start, end) => {
    expect(selectionRect({ start, end })).toEqual({ x: 10, y: 20, w: 30, h: 40 });
  });
});

describe('hitHandle', () => {
  it.each<[string, Point, Handle | null]>([
    ['a corner', p(50, 20), 'nw'],
    ['up to 8 px off a centre', p(118, 68), 'se'],
    ['an edge centre', p(80, 60), 's'],
    ['9 px off', p(50 - 9, 20), null],
    ['the middle of the selection', p(80, 40), null],
  ])('on %s', (_, point, handle) => {
    expect(hitHandle(rect, point)).toBe(handle);
  });

  it('takes the first handle in order when a small selection puts several in reach', () => {
    expect(hitHandle({ x: 10, y: 10, w: 4, h: 4 }, p(12, 12))).toBe('nw');
  });
});

describe('applyDrag', () => {
  it.each<[string, Point, CssRect]>([
    ['within the window', p(15, 5), { x: 65, y: 25, w: 60, h: 40 }],
    ['past the right and bottom edges', p(500, 500), { x: 140, y: 60, w: 60, h: 40 }],
    ['past the left and top edges', p(-500, -500), { x: 0, y: 0, w: 60, h: 40 }],
  ])('moves the selection %s, keeping it whole inside the window', (_, to, expected) => {
    expect(applyDrag({ kind: 'move', start: p(0, 0), rect }, to, view)).toEqual(expected);
  });

  it.each<[string, Move, Point, CssRect]>([
    ['"e" widens to the right', resize('e', p(110, 40)), p(130, 90), { x: 50, y: 20, w: 80, h: 40 }],
    ['"n" lowers the top', resize('n', p(80, 20)), p(0, 30), { x: 50, y: 30, w: 60, h: 30 }],
    ['"nw" past "se" flips', resize('nw', p(50, 20)), p(150, 90), { x: 110, y: 60, w: 40, h: 30 }],
    ['"se" past the window clamps to its edges', resize('se', p(110, 60)), p(900, 900), { x: 50, y: 20, w: 150, h: 80 }],
    ['"sw" past the left edge clamps to 0', resize('sw', p(50, 60)), p(-40, 60), { x: 0, y: 20, w: 110, h: 40 }],
    ['"e" onto the left edge keeps 3 px', resize('e', p(110, 40)), p(50, 40), { x: 50, y: 20, w: 3, h: 40 }],
    ['"s" onto the top keeps 3 px', resize('s', p(80, 60)), p(80, 21), { x: 50, y: 20, w: 60, h: 3 }],
  ])('resize by %s', (_, move, to, expected) => {
    expect(applyDrag(move, to, view)).toEqual(expected);
  });

  it('keeps a selection raised to 3 px inside the window at its far edges', () => {
    // Left and top edges dragged onto the right and bottom window edges, where the others lie.
    const reachingCorner = { x: 50, y: 20, w: 150, h: 80 };
    expect(applyDrag(resize('nw', p(50, 20), reachingCorner), p(500, 500), view)).toEqual({ x: 197, y: 97, w: 3, h: 3 });
    expect(applyDrag(resize('w', p(50, 40), reachingCorner), p(900, 40), view)).toEqual({ x: 197, y: 20, w: 3, h: 80 });
  });
});

describe('toImageRegion', () => {
  const image = { width: 300, height: 150 };
  const scale = imageScale(image, view);

  it('reads the scale from the image and the window, 1 without either', () => {
    expect(scale).toEqual({ sx: 1.5, sy: 1.5 });
    expect(imageScale(null, view)).toEqual({ sx: 1, sy: 1 });
    expect(imageScale(image, { width: 0, height: 0 })).toEqual({ sx: 1, sy: 1 });
  });

  it.each<[string, CssRect, object]>([
    ['scaled', { x: 10, y: 20, w: 30, h: 40 }, { x: 15, y: 30, width: 45, height: 60 }],
    ['rounded half up', { x: 1, y: 3, w: 5, h: 7 }, { x: 2, y: 5, width: 8, height: 11 }],
    ['rounded to the nearest', { x: 1.2, y: 1.4, w: 3.1, h: 3.3 }, { x: 2, y: 2, width: 5, height: 5 }],
    ['at least one pixel', { x: 0, y: 0, w: 0.2, h: 0 }, { x: 0, y: 0, width: 1, height: 1 }],
    ['never before the image', { x: -4, y: -2, w: 10, h: 10 }, { x: 0, y: 0, width: 15, height: 15 }],
    ['cut at the image end', { x: 190, y: 90, w: 10, h: 10 }, { x: 285, y: 135, width: 15, height: 15 }],
    ['cut where rounding overshoots', { x: 199.5, y: 99.5, w: 1, h: 1 }, { x: 299, y: 149, width: 1, height: 1 }],
    ['the whole window as the whole image', { x: 0, y: 0, w: 200, h: 100 }, { x: 0, y: 0, width: 300, height: 150 }],
  ])('%s', (_, r, expected) => {
    expect(toImageRegion(r, scale, image)).toEqual(expected);
  });
});
