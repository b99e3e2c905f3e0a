// The share notice in the built page with a controlled clock: when it goes away by itself or on
// Escape, the links only it can delete, the one-action-at-a-time guard, an action's result landing
// only on its own outcome, its buttons inside the window whatever the length of its texts, and a
// press taken only once what it acts on has been on screen.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { commandOf, openWindow, stopClock, useBrowser, type IpcReply, type Window } from './harness';

useBrowser();

const shared = (id: string, retentionDays = 7) => ({
  kind: 'shared',
  link: {
    id,
    shareUrl: `https://share.example/s/${id}`,
    expiresAt: '2099-01-01T00:00:00Z',
    kind: 'image',
    mime: 'image/png',
    size: 10,
    createdAt: 1,
  },
  retentionDays,
});

const calls = (win: Window, command: string) => win.ipcCalls.filter((call) => commandOf(call) === command).length;
// The links each dismissal named, in order.
const dismissed = (win: Window) =>
  win.ipcCalls.filter((call) => commandOf(call) === 'dismiss_share').map((call) => JSON.parse(call.body).ids);
// The window heights the page asked for, in order.
const fitAsked = (win: Window): number[] =>
  win.ipcCalls.filter((call) => commandOf(call) === 'fit_share_notice').map((call) => JSON.parse(call.body).height);
const deliver = (page: Page, outcome: unknown) =>
  page.evaluate((payload) => window.__BRIMLOW_IPC__!.deliver('share:notice', null, payload), JSON.stringify(outcome));
const text = (page: Page) => page.evaluate(() => document.querySelector('.share-notice')?.textContent ?? '');
// Past the time new buttons take no press: what they show has been seen.
const seen = (page: Page) => page.clock.runFor(600);

async function openNotice(
  pending: unknown,
  held: Record<string, Promise<IpcReply>> = {},
  viewport = { width: 480, height: 216 },
): Promise<Window> {
  const win = await openWindow('share', {
    viewport,
    ipc: (command) => {
      if (command === 'share_notice') return { body: JSON.stringify(pending) };
      return held[command];
    },
  });
  // The page listens for outcomes from the moment it asks for the pending one.
  await expect.poll(() => calls(win, 'share_notice')).toBe(1);
  // Time moves only when the test says so: a loaded machine must not make 19,999 ms into 20,000.
  await stopClock();
  return win;
}

