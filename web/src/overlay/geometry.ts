// Selection geometry of the capture overlay. The page works in CSS pixels of its window (the
// monitor's logical pixels); the captured image is in the monitor's physical pixels.

export interface Point {
  x: number;
  y: number;
}

// A rectangle in the window's CSS pixels.
export interface CssRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// A rectangle in the pixels of the captured image.
export interface ImageRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

// Image pixels per CSS pixel.
export interface Scale {
  sx: number;
  sy: number;
}

export interface Drag {
  start: Point;
  end: Point;
}

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';

// A move or resize of the fixed selection: where it started and the rectangle at that moment.
export type Move = { kind: 'move'; start: Point; rect: CssRect } | { kind: 'resize'; handle: Handle; start: Point; rect: CssRect };

// A new selection counts only from this size on, and a resize never shrinks one below it.
export const MIN_SELECTION = 3;
// Side of a resize handle, and how far from its centre it can be grabbed.
export const HANDLE_SIZE = 8;

export const RESIZE_CURSORS: Record<Handle, string> = {
  nw: 'nwse-resize',
  se: 'nwse-resize',
  ne: 'nesw-resize',
  sw: 'nesw-resize',
  n: 'ns-resize',
  s: 'ns-resize',
  e: 'ew-resize',
  w: 'ew-resize',
};

export function selectionRect({ start, end }: Drag): CssRect {
  return {
    x: Math.min(start.x, end.x),
    y: Math.min(start.y, end.y),
    w: Math.abs(end.x - start.x),
    h: Math.abs(end.y - start.y),
  };
}

// The handle centres, in the order hit tests try them.
export function handlePoints({ x, y, w, h }: CssRect): [Handle, Point][] {
  return [
    ['nw', { x, y }],
    ['n', { x: x + w / 2, y }],
    ['ne', { x: x + w, y }],
    ['e', { x: x + w, y: y + h / 2 }],
    ['se', { x: x + w, y: y + h }],
    ['s', { x: x + w / 2, y: y + h }],
    ['sw', { x, y: y + h }],
    ['w', { x, y: y + h / 2 }],
  ];
}

export function hitHandle(rect: CssRect, point: Point): Handle | null {
  for (const [handle, centre] of handlePoints(rect)) {
    if (Math.abs(point.x - centre.x) <= HANDLE_SIZE && Math.abs(point.y - centre.y) <= HANDLE_SIZE) return handle;
  }
  return null;
}

export function pointInRect(rect: CssRect, point: Point): boolean {
  return rect.x <= point.x && point.x <= rect.x + rect.w && rect.y <= point.y && point.y <= rect.y + rect.h;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(high, value));

export function clampPoint(point: Point, bounds: Size): Point {
  return { x: clamp(point.x, 0, bounds.width), y: clamp(point.y, 0, bounds.height) };
}

// The fixed selection after moving the pointer to `point` during a move or resize. Both stay in
// the window; dragging an edge past the opposite one flips the rectangle.
export function applyDrag(move: Move, point: Point, bounds: Size): CssRect {
  const dx = point.x - move.start.x;
  const dy = point.y - move.start.y;
  const r = move.rect;
  if (move.kind === 'move') {
    return {
      x: Math.max(0, Math.min(bounds.width - r.w, r.x + dx)),
      y: Math.max(0, Math.min(bounds.height - r.h, r.y + dy)),
      w: r.w,
      h: r.h,
    };
  }
  let left = r.x;
  let top = r.y;
  let right = r.x + r.w;
  let bottom = r.y + r.h;
  const handle = move.handle;
  if (handle.includes('w')) left = clamp(left + dx, 0, bounds.width);
  if (handle.includes('e')) right = clamp(right + dx, 0, bounds.width);
  if (handle.startsWith('n')) top = clamp(top + dy, 0, bounds.height);
  if (handle.startsWith('s')) bottom = clamp(bottom + dy, 0, bounds.height);
  const rect = selectionRect({ start: { x: left, y: top }, end: { x: right, y: bottom } });
  const w = Math.max(MIN_SELECTION, rect.w);
  const h = Math.max(MIN_SELECTION, rect.h);
  // Raised to the minimum against a window edge, the rectangle would stick out of the window and
  // its image crop would come out empty: keep it inside instead.
  return {
    x: Math.max(0, Math.min(rect.x, bounds.width - w)),
    y: Math.max(0, Math.min(rect.y, bounds.height - h)),
    w,
    h,
  };
}

// Image pixels per CSS pixel; 1 while there is no image or no window size to relate it to.
export function imageScale(image: Size | null, view: Size): Scale {
  if (!image) return { sx: 1, sy: 1 };
  return {
    sx: view.width > 0 ? image.width / view.width : 1,
    sy: view.height > 0 ? image.height / view.height : 1,
  };
}

// The rectangle in image pixels, rounded to the nearest pixel (halves up): never before the
// image's start, at least one pixel wide and high, and never past the image's end.
export function toImageRegion(rect: CssRect, scale: Scale, image: Size): ImageRect {
  const x = Math.max(0, Math.round(rect.x * scale.sx));
  const y = Math.max(0, Math.round(rect.y * scale.sy));
  return {
    x,
    y,
    width: Math.min(image.width - x, Math.max(1, Math.round(rect.w * scale.sx))),
    height: Math.min(image.height - y, Math.max(1, Math.round(rect.h * scale.sy))),
  };
}
