import { describe, expect, it } from 'vitest';
import { LABEL_RISE } from '../../src/overlay/paint';
import { placeToolbar, selectionOnPage } from '../../src/overlay/placement';

const VIEW = { width: 1920, height: 1080 };
const BAR = { w: 600, h: 80 };

describe('floating toolbar placement', () => {
  it.each([
    // [case, selection {x, y, width, height}, expected {left, top}]
    ['below, right-aligned with the selection', { x: 700, y: 100, width: 800, height: 400 }, { left: 900, top: 508 }],
    ['above, clear of the size label, when no room below', { x: 700, y: 600, width: 800, height: 400 }, { left: 900, top: 492 }],
    ['exactly fits below (bottom edge at H - 8)', { x: 700, y: 100, width: 800, height: 884 }, { left: 900, top: 992 }],
    ['one pixel short below goes above', { x: 700, y: 120, width: 800, height: 865 }, { left: 900, top: 12 }],
    ['no room above the label either goes inside', { x: 700, y: 115, width: 800, height: 870 }, { left: 900, top: 897 }],
    ['inside, 8 px above the bottom edge, on a full-screen selection', { x: 0, y: 0, width: 1920, height: 1080 }, { left: 1312, top: 992 }],
    ['a short selection near top and bottom keeps top at the margin', { x: 100, y: 20, width: 900, height: 1000 }, { left: 400, top: 932 }],
    ['narrow selection at the left edge keeps 8 px from the left', { x: 0, y: 100, width: 200, height: 200 }, { left: 8, top: 308 }],
    ['selection at the right edge keeps 8 px from the right', { x: 1500, y: 100, width: 420, height: 200 }, { left: 1312, top: 308 }],
  ])('%s', (_name, selection, expected) => {
    expect(placeToolbar(selection, BAR, VIEW)).toEqual(expected);
  });

  it('leaves the size label over a narrow selection uncovered when the bar goes above', () => {
    // The label: 20 px high from LABEL_RISE above the selection's top, at its left edge.
    const selection = { x: 900, y: 700, width: 120, height: 350 };
    const bar = placeToolbar(selection, BAR, VIEW);
    const label = { left: selection.x, top: selection.y - LABEL_RISE, right: selection.x + 90, bottom: selection.y - LABEL_RISE + 20 };
    expect(bar.top + BAR.h).toBeLessThan(selection.y);
    const overlaps = bar.left < label.right && label.left < bar.left + BAR.w && bar.top < label.bottom && label.top < bar.top + BAR.h;
    expect(overlaps).toBe(false);
  });

  it('never goes above the top margin when the bar is taller than the selection and the window', () => {
    expect(placeToolbar({ x: 0, y: 0, width: 100, height: 20 }, { w: 50, h: 1200 }, VIEW)).toEqual({ left: 50, top: 8 });
  });

  it('maps a crop in image pixels to the page by the CSS scale', () => {
    expect(selectionOnPage({ x: 300, y: 150, width: 600, height: 450 }, 2 / 3)).toEqual({ x: 200, y: 100, width: 400, height: 300 });
  });
});
