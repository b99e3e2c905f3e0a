// The settings page in the built page against a faked native side: what Save sends and keeps,
// the focus refresh, edits during a save, the microphone list, the folder chooser and the status
// line with its timers.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { commandOf, openWindow, stopClock, useBrowser, type IpcReply, type Window } from './harness';

useBrowser();

const VIEW = { width: 600, height: 800 };

const SETTINGS = {
  hotkey: 'CmdOrCtrl+Shift+A',
  fullscreenHotkey: '',
  recordHotkey: '',
  saveDir: '/home/me/Pictures/Screenshots',
  afterCapture: 'editor',
  copyOnSave: false,
  autostart: false,
  cliTriggers: false,
  filePrefix: 'Brimlow',
  ffmpegPath: '',
  mic: true,
  micDevice: 'usb-1',
  micDeviceName: 'USB Mic',
  annotationColor: '#ff3b30',
  annotationStroke: 3,
  checkUpdates: true,
  autoUpdate: true,
  updateCheckedAt: 0,
  updateAvailable: '',
  lastVersion: '1.2.1',
  uploadServer: 'https://share.brimlow.app',
  installId: '',
  welcomeShown: true,
};
type Stored = typeof SETTINGS;

const MICS = [
  { id: 'a', name: 'Analog', default: false },
  { id: 'b', name: 'Headset', default: true },
];

const json = (value: unknown): IpcReply => ({ body: JSON.stringify(value) });
const failure = (text: string): IpcReply => ({ status: 500, body: JSON.stringify(text) });

// A native side that keeps the settings and can hold one command's replies until released.
class Native {
  stored: Stored = { ...SETTINGS };
  answers: Record<string, () => IpcReply> = {};
  private held = new Map<string, { release: () => void }[]>();
  private holding = new Set<string>();

  hold(command: string) {
    this.holding.add(command);
  }
  // Lets the held replies of the command go, in order, and stops holding it.
  release(command: string) {
    this.holding.delete(command);
    for (const waiter of this.held.get(command) ?? []) waiter.release();
    this.held.delete(command);
  }
  heldCount(command: string) {
    return this.held.get(command)?.length ?? 0;
  }

