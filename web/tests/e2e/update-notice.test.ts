// The update notice in the built page: each view as the status selects it, progress from
// "update:status" events, and the download page.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { commandOf, openWindow, useBrowser, type IpcHandler } from './harness';
import type { UpdatePhase, UpdateStatus } from '../../src/types';

useBrowser();

const status = (phase: UpdatePhase, more: Partial<UpdateStatus> = {}): UpdateStatus => ({
  currentVersion: '1.2.1',
  available: '1.3.0',
  checkedAt: 1_700_000_000,
  phase,
  justUpdated: false,
  ...more,
});

const answering =
  (first: UpdateStatus): IpcHandler =>
  (command) =>
    command === 'update_status' ? { body: JSON.stringify(first) } : undefined;

const deliver = (page: Page, payload: UpdateStatus) =>
  page.evaluate(
    (json) => (window as unknown as { __BRIMLOW_IPC__: { deliver: (n: string, t: null, p: string) => void } }).__BRIMLOW_IPC__.deliver('update:status', null, json),
    JSON.stringify(payload),
  );

const card = (page: Page) => page.locator('.update-notice .update-body');

describe('update notice', () => {
  it('shows each view the status selects and sends update_ready once', async () => {
    const win = await openWindow('update', { ipc: answering(status({ phase: 'idle' })) });
    const body = card(win.page);
    await expect.poll(() => body.locator('h1').textContent()).toBe('Brimlow 1.3.0 is available');
    expect(await body.locator('p').textContent()).toBe(
      'You have 1.2.1. Updating downloads the new version, installs it and restarts Brimlow.',
    );
    expect(await body.locator('button').allTextContents()).toEqual(['Update now', 'Later']);
    expect(await win.page.locator('.update-logo').getAttribute('width')).toBe('40');

    const views: [UpdateStatus, string, string, string[], string | null][] = [
      [status({ phase: 'installing', received: 524_288, total: 0 }), 'Updating to Brimlow 1.3.0…',
        '524 KB downloaded. Brimlow restarts by itself when done.', [], '30%'],
      [status({ phase: 'installing', received: 1_500_000, total: 3_000_000 }), 'Updating to Brimlow 1.3.0…',
        '50% – 1.5 MB of 3.0 MB. Brimlow restarts by itself when done.', [], '50%'],
      [status({ phase: 'installing', received: 3_100_000, total: 3_000_000 }), 'Updating to Brimlow 1.3.0…',
        '100% – 3.1 MB of 3.0 MB. Brimlow restarts by itself when done.', [], '100%'],
      [status({ phase: 'failed', error: 'the update package does not match its signature' }, { justUpdated: true }),
        'Could not update Brimlow', 'the update package does not match its signature', ['Open download page', 'Close'], null],
      [status({ phase: 'idle' }, { justUpdated: true }), 'Brimlow was updated to 1.2.1',
        'You are now running the latest version.', ['OK'], null],
      [status({ phase: 'checking' }, { available: '' }), 'Brimlow is up to date', 'Version 1.2.1 is the latest.', ['OK'], null],
    ];
    for (const [payload, heading, text, buttons, width] of views) {
      await deliver(win.page, payload);
      await expect.poll(() => body.locator('h1').textContent()).toBe(heading);
      expect(await body.locator('p').textContent()).toBe(text);
      expect(await body.locator('button').allTextContents()).toEqual(buttons);
      const bar = body.locator('.progress > div');
      if (width === null) {
        expect(await bar.count()).toBe(0);
      } else {
        expect(await bar.evaluate((el) => (el as HTMLElement).style.width)).toBe(width);
        expect(await bar.getAttribute('class')).toBe(width === '30%' ? 'indeterminate' : null);
        expect(await body.locator('.progress').getAttribute('aria-valuenow')).toBe(width === '30%' ? null : width.slice(0, -1));
      }
    }
    expect(win.ipcCalls.map(commandOf).filter((c) => c === 'update_ready')).toEqual(['update_ready']);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });

  it('opens the download page and dismisses at once; Escape dismisses; Update now installs', async () => {
    const failed = status({ phase: 'failed', error: 'no network' });
    const win = await openWindow('update', { ipc: answering(failed) });
    const body = card(win.page);
    await expect.poll(() => body.locator('h1').textContent()).toBe('Could not update Brimlow');
    await body.getByText('Open download page').click();
    await expect.poll(() => win.ipcCalls.map(commandOf)).toContain('dismiss_update');
    const opened = win.ipcCalls.find((call) => commandOf(call) === 'shell:opener.open_url');
    expect(JSON.parse(opened!.body)).toEqual({ url: 'https://brimlow.app/download' });

    await deliver(win.page, status({ phase: 'idle' }));
    await body.getByText('Update now').click();
    await expect.poll(() => win.ipcCalls.map(commandOf)).toContain('install_update');
    const dismissals = win.ipcCalls.filter((call) => commandOf(call) === 'dismiss_update').length;
    await win.page.keyboard.press('Escape');
    await expect.poll(() => win.ipcCalls.filter((call) => commandOf(call) === 'dismiss_update').length).toBe(dismissals + 1);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });
});
