// The built pages: the files of the build, the routing of every window to its view, and the IPC
// origin reached under the content security policy.

import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { APP, chunkName, commandOf, dataWindow, distDir, IPC, openWindow, pendingTimers, rootHtml, useBrowser } from './harness';
import { deliver } from './support/overlay';

useBrowser();

describe('built pages', () => {
  it('serves exactly the entry page, one script, one stylesheet and an empty root', async () => {
    const html = await readFile(join(distDir, 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html.match(/<script /g)).toHaveLength(1);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/);
    expect(html.match(/<link /g)).toHaveLength(1);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">/);
    expect(html).toContain('<div id="root"></div>');
    const assets = (await readdir(join(distDir, 'assets'))).map((name) => name.replace(/-[\w-]{8}\./, '.')).sort();
    expect(assets).toEqual(
      [
        'index.js', 'index.css', 'logo.svg', 'InPlaceEditor.js', 'Editor.js', 'Settings.js', 'Welcome.js',
        'UpdateNotice.js', 'ShareNotice.js', 'Recorder.js', 'useAnnotator.js', 'hotkey.js', 'dist-js.js',
        'controlReport.js', 'settledPress.js',
      ].sort(),
    );
  });

  it('shows an overlay at once from the entry script, then fetches the in-place editor ahead of need', async () => {
    // The in-place editor is held back when it is asked for, so the overlay shows without it
    // however soon (on a loaded machine) the page asks.
    let release!: () => void;
    let asked!: () => void;
    const until = new Promise<void>((resolve) => (release = resolve));
    const editorAsked = new Promise<void>((resolve) => (asked = resolve));
    const win = await openWindow('overlay-7', { hold: { chunk: 'InPlaceEditor', until, asked } });
    expect(await dataWindow(win.page)).toBe('overlay');
    await win.page.locator('#root > .overlay > canvas.overlay-canvas').waitFor();
    expect(await win.page.locator('#root > .overlay > canvas.overlay-canvas').count()).toBe(1);
    expect(win.scripts[0]).toBe('index');
    release();
    await editorAsked;
    await expect.poll(() => [...win.scripts].sort()).toEqual(['InPlaceEditor', 'hotkey', 'index', 'useAnnotator']);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });

  it('keeps the window empty while a page module loads, its shared chunks preloaded beside it', async () => {
    let release!: () => void;
    let asked!: () => void;
    const until = new Promise<void>((resolve) => (release = resolve));
    const editorAsked = new Promise<void>((resolve) => (asked = resolve));
    const win = await openWindow('editor', { hold: { chunk: 'Editor', until, asked } });
    await editorAsked;
    await win.page.waitForFunction(() => document.querySelectorAll('link[rel="modulepreload"]').length === 4);
    const preloads = await win.page.evaluate(() =>
      [...document.querySelectorAll('link[rel="modulepreload"]')].map((link) => new URL((link as HTMLLinkElement).href).pathname),
    );
    expect(preloads.map((path) => chunkName(`${APP}${path}`)).sort()).toEqual(['Editor', 'controlReport', 'hotkey', 'useAnnotator']);
    expect(await dataWindow(win.page)).toBe('editor');
    expect(await win.page.evaluate(() => document.body.innerText.trim())).toBe('');
    expect(await rootHtml(win.page)).toBe('');

    const loaded = win.page.waitForResponse((response) => chunkName(response.url()) === 'Editor');
    release();
    await loaded;
    await win.page.waitForLoadState('networkidle');
    // Once there, the page shows itself: with no image waiting, its empty state.
    await win.page.locator('#root > .editor > .empty-state').waitFor();
    expect([...win.scripts].sort()).toEqual(['Editor', 'controlReport', 'hotkey', 'index', 'useAnnotator']);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });

  it.each([
    ['main', 'main', ['Settings', 'controlReport', 'dist-js', 'hotkey', 'settledPress']],
    ['a-window-nobody-named', 'a-window-nobody-named', ['Settings', 'controlReport', 'dist-js', 'hotkey', 'settledPress']],
    ['welcome', 'welcome', ['Welcome', 'hotkey']],
    ['update', 'update', ['UpdateNotice', 'dist-js']],
    ['share', 'share', ['ShareNotice', 'controlReport', 'settledPress']],
    ['recorder', 'recorder', ['Recorder']],
  ])('routes the window "%s" to data-window "%s", loading each of its chunks once', async (label, key, chunks) => {
    const win = await openWindow(label);
    await expect.poll(() => [...win.scripts].sort()).toEqual(['index', ...chunks].sort());
    await win.page.waitForLoadState('networkidle');
    expect([...win.scripts].sort()).toEqual(['index', ...chunks].sort());
    expect(await dataWindow(win.page)).toBe(key);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });

  it('reaches the faked IPC origin from the app origin under the policy', async () => {
    const win = await openWindow('update');
    await win.page.waitForLoadState('networkidle');
    // The URL-opener chunk exports one function: openUrl.
    const opener = `/assets/${(await readdir(join(distDir, 'assets'))).find((name) => name.startsWith('dist-js-'))}`;
    // Given as text: the test runner would rewrite a dynamic import written as code.
    const result = await win.page.evaluate(
      `import(${JSON.stringify(opener)}).then((module) => Object.values(module)[0]('https://brimlow.app/download'))`,
    );
    expect(result).toBeUndefined();
    // The update page itself asks for its status first.
    expect(win.ipcCalls.filter((call) => commandOf(call) !== 'update_status')).toEqual([
      {
        url: `${IPC}/shell%3Aopener.open_url`,
        body: '{"url":"https://brimlow.app/download"}',
        bytes: Buffer.from('{"url":"https://brimlow.app/download"}'),
        rgbaSize: undefined,
        contentType: 'application/json',
        origin: APP,
      },
    ]);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });
});

// The overlays, the recording bar and the settings window stay loaded while hidden all day: once
// settled they keep no timer or animation frame, and the recording bar's clock runs only while a
// recording does.
describe('pages at rest', () => {
  const idleRecording = '{"recording":false,"startedMs":0,"path":"","audio":null,"audioIssue":null}';
  const ipc = (command: string) => (command === 'recording_status' ? { body: idleRecording } : undefined);

  it.each(['overlay-7', 'recorder', 'main'])('%s schedules nothing once it has settled', async (label) => {
    const win = await openWindow(label, { ipc, trackTimers: true });
    await expect.poll(() => rootHtml(win.page)).not.toBe('');
    await expect.poll(() => pendingTimers(win.page)).toEqual([]);
    await win.page.close();
  });

  it('runs the recording clock from the start of a recording to its end', async () => {
    const win = await openWindow('recorder', { ipc, trackTimers: true });
    await win.page.locator('.record-bar.phase-starting').waitFor();
    await expect.poll(() => pendingTimers(win.page)).toEqual([]);
    const started = { recording: true, startedMs: Date.now(), path: '/a.mp4', audio: null, audioIssue: null };
    await deliver(win.page, 'recording:started', started, null);
    await win.page.locator('.record-bar.phase-recording').waitFor();
    expect(await pendingTimers(win.page)).toEqual(['interval 250']);
    await deliver(win.page, 'recording:stopped', { copied: true, link: null }, null);
    await expect.poll(() => pendingTimers(win.page)).toEqual([]);
    await win.page.close();
  });
});