  handler = async (command: string, body: string): Promise<IpcReply | undefined> => {
    if (this.holding.has(command)) {
      await new Promise<void>((release) => {
        const list = this.held.get(command) ?? [];
        list.push({ release });
        this.held.set(command, list);
      });
    }
    const special = this.answers[command];
    if (special) return special();
    switch (command) {
      case 'get_settings':
        return json(this.stored);
      case 'update_settings': {
        const patch = JSON.parse(body).patch as Partial<Stored>;
        const next = { ...this.stored, ...patch };
        next.filePrefix = next.filePrefix.replace(/[\\/:*?"<>|]/g, '') || 'Brimlow';
        this.stored = next;
        return json(next);
      }
      case 'platform_info':
        return json({ os: 'linux', screenPermission: true, micPermission: 'unknown', wayland: false, installIssue: null });
      case 'audio_inputs':
        return json(MICS);
      case 'share_history':
        return json([]);
      case 'update_status':
        return json({ currentVersion: '1.2.1', available: '', checkedAt: 0, phase: { phase: 'idle' }, justUpdated: false });
      case 'default_save_dir':
        return json('/home/me/Pictures/Screenshots');
      default:
        return undefined;
    }
  };
}

async function openSettings(native: Native): Promise<Window> {
  const win = await openWindow('main', { viewport: VIEW, ipc: native.handler });
  await win.page.locator('.settings-header').waitFor();
  return win;
}

const bodiesOf = (win: Window, command: string) => win.ipcCalls.filter((call) => commandOf(call) === command).map((call) => JSON.parse(call.body));
const prefix = (page: Page) => page.getByRole('textbox', { name: 'File name prefix' });
const saveButton = (page: Page) => page.locator('.settings-footer button', { hasText: /^Sav/ });
const statusLine = (page: Page) => page.locator('.settings-footer .status');
const focusWindow = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
const deliver = (page: Page, name: string, payload: unknown) =>
  page.evaluate(([name, json]) => window.__BRIMLOW_IPC__!.deliver(name, null, json), [name, JSON.stringify(payload)] as const);

describe('settings page', () => {
  it('keeps unsaved edits natively and shows a kept draft when it loads again', async () => {
    const native = new Native();
    // Left by an earlier load of the page; a value of the wrong type is not taken.
    native.answers['shell:window.draft'] = () => json({ filePrefix: 'drafted', mic: 'no' });
    const win = await openSettings(native);
    const { page } = win;
    await expect.poll(() => prefix(page).inputValue()).toBe('drafted');
    expect(await saveButton(page).isDisabled()).toBe(false);

    await prefix(page).fill('typed');
    await expect.poll(() => bodiesOf(win, 'shell:window.keep_draft').at(-1)?.draft).toEqual({ filePrefix: 'typed' });
    await saveButton(page).click();
    await expect.poll(() => native.stored.filePrefix).toBe('typed');
    expect(native.stored.mic).toBe(true);
    // Saved: nothing is left to keep.
    await expect.poll(() => bodiesOf(win, 'shell:window.keep_draft').at(-1)?.draft).toBeNull();
    // Numbered in the order they were made, so the shell keeps the newest whatever order they
    // arrive in.
    const kept = bodiesOf(win, 'shell:window.keep_draft').sort((a, b) => a.seq - b.seq);
    expect(kept.length).toBeGreaterThan(1);
    expect(kept.map((body) => body.seq)).toEqual(kept.map((_, i) => kept[0].seq + i));
    expect(kept.at(-1).draft).toBeNull();
  });

  it('saves all sixteen keys, shows the normalised answer, and keeps edits after a failed save', async () => {
    const native = new Native();
    const win = await openSettings(native);
    const { page } = win;
    expect(await saveButton(page).isDisabled()).toBe(true);

    await prefix(page).fill('my:shot?');
    expect(await page.locator('.card code').first().innerText()).toBe('my:shot?_YYYY-MM-DD_HH-mm-ss.png');
    await saveButton(page).click();
    await expect.poll(() => prefix(page).inputValue()).toBe('myshot');
    const [sent] = bodiesOf(win, 'update_settings');
    expect(Object.keys(sent.patch).sort()).toEqual(
      [
        'afterCapture', 'autoUpdate', 'autostart', 'checkUpdates', 'cliTriggers', 'copyOnSave', 'ffmpegPath', 'filePrefix',
        'fullscreenHotkey', 'hotkey', 'mic', 'micDevice', 'micDeviceName', 'recordHotkey', 'saveDir', 'uploadServer',
      ],
    );
    expect(sent.patch.filePrefix).toBe('my:shot?');
    expect(await statusLine(page).innerText()).toBe('Settings saved');
    expect(await statusLine(page).getAttribute('class')).toBe('status ok');
    expect(await saveButton(page).isDisabled()).toBe(true);

    // With "Check for updates" off, the automatic install is greyed out yet still sent.
    await page.getByLabel('Check for updates automatically (once a day)').uncheck();
    expect(await page.getByLabel('Install updates automatically').isDisabled()).toBe(true);
    const refusal = 'The upload server must be an http(s) address such as https://share.brimlow.app or http://localhost:3000.';
    native.answers.update_settings = () => failure(refusal);
    await page.getByRole('textbox', { name: 'Upload server' }).fill('ftp://example.com');
    await saveButton(page).click();
    await expect.poll(() => statusLine(page).innerText()).toBe(refusal);
    expect(await statusLine(page).getAttribute('class')).toBe('status error');
    expect(bodiesOf(win, 'update_settings')[1].patch).toMatchObject({ checkUpdates: false, autoUpdate: true, uploadServer: 'ftp://example.com' });
    expect(await page.getByRole('textbox', { name: 'Upload server' }).inputValue()).toBe('ftp://example.com');
    expect(await saveButton(page).isEnabled()).toBe(true);
    await page.close();
  });

  it('refreshes on focus only while clean, judging at the reply, and keeps edits made during a save', async () => {
    const native = new Native();
    const win = await openSettings(native);
    const { page } = win;
    const micBox = page.getByLabel('Record the microphone');

    // Clean: a change made elsewhere (the record bar's microphone switch) shows up.
    native.stored = { ...native.stored, mic: false };
    await focusWindow(page);
    await expect.poll(() => micBox.isChecked()).toBe(false);

    // The reply to a focus refresh arrives after an edit: the edit stays.
    native.hold('get_settings');
    native.stored = { ...native.stored, filePrefix: 'FromElsewhere' };
    await focusWindow(page);
    await expect.poll(() => native.heldCount('get_settings')).toBe(1);
    await prefix(page).fill('Mine');
    native.release('get_settings');
    await page.waitForLoadState('networkidle');
    expect(await prefix(page).inputValue()).toBe('Mine');

    // Dirty: focusing does not even overwrite.
    await focusWindow(page);
    await page.waitForLoadState('networkidle');
    expect(await prefix(page).inputValue()).toBe('Mine');

    // An edit while the save is on its way is laid over the saved record and stays unsaved.
    native.hold('update_settings');
    await saveButton(page).click();
    await expect.poll(() => saveButton(page).innerText()).toBe('Saving…');
    await expect.poll(() => native.heldCount('update_settings')).toBe(1);
    await page.getByLabel('Allow command-line triggers').check();
    native.release('update_settings');
    await expect.poll(() => statusLine(page).innerText()).toBe('Settings saved');
    expect(await prefix(page).inputValue()).toBe('Mine');
    expect(await page.getByLabel('Allow command-line triggers').isChecked()).toBe(true);
    expect(native.stored.cliTriggers).toBe(false);
    expect(await saveButton(page).isEnabled()).toBe(true);
    await saveButton(page).click();
    await expect.poll(() => native.stored.cliTriggers).toBe(true);
    await page.close();
  });

  it('lists the microphones with an unplugged choice, and chooses without losing its name', async () => {
    const native = new Native();
    const win = await openSettings(native);
    const { page } = win;
    const select = page.getByRole('combobox', { name: 'Microphone' });
    const labels = () => select.locator('option').allInnerTexts();
    expect(await labels()).toEqual(['System default (Headset)', 'Analog', 'Headset', 'USB Mic (not connected)']);
    expect(await select.inputValue()).toBe('usb-1');

    // Choosing the unplugged entry again (as a keyboard does, stepping through) keeps its name.
    await select.evaluate((element) => element.dispatchEvent(new Event('change', { bubbles: true })));
    await saveButton(page).click();
    await expect.poll(() => bodiesOf(win, 'update_settings').length).toBe(1);
    expect(bodiesOf(win, 'update_settings')[0].patch).toMatchObject({ micDevice: 'usb-1', micDeviceName: 'USB Mic' });

    await select.selectOption('b');
    await saveButton(page).click();
    await expect.poll(() => native.stored.micDevice).toBe('b');
    expect(native.stored.micDeviceName).toBe('Headset');
    expect(await labels()).toEqual(['System default (Headset)', 'Analog', 'Headset']);

    await select.selectOption('');
    await saveButton(page).click();
    await expect.poll(() => native.stored.micDevice).toBe('');
    expect(native.stored.micDeviceName).toBe('');

    // Off: the choice is greyed out; with nothing listed the page says so.
    native.answers.audio_inputs = () => json([]);
    await focusWindow(page);
    await expect.poll(labels).toEqual(['System default']);
    expect(await page.locator('.hint', { hasText: 'No microphone is connected' }).count()).toBe(1);
    await page.getByLabel('Record the microphone').uncheck();
    expect(await select.isDisabled()).toBe(true);
    expect(await page.locator('.hint', { hasText: 'No microphone is connected' }).count()).toBe(0);
    await page.close();
  });

  it('chooses the save folder through the shell dialog, and resets it to the default', async () => {
    const native = new Native();
    let chosen: string | null = '/media/usb/shots';
    native.answers['shell:dialog.open_folder'] = () => json(chosen);
    native.answers.default_save_dir = () => json('/home/me/Pictures/Screenshots');
    const win = await openSettings(native);
    const { page } = win;
    const folder = page.getByRole('textbox', { name: 'Folder' });

    await page.getByRole('button', { name: 'Choose…' }).click();
    await expect.poll(() => folder.inputValue()).toBe('/media/usb/shots');
    expect(bodiesOf(win, 'shell:dialog.open_folder')).toEqual([{ defaultPath: '/home/me/Pictures/Screenshots' }]);
    expect(await saveButton(page).isEnabled()).toBe(true);

    chosen = null;
    await page.getByRole('button', { name: 'Choose…' }).click();
    await expect.poll(() => bodiesOf(win, 'shell:dialog.open_folder').length).toBe(2);
    await page.waitForLoadState('networkidle');
    expect(await folder.inputValue()).toBe('/media/usb/shots');
    expect(bodiesOf(win, 'shell:dialog.open_folder')[1]).toEqual({ defaultPath: '/media/usb/shots' });

    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    await expect.poll(() => folder.inputValue()).toBe('/home/me/Pictures/Screenshots');
    await page.close();
  });

  it('records a shortcut in the hotkey field: errors, modifiers alone, clear and leave', async () => {
    const native = new Native();
    const win = await openSettings(native);
    const { page } = win;
    await stopClock();
    const field = page.getByRole('textbox', { name: 'Record region' });
    const look = async () => ({
      value: await field.inputValue(),
      placeholder: await field.getAttribute('placeholder'),
      classes: await field.getAttribute('class'),
      focused: await field.evaluate((element) => element === document.activeElement),
    });
    expect(await look()).toEqual({ value: '', placeholder: 'Disabled', classes: null, focused: false });

    await field.focus();
    expect(await look()).toEqual({ value: '', placeholder: 'Press keys…', classes: 'recording', focused: true });
    await page.keyboard.press('Shift');
    expect((await look()).placeholder).toBe('Press keys…');
    await page.keyboard.press('a');
    const invalid = { value: '', placeholder: 'Add a modifier: Ctrl, Alt, Shift or Super', classes: 'recording invalid', focused: true };
    await expect.poll(look).toEqual(invalid);
    await page.clock.runFor(2400);
    expect(await look()).toEqual(invalid);
    await page.clock.runFor(200);
    await expect.poll(look).toEqual({ value: '', placeholder: 'Press keys…', classes: 'recording', focused: true });

    // The key's place decides: KeyK whatever it types.
    await page.keyboard.press('Control+Alt+KeyK');
    await expect.poll(look).toEqual({ value: 'Ctrl + Alt + K', placeholder: 'Disabled', classes: null, focused: false });
    expect(await saveButton(page).isEnabled()).toBe(true);

    await field.focus();
    await page.keyboard.press('Escape');
    await expect.poll(look).toEqual({ value: 'Ctrl + Alt + K', placeholder: 'Disabled', classes: null, focused: false });
    await field.focus();
    await page.keyboard.press('Backspace');
    await expect.poll(look).toEqual({ value: '', placeholder: 'Press keys…', classes: 'recording', focused: true });
    // A bare Tab moves on, so the page can be used from the keyboard alone.
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('afterCapture');

    await page.getByRole('textbox', { name: 'Capture region' }).focus();
    await page.keyboard.press('F9');
    await saveButton(page).click();
    await expect.poll(() => native.stored.hotkey).toBe('F9');
    expect(native.stored.recordHotkey).toBe('');
    await page.locator('.hotkey-field', { has: page.getByRole('textbox', { name: 'Capture region' }) }).getByTitle('Clear').click();
    expect(await page.getByRole('textbox', { name: 'Capture region' }).inputValue()).toBe('');
    expect(await page.getByRole('textbox', { name: 'Capture region' }).getAttribute('placeholder')).toBe('Click and press keys');
    await page.close();
  });

  it('copies and deletes shared links, resets the install id and checks for updates, showing each failure', async () => {
    const native = new Native();
    native.stored.installId = 'inst-1';
    const longUrl = `https://share.brimlow.app/s/${'x'.repeat(300)}`;
    let history = [
      { id: 'one', shareUrl: longUrl, expiresAt: 'never', kind: 'image', mime: 'image/png', size: 1_048_576, createdAt: 1_760_000_000 },
      { id: 'two', shareUrl: 'https://share.brimlow.app/s/two', expiresAt: '', kind: 'video', mime: 'video/mp4', size: 500, createdAt: 1_760_000_100 },
    ];
    native.answers.share_history = () => json(history);
    native.answers.reset_install_id = () => json({ ...native.stored, installId: '' });
    native.answers.check_for_updates = () =>
      json({ currentVersion: '1.2.1', available: '1.3.0', checkedAt: 0, phase: { phase: 'idle' }, justUpdated: false });
    const win = await openSettings(native);
    const { page } = win;
    const rows = page.locator('.share-list li');
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.locator('.share-meta').allInnerTexts()).toEqual(['image · 1.0 MB', 'video · 1 KB']);
    // A long link wraps inside its row instead of widening the page.
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(VIEW.width);

    await rows.nth(1).getByRole('button', { name: 'Copy' }).click();
    await expect.poll(() => statusLine(page).innerText()).toBe('Link copied');
    expect(bodiesOf(win, 'copy_share_link')).toEqual([{ id: 'two' }]);

    native.hold('delete_share');
    native.answers.delete_share = () => ({ status: 500, body: JSON.stringify({ code: 'network', message: 'The server did not answer.' }) });
    await rows.nth(0).getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => rows.nth(0).getByRole('button', { name: 'Deleting…' }).isDisabled()).toBe(true);
    native.release('delete_share');
    await expect.poll(() => statusLine(page).innerText()).toBe('The server did not answer.');
    expect(await rows.count()).toBe(2);
    delete native.answers.delete_share;
    await rows.nth(0).getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => rows.count()).toBe(1);
    expect(await statusLine(page).innerText()).toBe('Deleted from server');

    // Native code says the history changed: the list is fetched again.
    history = [];
    await deliver(page, 'share:history', null);
    await expect.poll(() => page.locator('.hint', { hasText: 'No links yet.' }).count()).toBe(1);

    const installId = page.getByRole('textbox', { name: 'Install ID' });
    expect(await installId.inputValue()).toBe('inst-1');
    await page.getByRole('button', { name: 'Reset install ID' }).click();
    // The placeholder is always there: wait for the emptied value, then check what it shows.
    await expect.poll(() => installId.inputValue()).toBe('');
    expect(await installId.getAttribute('placeholder')).toBe('Not registered yet');
    expect(await page.getByRole('button', { name: 'Reset install ID' }).isDisabled()).toBe(true);
    expect(await statusLine(page).innerText()).toBe('Install ID reset; the next upload registers a new one');
    expect(await saveButton(page).isDisabled()).toBe(true);

    await page.getByRole('button', { name: 'Check now' }).click();
    await expect.poll(() => statusLine(page).innerText()).toBe('Brimlow 1.3.0 is available');
    expect(await page.locator('.update-line').innerText()).toBe('Brimlow 1.2.1. Version 1.3.0 is available.');
    await deliver(page, 'update:status', { currentVersion: '1.2.1', available: '1.3.0', checkedAt: 0, phase: { phase: 'installing', received: 1, total: 2 }, justUpdated: false });
    await expect.poll(() => page.getByRole('button', { name: 'Updating…' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Check now' }).isDisabled()).toBe(true);
    native.answers.check_for_updates = () => failure('the update server did not answer');
    await deliver(page, 'update:status', { currentVersion: '1.2.1', available: '', checkedAt: 0, phase: { phase: 'idle' }, justUpdated: false });
    await page.getByRole('button', { name: 'Check now' }).click();
    await expect.poll(() => statusLine(page).innerText()).toBe('the update server did not answer');
    expect(await page.locator('.update-line').innerText()).toBe('Brimlow 1.2.1. Not checked yet.');
    await page.close();
  });

  // The list is newest first: a new link moves every row down under the pointer.
  it.each([
    ['Delete', 'delete_share'],
    ['Copy', 'copy_share_link'],
  ])('takes no %s in the list of shared links just after a new row arrives, then acts on its own row', async (name, command) => {
    const native = new Native();
    const entry = (id: string) => ({ id, shareUrl: `https://share.brimlow.app/s/${id}`, expiresAt: '', kind: 'image', mime: 'image/png', size: 1, createdAt: 1 });
    let history = [entry('older'), entry('oldest')];
    native.answers.share_history = () => json(history);
    const win = await openSettings(native);
    const { page } = win;
    const rows = page.locator('.share-list li');
    await expect.poll(() => rows.count()).toBe(2);
    await stopClock();
    await page.clock.runFor(600);
    const aimed = rows.nth(0).getByRole('button', { name, exact: true });
    await aimed.hover();
    expect(await aimed.getAttribute('aria-disabled')).toBeNull();

    history = [entry('newest'), ...history];
    await deliver(page, 'share:history', null);
    await expect.poll(() => rows.count()).toBe(3);
    await page.clock.runFor(50);
    // Where the pointer rests: the new row's button now, and still inert.
    await page.mouse.down();
    await page.mouse.up();
    expect(await rows.nth(0).getByRole('button', { name, exact: true }).getAttribute('aria-disabled')).toBe('true');

    await page.clock.runFor(600);
    await rows.nth(1).getByRole('button', { name, exact: true }).click();
    await expect.poll(() => bodiesOf(win, command)).toEqual([{ id: 'older' }]);
    await page.close();
  });

  it('shows capture results for four seconds and errors for eight, the newest replacing the last', async () => {
    const native = new Native();
    const win = await openSettings(native);
    const { page } = win;
    await stopClock();
    const shown = async () => ({ text: await statusLine(page).innerText(), kind: await statusLine(page).getAttribute('class') });

    await deliver(page, 'capture-done', '/home/me/Pictures/Screenshots/Brimlow_2026-12-14_10-00-00.png');
    await expect.poll(shown).toEqual({ text: 'Saved to /home/me/Pictures/Screenshots/Brimlow_2026-12-14_10-00-00.png', kind: 'status ok' });
    await deliver(page, 'capture-done', 'clipboard');
    await expect.poll(shown).toEqual({ text: 'Copied to clipboard', kind: 'status ok' });
    await deliver(page, 'capture-done', 'link');
    await expect.poll(shown).toEqual({ text: 'Link copied', kind: 'status ok' });
    await page.clock.runFor(3900);
    expect((await shown()).text).toBe('Link copied');
    await page.clock.runFor(200);
    await expect.poll(shown).toEqual({ text: '', kind: 'status ' });

    await deliver(page, 'capture-error', 'cannot list monitors: no screen');
    await expect.poll(shown).toEqual({ text: 'cannot list monitors: no screen', kind: 'status error' });
    await page.clock.runFor(7900);
    expect((await shown()).text).toBe('cannot list monitors: no screen');
    await page.clock.runFor(200);
    await expect.poll(shown).toEqual({ text: '', kind: 'status ' });
    await page.close();
  });
});
