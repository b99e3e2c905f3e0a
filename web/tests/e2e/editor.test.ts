// The editor window in the built page: the waiting image, zoom, drawing and the exported PNG.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { commandOf, openWindow, useBrowser, type IpcHandler, type Window } from './harness';
import { makePng, pixelAt, sentImage } from './support/png';

useBrowser();

const GREY: [number, number, number] = [128, 128, 128];
const RED = [255, 59, 48, 255];

function nativeSide(png: Buffer): IpcHandler {
  return (command) => {
    switch (command) {
      case 'pending_image':
        return { contentType: 'application/octet-stream', body: png };
      case 'get_settings':
        return { body: '{"annotationColor":"#ff3b30","annotationStroke":3}' };
      case 'save_png':
        return { body: '"/home/user/Pictures/Screenshots/shot.png"' };
      default:
        return undefined;
    }
  };
}

const calls = (win: Window, command: string) => win.ipcCalls.filter((call) => commandOf(call) === command);

// The page position of an image pixel at the current zoom.
async function screenPoint(page: Page, x: number, y: number): Promise<{ x: number; y: number }> {
  const [left, top, zoom] = await page.evaluate(() => {
    const box = document.querySelector('.canvas-holder')!.getBoundingClientRect();
    return [box.left, box.top, Number(document.querySelector('.zoom-label')!.textContent!.replace('%', '')) / 100];
  });
  return { x: left + x * zoom, y: top + y * zoom };
}

async function drag(page: Page, from: [number, number], to: [number, number]): Promise<void> {
  const start = await screenPoint(page, ...from);
  const end = await screenPoint(page, ...to);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move((start.x + end.x) / 2, (start.y + end.y) / 2);
  await page.mouse.move(end.x, end.y);
  await page.mouse.up();
}

async function copied(win: Window, count: number) {
  await expect.poll(() => calls(win, 'copy_png').length).toBe(count);
  return sentImage(win.page, calls(win, 'copy_png')[count - 1]);
}

