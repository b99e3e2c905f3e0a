// Where a toolbar floats beside a selection on the overlay: the annotation toolbar and the record
// toolbar follow the same rules, so both take them from here.

import { useLayoutEffect, useState, type RefObject } from 'react';
import type { ImageRect } from './geometry';
import { LABEL_RISE } from './paint';

// The gap between the selection and the toolbar, and the least distance of the toolbar from the
// window's edges, in CSS pixels.
export const BAR_MARGIN = 8;
// Between a toolbar above the selection and the size label under it.
const LABEL_GAP = 4;

// A rectangle in the window's CSS pixels, in the shape the toolbars send as an anchor or a bar.
export interface PageRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface BarSize {
  w: number;
  h: number;
}

export interface BarPosition {
  left: number;
  top: number;
}

// The selection in CSS pixels: the crop in image pixels times the CSS pixels per image pixel.
export function selectionOnPage(crop: ImageRect, scale: number): PageRect {
  return { x: crop.x * scale, y: crop.y * scale, width: crop.width * scale, height: crop.height * scale };
}

// Below the selection when there is room; else above it, clear of the size label that stands
// over the selection's top edge; else inside it just above its bottom edge. Right-aligned with
// the selection and kept inside the window.
export function placeToolbar(selection: PageRect, bar: BarSize, view: { width: number; height: number }): BarPosition {
  const g = BAR_MARGIN;
  const bottom = selection.y + selection.height;
  let top = bottom + g;
  if (top + bar.h > view.height - g) {
    top = selection.y - LABEL_RISE - LABEL_GAP - bar.h;
    if (top < g) top = Math.max(g, bottom - g - bar.h);
  }
  const left = Math.max(g, Math.min(selection.x + selection.width - bar.w, view.width - bar.w - g));
  return { left, top };
}

// The rendered size of a toolbar, followed as it changes, for placing it.
export function useBarSize(barRef: RefObject<HTMLElement | null>): BarSize {
  const [barSize, setBarSize] = useState<BarSize>({ w: 0, h: 0 });
  useLayoutEffect(() => {
    const bar = barRef.current;
    if (!bar) return;
    const measure = () => {
      const box = bar.getBoundingClientRect();
      setBarSize((old) => (old.w === box.width && old.h === box.height ? old : { w: box.width, h: box.height }));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(bar);
    return () => observer.disconnect();
  }, [barRef]);
  return barSize;
}
