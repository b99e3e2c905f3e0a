// Annotating in place on a capture overlay in the built page: the canvas over the selection, the
// exported region, the keys, and how a finished action ends only its own session.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { commandOf, openWindow, useBrowser, type IpcReply, type Window } from './harness';
import { callsOf, deliver as deliverTo, overlayInfo as sessionOf, overlayNativeSide, type OverlayShape } from './support/overlay';
import { drawnImage, pixelAt } from './support/png';

useBrowser();

// A 640 x 360 CSS px window over a 960 x 540 image: 1.5 image pixels per CSS pixel.
const VIEW = { width: 640, height: 360 };
const IMAGE = { width: 960, height: 540 };
const GREY = [128, 128, 128, 255];
const RED = [255, 59, 48, 255];
// Opaque grey, as native code hands the grab over.
const MONITOR_PIXELS = Buffer.alloc(IMAGE.width * IMAGE.height * 4, Buffer.from(GREY));



const SHAPE: OverlayShape = { id: 7, view: VIEW, image: IMAGE, scale: 1.5, mode: 'screenshot' };
const overlayInfo = (session: number) => sessionOf(SHAPE, session);
const nativeSide = (more: Record<string, () => IpcReply | Promise<IpcReply>> = {}) =>
  overlayNativeSide('{"afterCapture":"editor","mic":false,"annotationColor":"#ff3b30","annotationStroke":3}', {
    overlay_pixels: () => ({ contentType: 'application/octet-stream', body: MONITOR_PIXELS }),
    ...more,
  });
const deliver = (page: Page, name: string, payload: unknown) => deliverTo(page, name, payload, 'overlay-7');
const bodies = callsOf;

// The Text tool, a click at (x, y) and `text` typed into the box that opens there.
async function typeTextAt(page: Page, x: number, y: number, text: string) {
  await page.keyboard.press('t');
  await page.mouse.click(x, y);
  await page.keyboard.type(text);
  await expect.poll(() => page.locator('textarea.text-editor').inputValue()).toBe(text);
}

async function drag(page: Page, from: [number, number], to: [number, number]) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2);
  await page.mouse.move(...to);
  await page.mouse.up();
}

// A session with the region (100, 50)-(300, 200) CSS px kept for annotating: 300 x 225 image px.
async function annotating(ipc = nativeSide(), session = 1, win?: Window): Promise<Window> {
  win ??= await openWindow('overlay-7', { viewport: VIEW, ipc });
  await deliver(win.page, 'capture:start', overlayInfo(session));
  await win.page.locator('.overlay-hint').waitFor();
  await drag(win.page, [100, 50], [300, 200]);
  await win.page.locator('.inplace .canvas-holder canvas').first().waitFor();
  return win;
}

