// The "blur" shape's picture: the image under its box, cut into square blocks anchored at the box's
// top-left corner, each block filled with the mean colour of its pixels.

import { roundHalfUp, type BoxShape } from '../tools';

export interface SourceRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The part of the image under the box, never outside the image and never empty.
export function pixelateSource(shape: BoxShape, image: { width: number; height: number }): SourceRect {
  return {
    x: Math.max(0, Math.min(image.width - 1, shape.x)),
    y: Math.max(0, Math.min(image.height - 1, shape.y)),
    width: Math.max(1, Math.min(shape.width, image.width - shape.x)),
    height: Math.max(1, Math.min(shape.height, image.height - shape.y)),
  };
}

export function pixelateBlockSize(shape: BoxShape): number {
  return Math.max(roundHalfUp(shape.strokeWidth * 3), roundHalfUp(Math.min(shape.width, shape.height) / 12));
}

// In place over RGBA rows; blocks at the right and bottom edges are cut by the edge.
export function pixelate(data: Uint8ClampedArray, width: number, height: number, blockSize: number): void {
  const block = Math.max(1, Math.ceil(blockSize));
  for (let top = 0; top < height; top += block) {
    const bottom = Math.min(height, top + block);
    for (let left = 0; left < width; left += block) {
      const right = Math.min(width, left + block);
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let y = top; y < bottom; y++) {
        for (let i = (y * width + left) * 4, end = (y * width + right) * 4; i < end; i += 4) {
          r += data[i];
          g += data[i + 1];
          b += data[i + 2];
          a += data[i + 3];
        }
      }
      const count = (bottom - top) * (right - left);
      const mr = Math.round(r / count);
      const mg = Math.round(g / count);
      const mb = Math.round(b / count);
      const ma = Math.round(a / count);
      for (let y = top; y < bottom; y++) {
        for (let i = (y * width + left) * 4, end = (y * width + right) * 4; i < end; i += 4) {
          data[i] = mr;
          data[i + 1] = mg;
          data[i + 2] = mb;
          data[i + 3] = ma;
        }
      }
    }
  }
}
