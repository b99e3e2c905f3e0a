// The record toolbar on an overlay in record mode (placement, Enter and Escape) and the recording
// bar window's phases and clock, in the built pages with native code faked.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openWindow, useBrowser } from './harness';
import { callsOf, deliver as deliverTo, overlayInfo as sessionOf, overlayNativeSide, type OverlayShape } from './support/overlay';

useBrowser();

const VIEW = { width: 800, height: 600 };



const SHAPE: OverlayShape = { id: 3, view: VIEW, image: VIEW, scale: 1, mode: 'record' };
const overlayInfo = (session: number) => sessionOf(SHAPE, session);
const overlaySide = overlayNativeSide('{"afterCapture":"clipboard","mic":true,"micDevice":"gone","micDeviceName":""}', {
  audio_inputs: () => ({ body: '[{"id":"alsa_input.pci","name":"Built-in","default":true}]' }),
});
const deliver = (page: Page, name: string, payload: unknown, target: string | null = null) => deliverTo(page, name, payload, target);

const box = async (page: Page, selector: string) => (await page.locator(selector).boundingBox())!;

async function dragSelection(page: Page, from: [number, number], to: [number, number]) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 3 });
  await page.mouse.move(...to, { steps: 3 });
  await page.mouse.up();
}

describe('record toolbar on the overlay', () => {
  it('floats beside the selection, starts with Enter and cancels with Escape', async () => {
    const win = await openWindow('overlay-3', { viewport: VIEW, ipc: overlaySide });
    const { page } = win;

    await deliver(page, 'capture:start', overlayInfo(1), 'overlay-3');
    await page.locator('.overlay-hint').waitFor();
    // Near the bottom: the toolbar goes above the selection, right-aligned with it and clear of
    // the size label (24 px above the selection's top), 4 px above the label.
    await dragSelection(page, [100, 400], [700, 560]);
    await page.locator('.record-bar').waitFor();
    const bar = await box(page, '.floating-toolbar');
    expect(bar.width).toBe(640);
    expect(bar.x + bar.width).toBe(700);
    expect(bar.y + bar.height).toBe(400 - 24 - 4);
    expect(await page.locator('.record-hint').innerText()).toBe('Adjust the area, then');
    // The chosen microphone is gone: the issue names the default input.
    await expect
      .poll(() => page.locator('.record-bar button.rec-mic').getAttribute('title'))
      .toBe('The chosen microphone is not connected; recording with Built-in. — click to record without sound');

    await page.keyboard.press('Enter');
    await expect.poll(() => callsOf(win, 'start_recording').length).toBe(1);
    const sent = JSON.parse(callsOf(win, 'start_recording')[0]);
    expect(sent.region).toEqual({ monitorId: 3, x: 100, y: 400, width: 600, height: 160 });
    expect(sent.bar).toEqual({ x: bar.x, y: bar.y, width: bar.width, height: bar.height });

    await page.keyboard.press('Escape');
    await expect.poll(() => callsOf(win, 'cancel_capture').length).toBe(1);
    await page.close();
  });

  it('sits inside a full-screen selection, 8 px above its bottom edge', async () => {
    const win = await openWindow('overlay-3', { viewport: VIEW, ipc: overlaySide });
    const { page } = win;
    await deliver(page, 'capture:start', overlayInfo(2), 'overlay-3');
    await page.locator('.overlay-hint').waitFor();
    await dragSelection(page, [0, 0], [799, 599]);
    await page.locator('.record-bar').waitFor();
    const bar = await box(page, '.floating-toolbar');
    expect(bar.y + bar.height).toBe(600 - 8 - 1);
    expect(bar.x).toBe(800 - 640 - 8);
    await page.locator('.record-bar button.record').click();
    await expect.poll(() => callsOf(win, 'start_recording').length).toBe(1);
    await page.close();
  });
});