describe('in-place annotation', () => {
  it('copies the drawing alone, at image resolution, to be laid over the selected region; then ends its session', async () => {
    const win = await annotating();
    const { page } = win;
    // The toolbar stands below the selection, right-aligned with it.
    const bar = await page.locator('.floating-toolbar').boundingBox();
    expect(bar!.y).toBe(208);
    expect(bar!.x + bar!.width).toBeCloseTo(Math.max(8 + bar!.width, 300), 0);

    // No tool: a double click outside the selection does nothing.
    await page.mouse.dblclick(400, 300);
    await page.keyboard.press('r');
    await drag(page, [150, 100], [250, 150]);
    await page.keyboard.press('Enter');
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);
    const copies = win.ipcCalls.filter((call) => commandOf(call) === 'copy_png');
    expect(copies).toHaveLength(1);
    const where = JSON.parse(copies[0].layer!);
    expect([where.monitorId, where.session, where.crop]).toEqual([7, 1, { x: 150, y: 75, width: 300, height: 225 }]);
    // Only the box around the rectangle travels, and only its drawn pixels.
    expect(where.layer.width * where.layer.height).toBeLessThan(200 * 120);
    expect(copies[0].bytes!.length).toBeLessThan((where.layer.width * where.layer.height * 4) / 2);
    const image = drawnImage({ ...IMAGE, pixels: MONITOR_PIXELS }, copies[0]);
    // The rectangle from (75, 75) to (225, 150) in the region's image pixels, its stroke 4 CSS px.
    expect(pixelAt(image, 75, 110)).toEqual(RED);
    expect(pixelAt(image, 150, 150)).toEqual(RED);
    expect(pixelAt(image, 150, 110)).toEqual(GREY);
    // Shapes that do not read the image never bring the monitor's pixels to the page.
    expect(bodies(win, 'overlay_pixels')).toEqual([]);
    expect(win.problems.filter((problem) => !problem.includes('status of 500'))).toEqual([]);
    await page.close();
  });

  it('fetches the pixels when the pixelate tool is chosen, and exports a box drawn before they came pixelated', async () => {
    // Black and white columns: pixelated blocks come out grey, a box missing its pixels would not.
    const striped = Buffer.alloc(IMAGE.width * IMAGE.height * 4);
    for (let i = 0; i < IMAGE.width * IMAGE.height; i++) striped.set(i % 2 ? [255, 255, 255, 255] : [0, 0, 0, 255], i * 4);
    let release!: (reply: IpcReply) => void;
    const pending = new Promise<IpcReply>((resolve) => (release = resolve));
    const win = await annotating(nativeSide({ overlay_pixels: () => pending }));
    const { page } = win;
    await page.keyboard.press('r');
    expect(bodies(win, 'overlay_pixels')).toEqual([]);

    await page.keyboard.press('b');
    await expect.poll(() => bodies(win, 'overlay_pixels')).toHaveLength(1);
    await drag(page, [150, 100], [250, 150]);
    await page.keyboard.press('Enter');
    release({ contentType: 'application/octet-stream', body: striped });
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);
    const copies = win.ipcCalls.filter((call) => commandOf(call) === 'copy_png');
    expect(copies).toHaveLength(1);
    const image = drawnImage({ ...IMAGE, pixels: striped }, copies[0]);
    // Inside the box (75, 75)-(225, 150) of the region's image pixels, and outside it.
    for (const [x, y] of [
      [100, 100],
      [200, 140],
    ]) {
      const [r, g, b, a] = pixelAt(image, x, y);
      expect([r > 60 && r < 200, g === r, b === r, a]).toEqual([true, true, true, 255]);
    }
    expect(pixelAt(image, 20, 20)).toEqual([0, 0, 0, 255]);
    expect(bodies(win, 'overlay_pixels')).toHaveLength(1);
    expect(win.problems.filter((problem) => !problem.includes('status of 500'))).toEqual([]);
    await page.close();
  });

  it('clears a shape selection on the first Escape and ends the session on the second', async () => {
    const win = await annotating();
    const { page } = win;
    await page.keyboard.press('r');
    await drag(page, [150, 100], [250, 150]);
    await page.keyboard.press('v');
    // The shapes take the mouse once their layer has drawn its hit areas: click until selected.
    await expect
      .poll(async () => {
        await page.mouse.click(150, 125);
        return page.locator('.tool-btn[title^="Delete selected"]').isDisabled();
      })
      .toBe(false);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.tool-btn[title^="Delete selected"]').isDisabled()).toBe(true);
    expect(bodies(win, 'cancel_capture')).toEqual([]);
    await page.keyboard.press('Escape');
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);
    await page.close();
  });

  it('types letters given right after a Text click into its box, also those that come before the box exists', async () => {
    const win = await annotating();
    const { page } = win;
    await typeTextAt(page, 150, 100, 'Hi');
    await page.keyboard.press('Enter');
    // A click and keys in one task: the keys come before the page has rendered the click's box.
    await page.evaluate(() => {
      const stage = document.querySelector('.inplace .konvajs-content')!;
      const at = { bubbles: true, cancelable: true, clientX: 200, clientY: 160, button: 0 };
      stage.dispatchEvent(new PointerEvent('pointerdown', { ...at, pointerType: 'mouse', isPrimary: true }));
      stage.dispatchEvent(new MouseEvent('mousedown', at));
      for (const key of ['O', 'k', 'Backspace', 'K']) window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => page.locator('textarea.text-editor').inputValue()).toBe('OK');
    await page.close();
  });

  it('copies a text still being typed when Copy is clicked: the toolbar leaves the box the focus, the copy has the text', async () => {
    const win = await annotating();
    const { page } = win;
    await typeTextAt(page, 150, 100, 'Hi');
    await page.locator('.floating-toolbar button[aria-label="Copy"]').click();
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);
    const copies = win.ipcCalls.filter((call) => commandOf(call) === 'copy_png');
    expect(copies).toHaveLength(1);
    const image = drawnImage({ ...IMAGE, pixels: MONITOR_PIXELS }, copies[0]);
    let red = 0;
    for (let y = 0; y < image.height; y++) for (let x = 0; x < image.width; x++) if (pixelAt(image, x, y).join() === RED.join()) red++;
    expect(red).toBeGreaterThan(20);
    await page.close();
  });

  it('copies on a double click inside the selection while no tool is chosen', async () => {
    const win = await annotating();
    await win.page.mouse.dblclick(200, 120);
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);
    expect(win.ipcCalls.filter((call) => commandOf(call) === 'copy_png')).toHaveLength(1);
    await win.page.close();
  });

  it('copies on a double click made before the page could take it, once the in-place editor is up', async () => {
    let answerSettings!: (reply: IpcReply) => void;
    const settings = new Promise<IpcReply>((resolve) => (answerSettings = resolve));
    const win = await openWindow('overlay-7', { viewport: VIEW, ipc: nativeSide({ get_settings: () => settings }) });
    const { page } = win;
    await deliver(page, 'capture:start', overlayInfo(1));
    // Until the settings are in, the selection and the double click inside it are held.
    await drag(page, [100, 50], [300, 200]);
    await page.mouse.dblclick(200, 120);
    answerSettings({ body: '{"afterCapture":"editor","mic":false,"annotationColor":"#ff3b30","annotationStroke":3}' });
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);
    const copies = win.ipcCalls.filter((call) => commandOf(call) === 'copy_png');
    expect(copies.map((call) => JSON.parse(call.layer!).crop)).toEqual([{ x: 150, y: 75, width: 300, height: 225 }]);
    await page.close();
  });

  it('closes during a pending upload, and a late answer never ends the next session', async () => {
    let finishUpload!: (reply: IpcReply) => void;
    const upload = new Promise<IpcReply>((resolve) => (finishUpload = resolve));
    const win = await annotating(nativeSide({ upload_png: () => upload }));
    const { page } = win;
    await page.locator('.tool-btn', { hasText: 'Upload' }).click();
    await expect.poll(() => page.locator('.inplace-toast.info').innerText()).toBe('Uploading…');
    await expect.poll(() => page.locator('.tool-btn', { hasText: 'Copy' }).isDisabled()).toBe(true);
    // Close is never held up by the running upload.
    await page.locator('.tool-btn', { hasText: 'Close' }).click();
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}']);

    // Native code ends session 1; session 2 starts and is being annotated when the upload ends.
    await deliver(page, 'capture:reset', null);
    await annotating(undefined, 2, win);
    const answered = page.waitForResponse((response) => response.url().endsWith('/upload_png'));
    finishUpload({ body: '{"id":"a"}' });
    await answered;
    await page.keyboard.press('Escape');
    await expect.poll(() => bodies(win, 'cancel_capture')).toEqual(['{"session":1}', '{"session":2}']);
    await page.close();
  });
});
