// PNG images for the fake native side, and reading back the PNG a page sent, in the page itself.

import { crc32, deflateSync } from 'node:zlib';
import type { Page } from 'playwright-core';

function chunk(type: string, data: Buffer): Buffer {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body) >>> 0);
  return Buffer.concat([length, body, crc]);
}

// An RGBA PNG whose pixels come from `colour`(x, y).
export function makePng(width: number, height: number, colour: (x: number, y: number) => [number, number, number]): Buffer {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y++) {
    const start = y * (1 + width * 4);
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colour(x, y);
      rows.set([r, g, b, 255], start + 1 + x * 4);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export interface Decoded {
  width: number;
  height: number;
  // RGBA rows.
  pixels: Buffer;
}

// Decodes a PNG with the browser's own decoder.
export async function decodePng(page: Page, png: Buffer): Promise<Decoded> {
  const decoded = await page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d')!;
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    // As base64: a plain array of millions of numbers takes seconds to come across.
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: bitmap.width, height: bitmap.height, pixels: btoa(text) };
  }, png.toString('base64'));
  return { width: decoded.width, height: decoded.height, pixels: Buffer.from(decoded.pixels, 'base64') };
}

export function pixelAt(image: Decoded, x: number, y: number): [number, number, number, number] {
  const i = (y * image.width + x) * 4;
  return [image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]];
}

// The image a page sent to copy_png: a PNG, or its pixels with their size in "x-brimlow-rgba".
export async function sentImage(page: Page, call: { bytes: Buffer | null; rgbaSize: string | undefined }): Promise<Decoded> {
  if (!call.rgbaSize) return decodePng(page, call.bytes!);
  const [width, height] = call.rgbaSize.split('x').map(Number);
  if (call.bytes!.length !== width * height * 4) throw new Error(`${call.bytes!.length} bytes for ${call.rgbaSize}`);
  return { width, height, pixels: call.bytes! };
}

// The image a drawing sent as runs ("x-brimlow-layer") makes when laid over `monitor`, the frozen
// image native code holds: the crop with the drawn pixels laid over it.
export function drawnImage(monitor: Decoded, call: { bytes: Buffer | null; layer: string | undefined }): Decoded {
  const { crop, layer } = JSON.parse(call.layer!) as { crop: Box; layer: Box };
  const pixels = Buffer.alloc(crop.width * crop.height * 4);
  for (let y = 0; y < crop.height; y++) {
    const from = ((crop.y + y) * monitor.width + crop.x) * 4;
    monitor.pixels.copy(pixels, y * crop.width * 4, from, from + crop.width * 4);
  }
  const runs = call.bytes ?? Buffer.alloc(0);
  let position = 0;
  for (let at = 0; at < runs.length; ) {
    position += runs.readUInt32LE(at);
    const count = runs.readUInt32LE(at + 4);
    at += 8;
    for (let i = 0; i < count; i++, position++, at += 4) {
      const to = ((layer.y + Math.floor(position / layer.width)) * crop.width + layer.x + (position % layer.width)) * 4;
      const alpha = runs[at + 3];
      for (let c = 0; c < 3; c++) pixels[to + c] = Math.round((runs[at + c] * alpha + pixels[to + c] * (255 - alpha)) / 255);
      pixels[to + 3] = 255;
    }
  }
  return { width: crop.width, height: crop.height, pixels };
}

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}
