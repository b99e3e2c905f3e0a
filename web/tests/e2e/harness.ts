// The built pages in Debian's Chromium: the app origin is served from the build with the shell's
// content security policy, the IPC origin is faked, and the bootstrap names each window.

import { createHash } from 'node:crypto';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, inject, onTestFinished } from 'vitest';

export const APP = 'http://app.localhost';
export const IPC = 'http://ipc.localhost';
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

export const distDir = inject('distDir');
let policy = POLICY;
let userDataDir: string;
let context: BrowserContext;

// Starts the browser for the calling test file and closes it after its last test.
export function useBrowser(): void {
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
}

export interface IpcCall {
  url: string;
  body: string;
  // The body as sent, for raw bodies such as PNG images.
  bytes: Buffer | null;
  // The image's size for pixels sent as they are ("x-brimlow-rgba").
  rgbaSize: string | undefined;
  // Where a drawing sent as runs goes ("x-brimlow-layer").
  layer: string | undefined;
  contentType: string | undefined;
  origin: string | undefined;
}

// A faked command's reply; by default status 200 and JSON.
export interface IpcReply {
  status?: number;
  contentType?: string;
  body: string | Buffer;
}

// Answers a command by name, at once or later; undefined answers JSON null.
export type IpcHandler = (command: string, body: string) => IpcReply | undefined | Promise<IpcReply | undefined>;

export interface Window {
  page: Page;
  // Script files under /assets/ in the order the page asked for them, hashes stripped.
  scripts: string[];
  ipcCalls: IpcCall[];
  problems: string[];
}

export interface WindowOptions {
  // Delays one script until released.
  hold?: { chunk: string; until: Promise<void>; asked: () => void };
  ipc?: IpcHandler;
  viewport?: { width: number; height: number };
  // Keeps the page's timers and animation frames that are still to run, for pendingTimers.
  trackTimers?: boolean;
}

export function chunkName(url: string): string {
  return new URL(url).pathname.replace(/^\/assets\//, '').replace(/-[\w-]{8}\.js$/, '');
}

export function commandOf(call: IpcCall): string {
  return decodeURIComponent(new URL(call.url).pathname.slice(1));
}

// Opens the entry page as the window with the label.
export async function openWindow(label: string, options: WindowOptions = {}): Promise<Window> {
  const { hold, ipc } = options;
  const page = await context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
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
  if (options.trackTimers) await page.addInitScript(trackTimers);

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
      'Access-Control-Allow-Headers': 'content-type, x-brimlow-anchor, x-brimlow-rgba, x-brimlow-layer',
    };
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const headers = request.headers();
    const call: IpcCall = {
      url: request.url(),
      body: request.postData() ?? '',
      bytes: request.postDataBuffer(),
      rgbaSize: headers['x-brimlow-rgba'],
      layer: headers['x-brimlow-layer'],
      contentType: headers['content-type'],
      origin: headers['origin'],
    };
    win.ipcCalls.push(call);
    const reply = (await ipc?.(commandOf(call), call.body)) ?? { body: 'null' };
    const contentType = reply.contentType ?? 'application/json';
    return route.fulfill({ status: reply.status ?? 200, headers: { ...cors, 'Content-Type': contentType }, body: reply.body });
  });

  await page.goto(`${APP}/index.html`, { waitUntil: 'load' });
  return win;
}

// Runs in the page before its scripts: every timeout, interval and animation frame is kept, by
// kind and delay, until it has run or was cleared.
function trackTimers() {
  const pending = new Map<number, string>();
  Object.defineProperty(window, '__pendingTimers', { value: () => [...pending.values()] });
  const { setTimeout: timeout, clearTimeout: clearOne, setInterval: interval, clearInterval: clearEvery } = window;
  const { requestAnimationFrame: frame, cancelAnimationFrame: cancelFrame } = window;
  window.setTimeout = ((run: () => void, ms?: number, ...rest: unknown[]) => {
    const id: number = timeout(() => {
      pending.delete(id);
      run(...(rest as []));
    }, ms);
    pending.set(id, `timeout ${ms ?? 0}`);
    return id;
  }) as typeof window.setTimeout;
  window.clearTimeout = ((id?: number) => {
    if (id !== undefined) pending.delete(id);
    clearOne(id);
  }) as typeof window.clearTimeout;
  window.setInterval = ((run: () => void, ms?: number, ...rest: unknown[]) => {
    const id: number = interval(() => run(...(rest as [])), ms);
    pending.set(id, `interval ${ms ?? 0}`);
    return id;
  }) as typeof window.setInterval;
  window.clearInterval = ((id?: number) => {
    if (id !== undefined) pending.delete(id);
    clearEvery(id);
  }) as typeof window.clearInterval;
  // Frame ids are counted apart from timer ids, so they are kept under negative keys.
  window.requestAnimationFrame = (run: FrameRequestCallback) => {
    const id = frame((time) => {
      pending.delete(-id);
      run(time);
    });
    pending.set(-id, 'animation frame');
    return id;
  };
  window.cancelAnimationFrame = (id: number) => {
    pending.delete(-id);
    cancelFrame(id);
  };
}

// What a page opened with trackTimers still has to run.
export const pendingTimers = (page: Page) => page.evaluate(() => (window as unknown as { __pendingTimers: () => string[] }).__pendingTimers());

export const dataWindow = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-window'));
export const rootHtml = (page: Page) => page.evaluate(() => document.getElementById('root')?.innerHTML);

// Fakes the clock and stops it, so time moves only when the test runs it forward: the real time a
// loaded machine takes between two steps must let no timer run out. The clock stops ten seconds
// after the install time, room for a slow install that fires no page timer. It belongs to the
// browser context, and runs again after the test: a page that loads under a stopped clock never
// shows its lazily loaded content (React waits on a timer before revealing it).
export async function stopClock(): Promise<void> {
  const start = Date.now();
  await context.clock.install({ time: start });
  await context.clock.pauseAt(start + 10_000);
  onTestFinished(() => context.clock.resume());
}