describe('recording bar window', () => {
  it('follows the recording through its phases with a running clock', async () => {
    let stopAnswer = { status: 200, body: 'null' };
    const win = await openWindow('recorder', {
      viewport: { width: 680, height: 84 },
      ipc: (command) => {
        if (command === 'recording_status') return { body: '{"recording":false,"startedMs":0,"path":"","audio":null,"audioIssue":null}' };
        if (command.startsWith('stop_recording') || command === 'cancel_recording') return stopAnswer;
        return undefined;
      },
    });
    const { page } = win;
    await page.locator('.record-bar.phase-starting').waitFor();
    expect(await page.locator('.rec-time').innerText()).toBe('00:00');
    const toolbar = await box(page, '.floating-toolbar');
    expect([toolbar.x, toolbar.y]).toEqual([20, 20]);

    await deliver(page, 'recording:started', {
      recording: true,
      startedMs: Date.now() - 65_000,
      path: '/shots/a.mp4',
      audio: null,
      audioIssue: 'No microphone is connected; recording without sound.',
    });
    await page.locator('.record-bar.phase-recording').waitFor();
    await expect.poll(() => page.locator('.rec-time').innerText()).toMatch(/^01:0[56]$/);
    expect(await page.locator('.rec-dot.live').count()).toBe(1);
    expect(await page.locator('span.rec-mic').getAttribute('class')).toBe('rec-mic off issue');

    // A refused stop gives the buttons back.
    stopAnswer = { status: 500, body: '"boom"' };
    await page.locator('button.stop').click();
    await expect.poll(() => callsOf(win, 'stop_recording').length).toBe(1);
    await page.locator('.record-bar.phase-recording').waitFor();

    stopAnswer = { status: 200, body: 'null' };
    await page.locator('button.stop-upload').click();
    await page.locator('.record-bar.phase-stopping').waitFor();
    for (const selector of ['stop-copy', 'stop-upload', 'stop', 'cancel']) {
      expect(await page.locator(`button.${selector}`).isDisabled(), selector).toBe(true);
    }
    const anchor = JSON.parse(callsOf(win, 'stop_recording_upload')[0]).anchor;
    const button = await box(page, 'button.stop-upload');
    expect(anchor).toEqual({ x: button.x, y: button.y, width: button.width, height: button.height });

    await deliver(page, 'recording:uploading', null);
    await expect.poll(() => page.locator('.record-status').innerText()).toBe('Uploading…');
    await deliver(page, 'recording:stopped', { copied: false, link: 'https://brimlow.app/s/abc' });
    await expect.poll(() => page.locator('.record-status').innerText()).toBe('Link copied');

    await deliver(page, 'recording:reset', null);
    await page.locator('.record-bar.phase-starting').waitFor();
    expect(await page.locator('.rec-time').innerText()).toBe('00:00');
    await deliver(page, 'recording:stopped', { copied: true, link: null });
    await page.locator('.record-bar.phase-copied').waitFor();
    // The longer result text never pushes the buttons out of the bar.
    const barBox = await box(page, '.record-bar');
    const cancel = await box(page, 'button.cancel');
    expect(cancel.x + cancel.width).toBeLessThanOrEqual(barBox.x + barBox.width);
    expect(win.problems.filter((problem) => !problem.includes('status of 500'))).toEqual([]);
    await page.close();
  });

  it('shows a recording that was running before the page loaded', async () => {
    const win = await openWindow('recorder', {
      viewport: { width: 680, height: 84 },
      ipc: (command) =>
        command === 'recording_status'
          ? { body: JSON.stringify({ recording: true, startedMs: Date.now() - 3_000, path: '/a.mp4', audio: 'Built-in', audioIssue: null }) }
          : undefined,
    });
    await win.page.locator('.record-bar.phase-recording').waitFor();
    await expect.poll(() => win.page.locator('.rec-time').innerText()).toMatch(/^00:0[34]$/);
    expect(await win.page.locator('span.rec-mic').getAttribute('title')).toBe('Microphone: Built-in');
    await win.page.close();
  });
});