describe('editor window', () => {
  it('exports at the image size at every zoom, with the drawing and without the frame', async () => {
    const win = await openWindow('editor', { viewport: { width: 1280, height: 800 }, ipc: nativeSide(makePng(1000, 600, () => GREY)) });
    const { page } = win;
    await page.locator('.canvas-holder').waitFor();
    await expect.poll(() => calls(win, 'shell:window.set_title').map((call) => call.body)).toEqual(['{"title":"Brimlow – 1000 × 600"}']);
    await expect.poll(() => page.locator('.zoom-label').innerText()).toBe('100%');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Control+-');
    await expect.poll(() => page.locator('.zoom-label').innerText()).toBe('50%');

    await page.keyboard.press('r');
    await drag(page, [100, 100], [300, 200]);
    // Selected, so that its transform frame is on screen.
    await page.keyboard.press('v');
    const edge = await screenPoint(page, 100, 150);
    // The shapes take the mouse once their layer has drawn its hit areas, a frame after the tool
    // changed: click until the rectangle is selected.
    const deleteButton = page.locator('.tool-btn[title^="Delete selected"]');
    await expect
      .poll(async () => {
        await page.mouse.click(edge.x, edge.y);
        return deleteButton.isDisabled();
      })
      .toBe(false);

    await page.keyboard.press('Control+c');
    const image = await copied(win, 1);
    expect([image.width, image.height]).toEqual([1000, 600]);
    expect(pixelAt(image, 100, 150)).toEqual(RED);
    expect(pixelAt(image, 300, 120)).toEqual(RED);
    expect(pixelAt(image, 200, 150)).toEqual([...GREY, 255]);
    // Where the frame's corner handle stands on screen, the export shows the image.
    expect(pixelAt(image, 94, 94)).toEqual([...GREY, 255]);
    await expect.poll(() => page.locator('.statusbar .toast').innerText()).toBe('Copied to clipboard');

    // 0.33 and 0.67 are where a scaled stage rendered at 1 / zoom comes out a pixel short.
    await page.keyboard.press('Control+-');
    await expect.poll(() => page.locator('.zoom-label').innerText()).toBe('33%');
    await page.keyboard.press('Control+c');
    expect(await copied(win, 2)).toMatchObject({ width: 1000, height: 600 });
    await page.keyboard.press('Control+=');
    await page.keyboard.press('Control+=');
    await expect.poll(() => page.locator('.zoom-label').innerText()).toBe('67%');
    await page.keyboard.press('Control+c');
    const again = await copied(win, 3);
    expect([again.width, again.height]).toEqual([1000, 600]);
    expect(pixelAt(again, 100, 150)).toEqual(RED);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it('pixelates in uniform blocks anchored at the box corner', async () => {
    // Every pixel differs from its neighbours, so a block's mean shows where the block lies.
    const win = await openWindow('editor', {
      viewport: { width: 1280, height: 800 },
      ipc: nativeSide(makePng(400, 300, (x, y) => [(x * 7) % 256, (y * 5) % 256, (x * y) % 256])),
    });
    const { page } = win;
    await page.locator('.canvas-holder').waitFor();
    // The mouse moves by whole page pixels: the image must start on one for the box to start on a
    // whole image pixel at zoom 1.
    const top = () => page.evaluate(() => document.querySelector('.canvas-holder')!.getBoundingClientRect().top);
    if (!Number.isInteger(await top())) await page.setViewportSize({ width: 1280, height: 801 });
    await expect.poll(top).toSatisfy(Number.isInteger);
    await page.keyboard.press('b');
    await page.keyboard.press('3');
    await drag(page, [40, 30], [160, 126]);
    await page.keyboard.press('Control+c');
    const image = await copied(win, 1);
    // Blocks of max(round(4 x 3), round(96 / 12)) = 12 px from the box's own corner (40, 30).
    for (const [bx, by] of [
      [0, 0],
      [1, 0],
      [4, 3],
      [9, 7],
    ]) {
      const left = 40 + bx * 12;
      const top = 30 + by * 12;
      const first = pixelAt(image, left, top);
      for (let y = top; y < top + 12; y++) for (let x = left; x < left + 12; x++) expect(pixelAt(image, x, y)).toEqual(first);
      expect(pixelAt(image, left - 1, top)).not.toEqual(first);
      expect(pixelAt(image, left, top - 1)).not.toEqual(first);
    }
    // Outside the box the image is untouched.
    expect(pixelAt(image, 20, 20)).toEqual([(20 * 7) % 256, (20 * 5) % 256, 400 % 256, 255]);
    expect(win.problems).toEqual([]);
    await page.close();
  });
  it('labels every action from the default width up: one row when wide, the actions together on a second row when not', async () => {
    for (const [width, rowsWanted] of [
      [1100, 2],
      [1400, 2],
      [1700, 1],
    ]) {
      const win = await openWindow('editor', { viewport: { width, height: 700 }, ipc: nativeSide(makePng(200, 100, () => GREY)) });
      const { page } = win;
      await page.locator('.canvas-holder').waitFor();
      const layout = await page.evaluate(() => {
        const middle = (element: Element) => {
          const box = element.getBoundingClientRect();
          return Math.round(box.top + box.height / 2);
        };
        const bar = document.querySelector('.toolbar')!;
        const actions = bar.querySelector('.toolbar-actions')!;
        const rest = [...bar.children].filter((child) => child !== actions && !child.classList.contains('spacer'));
        return {
          rest: rest.map(middle),
          actions: [...actions.children].map(middle),
          bottom: bar.getBoundingClientRect().bottom,
          actionsRight: actions.getBoundingClientRect().right,
          barRight: bar.getBoundingClientRect().right,
        };
      });
      // No group is split: everything but the actions shares a row, and so do the actions.
      expect(new Set(layout.rest).size, `rows of the tools at ${width} px`).toBe(1);
      expect(new Set(layout.actions).size, `rows of the actions at ${width} px`).toBe(1);
      expect(new Set([...layout.rest, ...layout.actions]).size, `rows at ${width} px`).toBe(rowsWanted);
      expect(layout.barRight - layout.actionsRight).toBeLessThanOrEqual(10);
      const offsets = await page.evaluate(() =>
        [...document.querySelectorAll('.tool-btn.wide')]
          .map((button) => [button.querySelector('svg')!.getBoundingClientRect(), button.querySelector('.tool-label')!.getBoundingClientRect()])
          .filter(([icon, label]) => label.height > 0 && icon.width === 16 && icon.right <= label.left)
          .map(([icon, label]) => icon.top + icon.height / 2 - (label.top + label.height / 2)),
      );
      expect(offsets.length, `labelled buttons at ${width} px`).toBe(5);
      for (const offset of offsets) expect(Math.abs(offset)).toBeLessThanOrEqual(0.5);
      expect(win.problems).toEqual([]);
      await page.close();
    }
  });
});
