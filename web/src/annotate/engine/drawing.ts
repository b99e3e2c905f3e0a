// What the mouse does to the shape list, free of the canvas library: drafts while dragging, the
// size below which a draft is dropped, markers, committed text, and moved or resized shapes.

import {
  isBox,
  isLine,
  markerRadius,
  textFontSize,
  type BoxShape,
  type LineShape,
  type PenShape,
  type Shape,
  type ToolId,
} from '../tools';

export interface Point {
  x: number;
  y: number;
}

// A box is kept from this size on, an arrow or line from this length on (image pixels).
export const MIN_BOX = 3;
export const MIN_LINE = 4;
// Sizes of a resized shape never go below these.
export const MIN_RESIZED_BOX = 2;
export const MIN_FONT_SIZE = 8;
// Shapes whose node gets the transform frame.
export const RESIZABLE_TYPES: readonly Shape['type'][] = ['rect', 'ellipse', 'highlight', 'blur', 'text'];

export type Draft = BoxShape | LineShape | PenShape;

// The stage's pointer in image pixels, inside the image; null without a pointer.
export function imagePoint(pointer: Point | null | undefined, scale: number, size: { width: number; height: number }): Point | null {
  if (!pointer || !(scale > 0)) return null;
  return {
    x: Math.max(0, Math.min(size.width, pointer.x / scale)),
    y: Math.max(0, Math.min(size.height, pointer.y / scale)),
  };
}

export interface PressContext {
  id: string;
  color: string;
  strokeWidth: number;
  pixelRatio: number;
  shapes: readonly Shape[];
}

// What a press with a drawing tool starts: a draft to drag, or a shape that is added at once
// (a text then starts editing).
export type Press = { kind: 'draft'; draft: Draft } | { kind: 'add'; shape: Shape; edit: boolean } | null;

export function pressShape(tool: ToolId, at: Point, context: PressContext): Press {
  const base = { id: context.id, color: context.color, strokeWidth: context.strokeWidth };
  switch (tool) {
    case 'select':
      return null;
    case 'text':
      return {
        kind: 'add',
        edit: true,
        shape: { ...base, type: 'text', x: at.x, y: at.y, text: '', fontSize: textFontSize(context.strokeWidth, context.pixelRatio) },
      };
    case 'number':
      return {
        kind: 'add',
        edit: false,
        shape: {
          ...base,
          type: 'number',
          x: at.x,
          y: at.y,
          n: nextMarkerNumber(context.shapes),
          radius: markerRadius(context.strokeWidth, context.pixelRatio),
        },
      };
    case 'arrow':
    case 'line':
      return { kind: 'draft', draft: { ...base, type: tool, points: [at.x, at.y, at.x, at.y] } };
    case 'pen':
      return { kind: 'draft', draft: { ...base, type: 'pen', points: [at.x, at.y] } };
    default:
      return { kind: 'draft', draft: { ...base, type: tool, x: at.x, y: at.y, width: 0, height: 0 } };
  }
}

// Never renumbered: after a deletion the next marker may repeat a number still shown.
export function nextMarkerNumber(shapes: readonly Shape[]): number {
  return shapes.filter((shape) => shape.type === 'number').length + 1;
}

export function dragDraft(draft: Draft, to: Point): Draft {
  if (isBox(draft)) return { ...draft, width: to.x - draft.x, height: to.y - draft.y };
  if (isLine(draft)) return { ...draft, points: [draft.points[0], draft.points[1], to.x, to.y] };
  return { ...draft, points: [...draft.points, to.x, to.y] };
}

// The draft as the mouse is let go at `at`: a pen stroke gains the point only when it moved there,
// so that a click without movement still leaves nothing.
export function finalDraft(draft: Draft, at: Point): Draft {
  if (draft.type === 'pen') {
    const n = draft.points.length;
    return draft.points[n - 2] === at.x && draft.points[n - 1] === at.y ? draft : dragDraft(draft, at);
  }
  return dragDraft(draft, at);
}

// A box with its corner at the top-left and a positive size, whichever way it was dragged.
export function normalizeBox(box: BoxShape): BoxShape {
  return {
    ...box,
    x: Math.min(box.x, box.x + box.width),
    y: Math.min(box.y, box.y + box.height),
    width: Math.abs(box.width),
    height: Math.abs(box.height),
  };
}

// The shape a released draft leaves, or null when it is too small to keep.
export function releaseDraft(draft: Draft): Shape | null {
  if (isBox(draft)) {
    const box = normalizeBox(draft);
    return box.width >= MIN_BOX && box.height >= MIN_BOX ? box : null;
  }
  if (isLine(draft)) {
    const [x1, y1, x2, y2] = draft.points;
    return Math.hypot(x2 - x1, y2 - y1) >= MIN_LINE ? draft : null;
  }
  return draft.points.length >= 4 ? draft : null;
}

// The list after editing a text ends: trailing white space goes; an empty text removes the shape.
export function commitText(shapes: readonly Shape[], id: string, value: string): Shape[] {
  const text = value.replace(/\s+$/u, '');
  if (!text) return shapes.filter((shape) => shape.id !== id);
  return shapes.map((shape) => (shape.id === id && shape.type === 'text' ? { ...shape, text } : shape));
}

// The shape after its node was dropped at `node` (the node's position; for an ellipse its centre,
// for lines and pen strokes the displacement, the node going back to 0, 0).
export function movedShape(shape: Shape, node: Point): Shape {
  switch (shape.type) {
    case 'ellipse':
      return { ...shape, x: node.x - shape.width / 2, y: node.y - shape.height / 2 };
    case 'arrow':
    case 'line':
      return { ...shape, points: shiftPoints(shape.points, node) as LineShape['points'] };
    case 'pen':
      return { ...shape, points: shiftPoints(shape.points, node) };
    default:
      return { ...shape, x: node.x, y: node.y };
  }
}

function shiftPoints(points: readonly number[], by: Point): number[] {
  return points.map((value, index) => value + (index % 2 === 0 ? by.x : by.y));
}

export interface ResizedNode {
  // The node's position: top-left, or the centre for an ellipse.
  x: number;
  y: number;
  // The node's own size and the scales the frame gave it.
  width: number;
  height: number;
  scaleX: number;
  scaleY: number;
}

export function resizedShape(shape: Shape, node: ResizedNode): Shape {
  if (shape.type === 'text') {
    const factor = Math.max(node.scaleX, node.scaleY);
    return { ...shape, x: node.x, y: node.y, fontSize: Math.max(MIN_FONT_SIZE, Math.round(shape.fontSize * factor)) };
  }
  if (!isBox(shape)) return shape;
  const width = Math.max(MIN_RESIZED_BOX, node.width * node.scaleX);
  const height = Math.max(MIN_RESIZED_BOX, node.height * node.scaleY);
  if (shape.type === 'ellipse') return { ...shape, width, height, x: node.x - width / 2, y: node.y - height / 2 };
  return { ...shape, width, height, x: node.x, y: node.y };
}
