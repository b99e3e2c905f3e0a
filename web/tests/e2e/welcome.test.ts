// The welcome window in the built page: the shortcut from the settings, the ready call after the
// settings settled, and the three ways to dismiss it.

import { describe, expect, it } from 'vitest';
import { commandOf, openWindow, useBrowser, type IpcHandler, type Window } from './harness';

useBrowser();

const VIEW = { width: 440, height: 430 };
const commands = (win: Window) => win.ipcCalls.map(commandOf);

describe('welcome page', () => {
  it.each<[string, IpcHandler, string]>([
    ['the stored shortcut', (c) => (c === 'get_settings' ? { body: '{"hotkey":"CmdOrCtrl+Shift+A"}' } : undefined), 'Ctrl + Shift + A'],
    ['an empty shortcut', (c) => (c === 'get_settings' ? { body: '{"hotkey":""}' } : undefined), 'the shortcut'],
    ['a failed settings call', (c) => (c === 'get_settings' ? { status: 500, body: '"boom"' } : undefined), 'the shortcut'],
  ])('shows %s and sends welcome_ready once the settings settled', async (_name, ipc, shown) => {
    const win = await openWindow('welcome', { viewport: VIEW, ipc });
    const { page } = win;
    await expect.poll(() => commands(win)).toEqual(['get_settings', 'welcome_ready']);
    expect(await page.locator('.welcome h1').innerText()).toBe('Welcome to Brimlow');
    expect(await page.locator('.welcome kbd').innerText()).toBe(shown);
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('welcome-ok');
    // Everything fits the window: nothing is cut off at the bottom.
    const box = await page.locator('.welcome-ok').boundingBox();
    expect(box!.y + box!.height).toBeLessThanOrEqual(VIEW.height);
    // The browser logs the faked failure itself; nothing else may go wrong.
    expect(win.problems.filter((problem) => !problem.includes('status of 500'))).toEqual([]);
    await page.close();
  });

  it('dismisses on Enter, Escape and OK, once per action', async () => {
    const win = await openWindow('welcome', { viewport: VIEW });
    const { page } = win;
    await expect.poll(() => commands(win)).toContain('welcome_ready');
    const dismissals = () => commands(win).filter((c) => c === 'dismiss_welcome').length;
    await page.keyboard.press('Enter');
    await expect.poll(dismissals).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(dismissals).toBe(2);
    await page.locator('.welcome-ok').click();
    await expect.poll(dismissals).toBe(3);
    expect(win.problems).toEqual([]);
    await page.close();
  });
});
