// Zoom of the editor window: fitting an image once and the zoom steps.

export const ZOOM_STEPS: readonly number[] = [0.1, 0.15, 0.25, 0.33, 0.5, 0.67, 0.75, 1, 1.25, 1.5, 2, 3, 4];
// Room left around a fitted image, in screen pixels.
const FIT_PADDING = 32;
const MIN_FIT = 0.05;

export function fitZoom(image: { width: number; height: number } | null, viewport: { w: number; h: number }): number {
  if (!image || viewport.w === 0 || !(image.width > 0) || !(image.height > 0)) return 1;
  const r = Math.min(1, (viewport.w - FIT_PADDING) / image.width, (viewport.h - FIT_PADDING) / image.height);
  // Down to hundredths; the small nudge keeps 0.29 from becoming 0.28 through 28.999…
  return Math.max(MIN_FIT, Math.floor(r * 100 + 1e-9) / 100);
}

export function zoomStep(zoom: number, direction: 1 | -1): number {
  if (direction > 0) return ZOOM_STEPS.find((step) => step > zoom + 0.001) ?? zoom;
  return [...ZOOM_STEPS].reverse().find((step) => step < zoom - 0.001) ?? zoom;
}
