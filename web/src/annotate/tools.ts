// The annotation tools, colours and stroke sizes. The toolbar in the entry script shows them and the
// annotation engine draws with them, so they stay free of the canvas library.

export type ToolId = 'select' | 'rect' | 'ellipse' | 'arrow' | 'line' | 'pen' | 'text' | 'highlight' | 'number' | 'blur';

export interface ToolInfo {
  id: ToolId;
  label: string;
  // The key letter that selects the tool, case-insensitively.
  key: string;
}

export const TOOLS: readonly ToolInfo[] = [
  { id: 'select', label: 'Select / move', key: 'V' },
  { id: 'rect', label: 'Rectangle', key: 'R' },
  { id: 'ellipse', label: 'Ellipse', key: 'E' },
  { id: 'arrow', label: 'Arrow', key: 'A' },
  { id: 'line', label: 'Line', key: 'L' },
  { id: 'pen', label: 'Pen', key: 'P' },
  { id: 'text', label: 'Text', key: 'T' },
  { id: 'highlight', label: 'Highlight', key: 'H' },
  { id: 'number', label: 'Numbered marker', key: 'N' },
  { id: 'blur', label: 'Pixelate', key: 'B' },
];

export const PALETTE: readonly string[] = ['#ff3b30', '#ff9500', '#ffd60a', '#34c759', '#0a84ff', '#bf5af2', '#ffffff', '#111111'];

// Stroke widths of levels 1 to 5, in screen pixels.
export const STROKE_WIDTHS: readonly number[] = [2, 3, 4, 6, 8];
export const DEFAULT_STROKE_LEVEL = 3;

export const BOX_TYPES = ['rect', 'ellipse', 'highlight', 'blur'] as const;
export const LINE_TYPES = ['arrow', 'line'] as const;
export type BoxType = (typeof BOX_TYPES)[number];
export type LineType = (typeof LINE_TYPES)[number];

interface ShapeBase {
  id: string;
  color: string;
  // In image pixels, as it was when the shape was made.
  strokeWidth: number;
}
export interface BoxShape extends ShapeBase {
  type: BoxType;
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface LineShape extends ShapeBase {
  type: LineType;
  points: [number, number, number, number];
}
export interface PenShape extends ShapeBase {
  type: 'pen';
  points: number[];
}
export interface TextShape extends ShapeBase {
  type: 'text';
  x: number;
  y: number;
  text: string;
  fontSize: number;
}
export interface NumberShape extends ShapeBase {
  type: 'number';
  // The centre of the marker.
  x: number;
  y: number;
  n: number;
  radius: number;
}
export type Shape = BoxShape | LineShape | PenShape | TextShape | NumberShape;

// Tools whose shapes show the image's own pixels (the rest draw over it).
export function readsImage(tool: ToolId | Shape['type'] | null): boolean {
  return tool === 'blur';
}

export function isBox(shape: Shape): shape is BoxShape {
  return (BOX_TYPES as readonly string[]).includes(shape.type);
}
export function isLine(shape: Shape): shape is LineShape {
  return (LINE_TYPES as readonly string[]).includes(shape.type);
}

// Halves go up (20.5 gives 21), also for negative values.
export const roundHalfUp = (value: number): number => Math.floor(value + 0.5);

export function clampStrokeLevel(level: unknown): number {
  const rounded = roundHalfUp(Number(level));
  if (!rounded || Number.isNaN(rounded)) return DEFAULT_STROKE_LEVEL;
  return Math.max(1, Math.min(STROKE_WIDTHS.length, rounded));
}

// In image pixels: the ratio keeps strokes at their screen size when one image pixel is not one
// screen pixel.
export function strokeWidthFor(level: unknown, ratio = 1): number {
  return STROKE_WIDTHS[clampStrokeLevel(level) - 1] * ratio;
}

export function textFontSize(w: number, ratio = 1): number {
  return roundHalfUp(10 * ratio + w * 3.5);
}

export function markerRadius(w: number, ratio = 1): number {
  return roundHalfUp(8 * ratio + w * 1.5);
}

export function arrowHead(w: number): { length: number; width: number } {
  return { length: w * 3.5 + 4, width: w * 3 + 4 };
}

let shapeCounter = 0;
// Unique on the page and usable as a node id (letters, digits and "-").
export function newShapeId(): string {
  shapeCounter += 1;
  return `${Date.now().toString(36)}-${shapeCounter}`;
}

export function toolInfo(id: ToolId | null): ToolInfo | undefined {
  return TOOLS.find((tool) => tool.id === id);
}
