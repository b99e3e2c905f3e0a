// The capture overlay in the built page: a session delivered as native code sends it, a mouse
// drag, and the region that goes back; Escape cancels.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openWindow, useBrowser } from './harness';
import { callsOf, deliver as deliverTo, overlayInfo as sessionOf, overlayNativeSide, type OverlayShape } from './support/overlay';

useBrowser();

// A 640 x 360 CSS px window over a 960 x 540 image: 1.5 image pixels per CSS pixel.
const VIEW = { width: 640, height: 360 };
const IMAGE = { width: 960, height: 540 };



const SHAPE: OverlayShape = { id: 7, view: VIEW, image: IMAGE, scale: 1.5, mode: 'screenshot' };
const overlayInfo = (session: number) => sessionOf(SHAPE, session);
const nativeSide = overlayNativeSide('{"afterCapture":"clipboard","mic":false}', {
  overlay_pixels: () => ({ contentType: 'application/octet-stream', body: Buffer.alloc(IMAGE.width * IMAGE.height * 4, 0x80) }),
});
const deliver = (page: Page, name: string, payload: unknown) => deliverTo(page, name, payload, 'overlay-7');

// Alpha of the selection layer at a CSS pixel: 0 lets the native image through, 115 dims it.
const layerAlpha = (page: Page, x: number, y: number) =>
  page.evaluate(([x, y]) => {
    const canvas = document.querySelector('canvas.overlay-canvas') as HTMLCanvasElement;
    return canvas.getContext('2d')!.getImageData(x, y, 1, 1).data[3];
  }, [x, y] as const);

describe('capture overlay', () => {
  it('hands a dragged region to finish_region in image pixels, and cancels on Escape', async () => {
    const win = await openWindow('overlay-7', { viewport: VIEW, ipc: nativeSide });
    const { page } = win;
    // The native window shows the frozen image beneath: the page itself stays transparent.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgba(0, 0, 0, 0)');
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe('rgba(0, 0, 0, 0)');

    await deliver(page, 'capture:start', overlayInfo(1));
    await page.locator('.overlay-hint').waitFor();
    expect(await page.locator('.overlay-hint').innerText()).toBe('Drag to select an area \u00a0\u00b7\u00a0 Esc to cancel');
    await expect.poll(() => callsOf(win, 'overlay_ready')).toEqual(['{"monitorId":7}']);

    await page.mouse.move(100, 50);
    await page.mouse.down();
    await page.mouse.move(200, 120, { steps: 4 });
    await page.mouse.move(300, 200, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => callsOf(win, 'finish_region')).toEqual([
      '{"region":{"monitorId":7,"x":150,"y":75,"width":300,"height":225}}',
    ]);
    // The released selection stays clear of the dimming until native code ends the session.
    await expect.poll(() => layerAlpha(page, 200, 100)).toBe(0);
    expect(await layerAlpha(page, 50, 300)).toBe(115);

    await deliver(page, 'capture:reset', null);
    // Between sessions the canvas keeps one dimmed pixel, stretched over the window: the look the
    // next session starts with, whenever the page's first frame of it arrives.
    const idleCanvas = () =>
      page.evaluate(() => {
        const canvas = document.querySelector('canvas.overlay-canvas') as HTMLCanvasElement;
        const box = canvas.getBoundingClientRect();
        return [canvas.width, canvas.height, canvas.getContext('2d')?.getImageData(0, 0, 1, 1).data[3], box.width, box.height];
      });
    await expect.poll(idleCanvas).toEqual([1, 1, 115, VIEW.width, VIEW.height]);

    await deliver(page, 'capture:start', overlayInfo(2));
    await page.locator('.overlay-hint').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => callsOf(win, 'cancel_capture')).toEqual(['{}']);
    expect(callsOf(win, 'finish_region')).toHaveLength(1);
    // The browser logs overlay_info's refusal at start (no session yet); nothing else may go wrong.
    expect(win.problems.filter((problem) => !problem.includes('status of 500'))).toEqual([]);
    await page.close();
  });
});
