// Drawing of the overlay's selection layer. The frozen monitor image is not drawn here: the
// native window shows it beneath the transparent page, so this layer holds only the dimming, the
// selection, its handles, the crosshair and the labels.

import { handlePoints, HANDLE_SIZE, type CssRect, type Point, type Scale, type Size } from './geometry';

// Native code darkens the image by the same amount until the page has drawn over it.
export const DIM = 'rgba(0, 0, 0, 0.45)';
const BORDER = 'rgba(255,255,255,0.95)';
const CROSSHAIR = 'rgba(255,255,255,0.6)';
const HANDLE_FILL = '#fff';
const HANDLE_OUTLINE = 'rgba(0,0,0,0.6)';
const LABEL_BOX = 'rgba(20, 20, 20, 0.85)';
const LABEL_TEXT = '#fff';
const LABEL_FONT = "12px -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif";
const LABEL_HEIGHT = 20;
// How far above a selection its size label starts, when there is room for it there.
export const LABEL_RISE = 24;

export interface Scene {
  // The fixed selection while working in place, with whether its handles are shown.
  selection: { rect: CssRect; locked: boolean } | null;
  // A new selection being dragged, as a rectangle.
  dragRect: CssRect | null;
  // Where the crosshair goes; null hides it.
  crosshair: Point | null;
  scale: Scale;
}

export function paintScene(ctx: CanvasRenderingContext2D, scene: Scene, view: Size): void {
  const { width: W, height: H } = view;
  ctx.clearRect(0, 0, W, H);
  ctx.lineWidth = 1;

  if (scene.selection) {
    const s = scene.selection.rect;
    dimExcept(ctx, view, s);
    ctx.strokeStyle = BORDER;
    ctx.strokeRect(s.x - 0.5, s.y - 0.5, s.w + 1, s.h + 1);
    drawLabel(ctx, sizeText(s, scene.scale), s.x, Math.min(s.y >= LABEL_RISE + 2 ? s.y - LABEL_RISE : s.y + 4, H - 24));
    if (!scene.selection.locked) {
      const half = HANDLE_SIZE / 2;
      ctx.fillStyle = HANDLE_FILL;
      ctx.strokeStyle = HANDLE_OUTLINE;
      for (const [, p] of handlePoints(s)) {
        ctx.fillRect(p.x - half, p.y - half, HANDLE_SIZE, HANDLE_SIZE);
        ctx.strokeRect(p.x - half, p.y - half, HANDLE_SIZE, HANDLE_SIZE);
      }
    }
    return;
  }

  const d = scene.dragRect;
  if (d && d.w > 0 && d.h > 0) {
    dimExcept(ctx, view, d);
    ctx.strokeStyle = BORDER;
    ctx.strokeRect(d.x + 0.5, d.y + 0.5, Math.max(0, d.w - 1), Math.max(0, d.h - 1));
    drawLabel(ctx, sizeText(d, scene.scale), d.x, Math.min(d.y >= LABEL_RISE + 2 ? d.y - LABEL_RISE : d.y + d.h + 4, H - 24));
    return;
  }

  ctx.fillStyle = DIM;
  ctx.fillRect(0, 0, W, H);
  const p = scene.crosshair;
  if (!p) return;
  ctx.strokeStyle = CROSSHAIR;
  ctx.beginPath();
  ctx.moveTo(p.x + 0.5, 0);
  ctx.lineTo(p.x + 0.5, H);
  ctx.moveTo(0, p.y + 0.5);
  ctx.lineTo(W, p.y + 0.5);
  ctx.stroke();
  const text = `${Math.round(p.x * scene.scale.sx)}, ${Math.round(p.y * scene.scale.sy)}`;
  drawLabel(ctx, text, p.x + 14 + 90 > W ? p.x - 90 : p.x + 14, p.y + 14 + 20 > H ? p.y - 26 : p.y + 14);
}

// Everything but the rectangle, which keeps the frozen image at full brightness.
function dimExcept(ctx: CanvasRenderingContext2D, view: Size, r: CssRect): void {
  ctx.fillStyle = DIM;
  ctx.beginPath();
  ctx.rect(0, 0, view.width, view.height);
  ctx.rect(r.x, r.y, r.w, r.h);
  ctx.fill('evenodd');
}

function sizeText(r: CssRect, scale: Scale): string {
  return `${Math.round(r.w * scale.sx)} × ${Math.round(r.h * scale.sy)}`;
}

function drawLabel(ctx: CanvasRenderingContext2D, text: string, x: number, y: number): void {
  ctx.font = LABEL_FONT;
  const width = ctx.measureText(text).width + 12;
  ctx.fillStyle = LABEL_BOX;
  ctx.beginPath();
  ctx.roundRect(x, y, width, LABEL_HEIGHT, 4);
  ctx.fill();
  ctx.fillStyle = LABEL_TEXT;
  ctx.textBaseline = 'middle';
  ctx.fillText(text, x + 6, y + LABEL_HEIGHT / 2);
}
