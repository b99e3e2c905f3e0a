// The built pages in Debian's Chromium: the app origin is served from the build with the shell's
// content security policy, the IPC origin is faked, and the bootstrap names each window.

import { createHash } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { chromium, type BrowserContext, type Page, type Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';

const APP = 'http://app.localhost';
const IPC = 'http://ipc.localhost';
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

const distDir = inject('distDir');
let policy = POLICY;
let userDataDir: string;
let context: BrowserContext;

beforeAll(async () => {
  // The shell adds each script's digest to the script sources.
  const scripts = (await readdir(join(distDir, 'assets'))).filter((name) => name.endsWith('.js'));
  const digests = await Promise.all(
    scripts.map(async (name) => `'sha256-${createHash('sha256').update(await readFile(join(distDir, 'assets', name))).digest('base64')}'`),
  );
  policy = POLICY.replace("script-src 'self'", `script-src 'self' ${digests.join(' ')}`);

  userDataDir = await mkdtemp(join(tmpdir(), 'brimlow-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

afterAll(async () => {
  await context?.close();
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
});

interface Window {
  page: Page;
  // Script files under /assets/ in the order the page asked for them, hashes stripped.
  scripts: string[];
  ipcCalls: { url: string; body: string; contentType: string | undefined; origin: string | undefined }[];
  problems: string[];
}

function chunkName(url: string): string {
  return new URL(url).pathname.replace(/^\/assets\//, '').replace(/-[\w-]{8}\.js$/, '');
}

// Opens the entry page as the window with the label. `hold` delays one script until released.
async function openWindow(label: string, hold?: { chunk: string; until: Promise<void>; asked: () => void }): Promise<Window> {
  const page = await context.newPage();
  const win: Window = { page, scripts: [], ipcCalls: [], problems: [] };
  page.on('console', (message) => {
    if (message.type() === 'error' || message.text().includes('Content Security Policy')) win.problems.push(message.text());
  });
  page.on('pageerror', (error) => win.problems.push(error.message));
  await page.addInitScript((label) => {
    Object.defineProperty(window, '__BRIMLOW__', {
      value: Object.freeze({ label, ipcBase: 'http://ipc.localhost/' }),
    });
  }, label);

  await page.route(`${APP}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = normalize(join(distDir, path));
    if (!file.startsWith(distDir + '/')) return route.fulfill({ status: 404 });
    if (path.startsWith('/assets/') && path.endsWith('.js')) {
      win.scripts.push(chunkName(route.request().url()));
      if (hold && chunkName(route.request().url()) === hold.chunk) {
        hold.asked();
        await hold.until;
      }
    }
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      return route.fulfill({ status: 404 });
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type };
    if (type === 'text/html') headers['Content-Security-Policy'] = policy;
    return route.fulfill({ status: 200, headers, body });
  });

  await page.route(`${IPC}/**`, async (route) => {
    const request = route.request();
    const cors = {
      'Access-Control-Allow-Origin': APP,
      'Access-Control-Allow-Methods': 'POST',
      'Access-Control-Allow-Headers': 'content-type, x-brimlow-anchor',
    };
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const headers = request.headers();
    win.ipcCalls.push({ url: request.url(), body: request.postData() ?? '', contentType: headers['content-type'], origin: headers['origin'] });
    return route.fulfill({ status: 200, headers: { ...cors, 'Content-Type': 'application/json' }, body: 'null' });
  });

  await page.goto(`${APP}/index.html`, { waitUntil: 'load' });
  return win;
}

const dataWindow = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-window'));
const rootHtml = (page: Page) => page.evaluate(() => document.getElementById('root')?.innerHTML);
const waitForScript = (page: Page, chunk: string) =>
  page.waitForRequest((request: Request) => request.url().startsWith(`${APP}/assets/`) && chunkName(request.url()) === chunk, {
    timeout: 10_000,
  });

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
      ].sort(),
    );
  });

  it('shows an overlay at once from the entry script, then fetches the in-place editor ahead of need', async () => {
    const win = await openWindow('overlay-7');
    const editorAsked = waitForScript(win.page, 'InPlaceEditor');
    expect(await dataWindow(win.page)).toBe('overlay');
    expect(await rootHtml(win.page)).toBe('');
    expect(win.scripts).toEqual(['index']);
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
    const win = await openWindow('editor', { chunk: 'Editor', until, asked });
    await editorAsked;
    await win.page.waitForFunction(() => document.querySelectorAll('link[rel="modulepreload"]').length === 3);
    const preloads = await win.page.evaluate(() =>
      [...document.querySelectorAll('link[rel="modulepreload"]')].map((link) => new URL((link as HTMLLinkElement).href).pathname),
    );
    expect(preloads.map((path) => chunkName(`${APP}${path}`)).sort()).toEqual(['Editor', 'hotkey', 'useAnnotator']);
    expect(await dataWindow(win.page)).toBe('editor');
    expect(await win.page.evaluate(() => document.body.innerText.trim())).toBe('');
    expect(await rootHtml(win.page)).toBe('');

    const loaded = win.page.waitForResponse((response) => chunkName(response.url()) === 'Editor');
    release();
    await loaded;
    await win.page.waitForLoadState('networkidle');
    expect(await rootHtml(win.page)).toBe('');
    expect([...win.scripts].sort()).toEqual(['Editor', 'hotkey', 'index', 'useAnnotator']);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });

  it.each([
    ['main', 'main', ['Settings', 'dist-js', 'hotkey']],
    ['a-window-nobody-named', 'a-window-nobody-named', ['Settings', 'dist-js', 'hotkey']],
    ['welcome', 'welcome', ['Welcome', 'hotkey']],
    ['update', 'update', ['UpdateNotice', 'dist-js']],
    ['share', 'share', ['ShareNotice']],
    ['recorder', 'recorder', ['Recorder']],
  ])('routes the window "%s" to data-window "%s", loading each of its chunks once', async (label, key, chunks) => {
    const win = await openWindow(label);
    await expect.poll(() => [...win.scripts].sort()).toEqual(['index', ...chunks].sort());
    await win.page.waitForLoadState('networkidle');
    expect([...win.scripts].sort()).toEqual(['index', ...chunks].sort());
    expect(await dataWindow(win.page)).toBe(key);
    expect(await rootHtml(win.page)).toBe('');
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
    expect(win.ipcCalls).toEqual([
      {
        url: `${IPC}/shell%3Aopener.open_url`,
        body: '{"url":"https://brimlow.app/download"}',
        contentType: 'application/json',
        origin: APP,
      },
    ]);
    expect(win.problems).toEqual([]);
    await win.page.close();
  });
});