describe('share notice', () => {
  it('dismisses itself 20 s after the outcome, never while hovered, and 20 s after the pointer leaves', async () => {
    const win = await openNotice(null);
    const { page } = win;
    await deliver(page, shared('m1'));
    await page.getByText('Link copied').waitFor();
    expect(await text(page)).toContain('It is deleted from the server after 7 days at the latest.');
    await expect.poll(() => calls(win, 'share_ready')).toBe(1);

    await page.clock.runFor(19_999);
    expect(calls(win, 'dismiss_share')).toBe(0);
    await page.clock.runFor(1);
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(1);

    // Shown again with a new outcome; the pointer rests on it well past 20 s.
    await deliver(page, shared('m2'));
    await page.hover('.share-notice');
    await page.clock.runFor(45_000);
    expect(calls(win, 'dismiss_share')).toBe(1);
    await page.mouse.move(479, 215);  // outside the card's margin
    await page.clock.runFor(19_999);
    expect(calls(win, 'dismiss_share')).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(2);
    expect(calls(win, 'share_ready')).toBe(1);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it('forgets the hover when it closes under the pointer: the next outcome still goes away', async () => {
    const win = await openNotice(shared('m1'));
    const { page } = win;
    await page.getByText('Link copied').waitFor();
    await seen(page);
    // Close clicked with the pointer on the card: the hidden window never hears it leave.
    await page.click('.share-notice button.secondary:not(.danger)');
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(1);

    await deliver(page, shared('m2'));
    await page.getByText('https://share.example/s/m2').waitFor();
    await page.clock.runFor(19_999);
    expect(calls(win, 'dismiss_share')).toBe(1);
    await page.clock.runFor(1);
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(2);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it('runs one action at a time and applies its result only to the outcome it started on', async () => {
    let finishDelete!: (reply: IpcReply) => void;
    const deleting = new Promise<IpcReply>((resolve) => (finishDelete = resolve));
    const win = await openNotice(shared('m1'), { delete_share: deleting });
    const { page } = win;
    await page.getByText('Link copied').waitFor();

    await page.mouse.down();
    await page.mouse.up();
    await page.click('.share-notice h1');
    await expect.poll(() => calls(win, 'share_engaged')).toBe(1);

    await seen(page);
    await page.click('button.danger');
    await page.getByText('Working…').waitFor();
    // The label changed: once that is seen, only the running action holds the buttons back.
    await seen(page);
    expect(await page.isDisabled('button[title="Copy the link again"]')).toBe(true);
    await page.evaluate(() => (document.querySelector('button[title="Copy the link again"]') as HTMLButtonElement).click());
    await page.evaluate(() => (document.querySelector('button.danger') as HTMLButtonElement).click());
    expect(calls(win, 'copy_share_link')).toBe(0);
    expect(calls(win, 'delete_share')).toBe(1);

    // A newer upload arrives while the deletion of the older link is under way.
    await deliver(page, shared('m2'));
    finishDelete({ body: 'null' });
    await page.getByText('Delete from server').waitFor();
    expect(await text(page)).toContain('https://share.example/s/m2');
    expect(await text(page)).not.toContain('Deleted from server');

    // The new outcome may be engaged once more; its own deletion shows the deleted view.
    await page.click('.share-notice h1');
    await expect.poll(() => calls(win, 'share_engaged')).toBe(2);
    await seen(page);
    await page.click('button.danger');
    await page.getByText('Deleted from server').waitFor();
    expect(await text(page)).toContain('The link no longer works.');
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it('shows a failure and the server words as plain text, and closes on Escape', async () => {
    const win = await openNotice({
      kind: 'failed',
      error: { code: 'blocked', message: 'share.example refused this upload.', serverMessage: '<img src=x onerror=alert(1)>' },
    });
    const { page } = win;
    await page.getByText('Could not upload').waitFor();
    expect(await page.locator('.share-server-said').textContent()).toBe('The server said: <img src=x onerror=alert(1)>');
    expect(await page.locator('.share-notice img').count()).toBe(1);  // the logo only
    await page.keyboard.press('Escape');
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(1);
    await page.close();
  });
  it('says when the link could not be kept and still offers to delete it, not to copy it from the list', async () => {
    const win = await openNotice(null);
    const { page } = win;
    const said = 'The link works, but it is not kept in the list of shares: disk full.';
    await deliver(page, { ...shared('m1'), historyError: said });
    await page.getByText('Link copied').waitFor();
    expect(await text(page)).toContain(said);
    expect(await text(page)).toContain('https://share.example/s/m1');
    const buttons = await page.locator('.share-notice button').allTextContents();
    expect(buttons).toEqual(['Delete from server', 'Close']);
    // A kept link keeps both actions.
    await deliver(page, shared('m2'));
    await page.getByText('https://share.example/s/m2').waitFor();
    expect(await page.locator('.share-notice button').allTextContents()).toEqual(['Copy', 'Delete from server', 'Close']);
    expect(await text(page)).not.toContain(said);

    // Delete asks for the unkept link by its id, as for a kept one.
    await deliver(page, { ...shared('m3'), historyError: said });
    await page.getByText('https://share.example/s/m3').waitFor();
    await seen(page);
    await page.click('button.danger');
    await page.getByText('Deleted from server').waitFor();
    const deletes = win.ipcCalls.filter((call) => commandOf(call) === 'delete_share').map((call) => JSON.parse(call.body));
    expect(deletes).toEqual([{ id: 'm3' }]);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  // The longest the history's explanation gets: a configuration path near the system's limit,
  // named twice, which breaks nowhere but anywhere.
  const folder = `/home/user/${`${'x'.repeat(250)}/`.repeat(15)}com.brimlow`;
  const longest =
    'The link works, but it is not kept in the list of shares, so Brimlow cannot list it or delete it from the ' +
    `server later: cannot write ${folder}/shares.json: No space left on device. The older shares stay in ` +
    `${folder}/shares.json.`;
  const short = 'The link works, but it is not kept in the list of shares: disk full.';

  it.each([
    ['a short explanation, the card fitting its content', short, false],
    ['the longest explanation, the card fitting its content', longest, false],
    ['the longest explanation, the card as tall as the window (no compositor)', longest, true],
    ['a failure of the longest text', null, false],
  ])('keeps its buttons inside the window with %s', async (_, said, opaque) => {
    const win = await openNotice(null);
    const { page } = win;
    if (opaque) {
      // What the shell gives the page where the window's margin would show opaque.
      await page.evaluate(() =>
        document.documentElement.style.setProperty('--opaque-card-height', 'calc(100vh - 32px)'),
      );
    }
    const outcome =
      said === null
        ? { kind: 'failed', error: { code: 'network', message: longest } }
        : { ...shared('m1'), historyError: said };
    await deliver(page, outcome);
    await page.locator('.share-notice button').last().waitFor();
    const names = said === null ? ['Close'] : ['Delete from server', 'Close'];
    expect(await page.locator('.share-notice button').allTextContents()).toEqual(names);

    const seen = await page.evaluate(() => {
      const box = (element: Element) => {
        const { left, top, right, bottom } = element.getBoundingClientRect();
        return { left, top, right, bottom };
      };
      const buttons = [...document.querySelectorAll('.share-notice button')].map((button) => {
        const { left, top, right, bottom } = box(button);
        // Nothing lies over its middle: it can be clicked where it shows.
        const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
        return { left, top, right, bottom, onTop: hit !== null && button.contains(hit) };
      });
      // Every text keeps its height: the column scrolls rather than squeeze one away.
      const squeezed = [...document.querySelectorAll('.share-texts > *')]
        .filter((text) => text.getBoundingClientRect().height < 14)
        .map((text) => text.outerHTML.slice(0, 40));
      const card = box(document.querySelector('.share-notice')!);
      return { card, buttons, squeezed, width: innerWidth, height: innerHeight };
    });
    const where = JSON.stringify(seen);
    expect(seen.squeezed).toEqual([]);
    expect(seen.card.top, where).toBeGreaterThanOrEqual(0);
    expect(seen.card.bottom, where).toBeLessThanOrEqual(seen.height);
    for (const button of seen.buttons) {
      expect(button.onTop, where).toBe(true);
      expect(button.left, where).toBeGreaterThanOrEqual(seen.card.left);
      expect(button.right, where).toBeLessThanOrEqual(seen.card.right);
      expect(button.top, where).toBeGreaterThanOrEqual(seen.card.top);
      expect(button.bottom, where).toBeLessThanOrEqual(seen.card.bottom);
    }

    // The whole text is there, reached with the wheel; nothing repeats it as a tooltip.
    const text = said ?? longest;
    const last = said === null ? '.share-texts p' : '.share-not-kept';
    expect(await page.locator(last).textContent()).toBe(text);
    const tooltips = await page.evaluate(() =>
      [...document.querySelectorAll('[title]')].map((element) => element.getAttribute('title')),
    );
    expect(tooltips).not.toContain(text);
    await page.hover('.share-texts h1');
    await page.mouse.wheel(0, 100_000);
    const endInView = () =>
      page.evaluate((selector) => {
        const texts = document.querySelector('.share-texts')!.getBoundingClientRect();
        const end = document.querySelector(selector)!.getBoundingClientRect();
        if (end.bottom <= texts.bottom + 1) return 'in view';
        return `ends at ${end.bottom}, the texts at ${texts.top}..${texts.bottom}`;
      }, last);
    await expect.poll(endInView).toBe('in view');
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it.each([
    [1, 'Close forgets this link: it then stays on the server until it expires.'],
    [2, 'Close forgets both links, this one included: they then stay on the server until they expire.'],
    [3, 'Close forgets all 3 links, this one included: they then stay on the server until they expire.'],
  ])('says above its buttons what Close forgets, every button clear, with %i link(s) only it can delete', async (count, says) => {
    // The window's size for such links.
    const win = await openNotice(null, {}, { width: 480, height: 296 });
    const { page } = win;
    const held = ['h1', 'h2'].slice(0, count - 1).map((id) => shared(id).link);
    await deliver(page, { ...shared('m1'), historyError: short, held });
    await page.locator('.share-notice .row button').last().waitFor();
    expect(await page.locator('.share-forgets').textContent()).toBe(says);

    // Each button shown whole, even scrolled to, takes the pointer at its middle and next to its
    // right edge (where a scroll bar would lie over it), and lies above the words on Close.
    const seen = await page.evaluate(() => {
      const forgets = document.querySelector('.share-forgets')!.getBoundingClientRect();
      const row = document.querySelector('.share-notice .row')!.getBoundingClientRect();
      const card = document.querySelector('.share-notice')!.getBoundingClientRect();
      const takes = (button: Element, x: number, y: number) => {
        const hit = document.elementFromPoint(x, y);
        return hit !== null && button.contains(hit);
      };
      const buttons = [...document.querySelectorAll('.share-notice button')].map((button) => {
        button.scrollIntoView({ block: 'nearest' });
        const { left, right, top, bottom } = button.getBoundingClientRect();
        const middle = (top + bottom) / 2;
        return {
          name: button.textContent,
          clear: takes(button, (left + right) / 2, middle) && takes(button, right - 2, middle),
          inCard: left >= card.left && right <= card.right && top >= card.top && bottom <= card.bottom,
        };
      });
      const sayingInView = forgets.top >= card.top && forgets.bottom <= row.top;
      const sayingOnTop = document.elementFromPoint(forgets.left + 4, (forgets.top + forgets.bottom) / 2)?.className;
      return { buttons, sayingInView, sayingOnTop };
    });
    const where = JSON.stringify(seen);
    expect(seen.buttons.length, where).toBe(count + 1);
    for (const button of seen.buttons) expect(button, where).toMatchObject({ clear: true, inCard: true });
    expect(seen.sayingInView, where).toBe(true);
    expect(seen.sayingOnTop, where).toBe('share-forgets');

    // It asks for the height that shows all its texts; given that (native code keeps at least
    // 296), nothing scrolls and every button takes the pointer where it lies.
    await expect.poll(() => fitAsked(win).length).toBeGreaterThan(0);
    const height = Math.max(296, fitAsked(win).at(-1)!);
    await page.setViewportSize({ width: 480, height });
    const fitted = await page.evaluate(() => {
      const texts = document.querySelector('.share-texts')!;
      texts.scrollTop = 0;
      const card = document.querySelector('.share-notice')!.getBoundingClientRect();
      const clear = [...document.querySelectorAll('.share-notice button')].map((button) => {
        const { left, right, top, bottom } = button.getBoundingClientRect();
        const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
        return hit !== null && button.contains(hit) && bottom <= card.bottom;
      });
      return { clear, scrolls: texts.scrollHeight - texts.clientHeight, cardBottom: card.bottom, height: innerHeight };
    });
    const fit = JSON.stringify(fitted);
    expect(fitted.scrolls, fit).toBeLessThanOrEqual(0);
    expect(fitted.clear, fit).toEqual(Array(count + 1).fill(true));
    expect(fitted.cardBottom, fit).toBeLessThanOrEqual(fitted.height - 16);
    if (count === 3) expect(height, fit).toBeGreaterThan(296);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it('does not go away by itself while it holds the only way to delete its link', async () => {
    const win = await openNotice(null);
    const { page } = win;
    await deliver(page, { ...shared('m1'), historyError: short });
    await page.getByText('Link copied').waitFor();
    await page.clock.runFor(60_000);
    expect(calls(win, 'dismiss_share')).toBe(0);

    // Deleted, the link needs the notice no more: it goes 20 s later, the pointer away.
    await page.click('button.danger');
    await page.getByText('Deleted from server').waitFor();
    await page.mouse.move(479, 215);
    await page.clock.runFor(19_999);
    expect(calls(win, 'dismiss_share')).toBe(0);
    await page.clock.runFor(1);
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(1);

    // A kept link after it goes away as before.
    await deliver(page, shared('m2'));
    await page.getByText('https://share.example/s/m2').waitFor();
    await page.clock.runFor(20_000);
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(2);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  it('keeps every link that only it can delete through Escape and later outcomes, each with its Delete, until Close', async () => {
    let finishDelete!: (reply: IpcReply) => void;
    const deleting = new Promise<IpcReply>((resolve) => (finishDelete = resolve));
    const win = await openNotice(null, { delete_share: deleting });
    const { page } = win;
    const unkept = { ...shared('m1'), historyError: short };
    const m1 = unkept.link;
    const stays = async () => {
      await page.keyboard.press('Escape');
      await page.clock.runFor(60_000);
      expect(calls(win, 'dismiss_share')).toBe(0);
    };
    await deliver(page, unkept);
    await page.getByText('Link copied').waitFor();
    await stays();

    // A later kept upload shows its own link and lists the older one with a Delete of its own.
    await deliver(page, { ...shared('m2'), held: [m1] });
    await page.getByText('https://share.example/s/m2').waitFor();
    expect(await text(page)).toContain(m1.shareUrl);
    expect(await page.locator('.share-forgets').textContent()).toBe(
      'Close forgets the earlier link: it then stays on the server until it expires.',
    );
    expect(await page.locator('.share-notice button').allTextContents()).toEqual([
      'Delete',
      'Copy',
      'Delete from server',
      'Close',
    ]);
    await stays();

    // Its deletion ends after a newer outcome that still lists it: it is gone from the list.
    await page.click(`button[aria-label="Delete ${m1.shareUrl} from server"]`);
    await expect.poll(() => calls(win, 'delete_share')).toBe(1);
    await deliver(page, { kind: 'failed', error: { code: 'network', message: 'offline' }, held: [m1] });
    await page.getByText('Could not upload').waitFor();
    finishDelete({ body: 'null' });
    await expect.poll(() => page.locator('.share-held').count()).toBe(0);
    expect(JSON.parse(win.ipcCalls.find((call) => commandOf(call) === 'delete_share')!.body)).toEqual({ id: 'm1' });
    // Nothing is left that only it can delete: Escape closes it again, naming no link.
    expect(await page.locator('.share-forgets').count()).toBe(0);
    await page.keyboard.press('Escape');
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(1);

    // A failure below a held link keeps it too; Close takes it away.
    await deliver(page, { kind: 'failed', error: { code: 'network', message: 'offline' }, held: [shared('m3').link] });
    await page.getByText('https://share.example/s/m3').waitFor();
    await page.keyboard.press('Escape');
    await page.clock.runFor(60_000);
    expect(calls(win, 'dismiss_share')).toBe(1);
    await page.click('.share-notice .row button');
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(2);

    // Close names the links it shows, its own first: only those are forgotten.
    await deliver(page, { ...unkept, held: [shared('m4').link, shared('m5').link] });
    await page.getByText('https://share.example/s/m5').waitFor();
    expect(await page.locator('.share-forgets').textContent()).toBe(
      'Close forgets all 3 links, this one included: they then stay on the server until they expire.',
    );
    await seen(page);
    await page.click('.share-notice .row button.secondary:not(.danger)');
    await expect.poll(() => calls(win, 'dismiss_share')).toBe(3);
    expect(dismissed(win)).toEqual([[], ['m3'], ['m1', 'm4', 'm5']]);
    expect(win.problems).toEqual([]);
    await page.close();
  });

  // The notice holds m1, which only it can delete, its buttons long since live; then something
  // changes under a resting pointer or a focused button. A press after that, or begun before it,
  // does nothing; one begun once the change has been seen acts on what it shows.
  const m1 = { ...shared('m1'), historyError: short };
  const m2 = { ...shared('m2'), historyError: short, held: [m1.link] };
  type Press = 'click' | 'down before, up after' | 'Enter' | 'Space down before, up after';
  type Change = 'a new outcome' | 'the window resized';
  it.each<[Press, string, Change, string]>([
    ['click', 'Close', 'a new outcome', '["m2","m1"]'],
    ['click', 'Delete from server', 'a new outcome', 'm2'],
    ['click', 'Close', 'the window resized', '["m1"]'],
    ['down before, up after', 'Close', 'a new outcome', '["m2","m1"]'],
    ['down before, up after', 'Delete from server', 'a new outcome', 'm2'],
    ['Enter', 'Close', 'a new outcome', '["m2","m1"]'],
    ['Space down before, up after', 'Delete from server', 'a new outcome', 'm2'],
  ])('takes no %s on %s just after %s, and acts once it was seen', async (how, name, change, acts) => {
    // With the debug log on, the page says when a press did nothing. The window is small enough
    // that the texts scroll in both views: the buttons stay where they were, under the pointer.
    const win = await openNotice(m1, { debug_options: Promise.resolve({ body: '{"enabled":true}' }) }, { width: 480, height: 180 });
    const { page } = win;
    const refused = () =>
      win.ipcCalls.filter((call) => commandOf(call) === 'debug_log' && call.body.includes('did nothing')).length;
    await page.getByText('https://share.example/s/m1').waitFor();
    await seen(page);
    const button = page.locator('.share-notice button', { hasText: name });
    const command = name === 'Close' ? 'dismiss_share' : 'delete_share';
    const actedOn = () =>
      win.ipcCalls
        .filter((call) => commandOf(call) === command)
        .map((call) => (command === 'dismiss_share' ? JSON.stringify(JSON.parse(call.body).ids) : JSON.parse(call.body).id));

    await button.hover();
    if (how === 'down before, up after') await page.mouse.down();
    if (how !== 'click') await button.focus();
    if (how === 'Space down before, up after') await page.keyboard.down(' ');
    if (change === 'a new outcome') {
      await deliver(page, m2);
      await page.getByText('https://share.example/s/m2').waitFor();
    } else {
      await page.setViewportSize({ width: 480, height: 320 });
    }
    await expect.poll(() => button.getAttribute('aria-disabled')).toBe('true');
    await page.clock.runFor(50);
    if (how === 'click') await button.click({ force: true });
    if (how === 'Enter') await page.keyboard.press('Enter');
    // Released once the new state is live: the press still began before it.
    if (how.includes('before')) {
      await seen(page);
      expect(await button.getAttribute('aria-disabled')).toBeNull();
      if (how === 'down before, up after') await page.mouse.up();
      else await page.keyboard.up(' ');
    }
    await expect.poll(refused).toBe(1);
    expect(actedOn()).toEqual([]);

    await seen(page);
    await button.click();
    await expect.poll(actedOn).toEqual([acts]);
    expect(win.problems).toEqual([]);
    await page.close();
  });
});
