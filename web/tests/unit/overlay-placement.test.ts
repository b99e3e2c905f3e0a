import { describe, expect, it } from 'vitest';
import { placeToolbar, selectionOnPage } from '../../src/overlay/placement';

const VIEW = { width: 1920, height: 1080 };
const BAR = { w: 600, h: 80 };

describe('floating toolbar placement', () => {
  it.each([
    // [case, selection {x, y, width, height}, expected {left, top}]
    ['below, right-aligned with the selection', { x: 700, y: 100, width: 800, height: 400 }, { left: 900, top: 508 }],
    ['above when no room below', { x: 700, y: 600, width: 800, height: 400 }, { left: 900, top: 512 }],
    ['exactly fits below (bottom edge at H - 8)', { x: 700, y: 100, width: 800, height: 884 }, { left: 900, top: 992 }],
    ['one pixel short below goes above', { x: 700, y: 100, width: 800, height: 885 }, { left: 900, top: 12 }],
    ['inside, 8 px above the bottom edge, on a full-screen selection', { x: 0, y: 0, width: 1920, height: 1080 }, { left: 1312, top: 992 }],
    ['a short selection near top and bottom keeps top at the margin', { x: 100, y: 20, width: 900, height: 1000 }, { left: 400, top: 932 }],
    ['narrow selection at the left edge keeps 8 px from the left', { x: 0, y: 100, width: 200, height: 200 }, { left: 8, top: 308 }],
    ['selection at the right edge keeps 8 px from the right', { x: 1500, y: 100, width: 420, height: 200 }, { left: 1312, top: 308 }],
  ])('%s', (_name, selection, expected) => {
    expect(placeToolbar(selection, BAR, VIEW)).toEqual(expected);
  });

  it('never goes above the top margin when the bar is taller than the selection and the window', () => {
    expect(placeToolbar({ x: 0, y: 0, width: 100, height: 20 }, { w: 50, h: 1200 }, VIEW)).toEqual({ left: 50, top: 8 });
  });

  it('maps a crop in image pixels to the page by the CSS scale', () => {
    expect(selectionOnPage({ x: 300, y: 150, width: 600, height: 450 }, 2 / 3)).toEqual({ x: 200, y: 100, width: 400, height: 300 });
  });
});
