import { deflateSync } from 'node:zlib';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseFolder, decodeStrips, getCurrentWindow, invoke, listen } from '../../src/ipc';
import { openUrl } from '../../src/opener';

const IPC_BASE = 'http://ipc.test/';

function reply(body: BodyInit | Uint8Array | null, status = 200, headers: Record<string, string> = { 'Content-Type': 'application/json' }) {
  return new Response(body as BodyInit | null, { status, headers });
}

function stubFetch(response: Response | (() => Promise<Response>)) {
  const fetchMock = vi.fn<(url: string, init: RequestInit) => Promise<Response>>(
    typeof response === 'function' ? response : async () => response,
  );
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

function concat(...parts: ArrayBufferView[] | ArrayBuffer[]): ArrayBuffer {
  const views = parts.map((p) => (p instanceof ArrayBuffer ? new Uint8Array(p) : new Uint8Array(p.buffer, p.byteOffset, p.byteLength)));
  const out = new Uint8Array(views.reduce((n, v) => n + v.length, 0));
  let at = 0;
  for (const v of views) {
    out.set(v, at);
    at += v.length;
  }
  return out.buffer;
}

// The wire form of a compressed raw reply: u32 count, (compressed, uncompressed) pairs, strips.
function stripBody(strips: Uint8Array[], sizes = strips.map((s) => s.length)): ArrayBuffer {
  const compressed = strips.map((s) => new Uint8Array(deflateSync(s, { level: 1 })));
  const header = new DataView(new ArrayBuffer(4 + strips.length * 8));
  header.setUint32(0, strips.length, true);
  compressed.forEach((c, i) => {
    header.setUint32(4 + i * 8, c.length, true);
    header.setUint32(8 + i * 8, sizes[i], true);
  });
  return concat(header, ...compressed);
}

function bytes(length: number, seed: number): Uint8Array {
  return Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff);
}

beforeEach(() => {
  window.__BRIMLOW__ = Object.freeze({ label: 'overlay-3', ipcBase: IPC_BASE });
});

afterEach(() => {
  delete window.__BRIMLOW__;
});

describe('invoke requests', () => {
  it('posts a JSON object, {} by default, to the encoded command under the ipc base', async () => {
    const fetchMock = stubFetch(() => Promise.resolve(reply('null')));
    await invoke('shell:window.set_title', { title: 'Brimlow – Editor' });
    await invoke('get_settings');
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('http://ipc.test/shell%3Awindow.set_title');
    expect(init.method).toBe('POST');
    expect(init.headers).toMatchObject({ 'Content-Type': 'application/json' });
    expect(init.body).toBe('{"title":"Brimlow – Editor"}');
    expect(fetchMock.mock.calls[1][1].body).toBe('{}');
  });

  it('sends bytes unchanged as octet-stream, with the headers given', async () => {
    const fetchMock = stubFetch(() => Promise.resolve(reply('null')));
    const png = bytes(64, 1);
    await invoke('upload_png', png, { headers: { 'x-brimlow-anchor': '{"x":1}' } });
    const init = fetchMock.mock.calls[0][1];
    expect(init.body).toBe(png);
    expect(init.headers).toEqual({ 'x-brimlow-anchor': '{"x":1}', 'Content-Type': 'application/octet-stream' });
  });

  it('uses the shell address when no bootstrap was injected', async () => {
    delete window.__BRIMLOW__;
    const fetchMock = stubFetch(reply('null'));
    await invoke('quit');
    expect(fetchMock.mock.calls[0][0]).toBe('ipc://localhost/quit');
    expect(getCurrentWindow().label).toBe('main');
  });
});

describe('invoke replies', () => {
  const raw = bytes(300, 7);
  it.each([
    ['a JSON value', () => reply('{"a":[1,"b"]}'), { a: [1, 'b'] }],
    ['JSON null', () => reply('null'), null],
    ['an empty body', () => reply(''), null],
    ['a JSON string', () => reply('"/home/u/shot.png"'), '/home/u/shot.png'],
  ])('resolves %s', async (_, make, expected) => {
    stubFetch(make());
    await expect(invoke('cmd')).resolves.toEqual(expected);
  });

  it('resolves raw bytes as an ArrayBuffer', async () => {
    stubFetch(reply(raw, 200, { 'Content-Type': 'application/octet-stream' }));
    const result = await invoke<ArrayBuffer>('pending_image');
    expect(result).toBeInstanceOf(ArrayBuffer);
    expect(new Uint8Array(result)).toEqual(raw);
  });

  it('inflates a compressed raw reply into the exact bytes', async () => {
    const body = stripBody([raw.subarray(0, 100), raw.subarray(100, 250), raw.subarray(250)]);
    stubFetch(reply(body, 200, { 'Content-Type': 'application/octet-stream', 'X-Brimlow-Encoding': 'deflate-strips' }));
    expect(new Uint8Array(await invoke<ArrayBuffer>('overlay_pixels', { monitorId: 1 }))).toEqual(raw);
  });
});

describe('invoke failures', () => {
  it.each([
    ['a JSON text (argument error)', 400, '"missing field monitorId"', 'missing field monitorId'],
    ['a share-error object', 500, '{"code":"network","message":"offline"}', { code: 'network', message: 'offline' }],
    ['the raw text when it is not JSON', 404, 'unknown command nope', 'unknown command nope'],
    ['a refusal', 403, '"not allowed"', 'not allowed'],
    ['a text naming the status for an empty body', 500, '', 'cmd failed (status 500)'],
  ])('rejects with %s', async (_, status, body, expected) => {
    stubFetch(reply(body, status));
    await expect(invoke('cmd')).rejects.toEqual(expected);
  });

  it('rejects with the message of a transport failure', async () => {
    stubFetch(() => Promise.reject(new TypeError('Load failed')));
    await expect(invoke('cmd')).rejects.toBe('Load failed');
  });

  it('rejects a damaged compressed reply with its message', async () => {
    const body = stripBody([bytes(10, 1)], [11]);
    stubFetch(reply(body, 200, { 'Content-Type': 'application/octet-stream', 'X-Brimlow-Encoding': 'deflate-strips' }));
    await expect(invoke('overlay_pixels')).rejects.toBe('compressed reply: strip 0 inflates to 10 bytes, not 11');
  });
});

describe('decodeStrips', () => {
  it('puts each strip at its offset, empty strips included', async () => {
    const parts = [bytes(5000, 1), new Uint8Array(0), bytes(1, 2), bytes(70000, 3)];
    const out = new Uint8Array(await decodeStrips(stripBody(parts)));
    const expected = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      expected.set(p, at);
      at += p.length;
    }
    // Compared as bytes: a deep equality walks every index of 75 kB as an object key.
    expect(Buffer.compare(out, expected)).toBe(0);
  });

  it('decodes a reply of no strips as no bytes', async () => {
    const body = new Uint8Array(4).buffer;
    expect((await decodeStrips(body)).byteLength).toBe(0);
  });

  it.each([
    ['a strip shorter than its table entry', async () => stripBody([bytes(10, 1), bytes(20, 2)], [10, 21]), 'strip 1 inflates to 20 bytes, not 21'],
    ['a strip longer than its table entry', async () => stripBody([bytes(10, 1), bytes(20, 2)], [10, 19]), 'strip 1 inflates to more than its 19 bytes'],
    ['no strip table', async () => new ArrayBuffer(2), 'no strip table'],
    ['a table longer than the body', async () => new Uint32Array([3, 1, 1]).buffer, 'truncated strip table'],
    [
      'strip lengths that do not add up to the body',
      async () => concat(stripBody([bytes(10, 1)]), new Uint8Array(3).buffer),
      'holds',
    ],
    [
      'a strip that is not zlib data',
      async () => concat(new Uint32Array([1, 4, 8]), new Uint8Array([1, 2, 3, 4])),
      'strip 0 does not inflate',
    ],
  ])('rejects %s', async (_, make, message) => {
    await expect(decodeStrips(await make())).rejects.toThrow(message);
  });
});

describe('events', () => {
  const deliver = (name: string, target: string | null, payload: unknown) =>
    window.__BRIMLOW_IPC__!.deliver(name, target, JSON.stringify(payload));

  it('hands a listener without a target every event; a targeted one only those for its label', async () => {
    const all: unknown[] = [];
    const own: unknown[] = [];
    const offAll = await listen<number>('capture:start', (e) => all.push(e.payload));
    const offOwn = await listen<number>('capture:start', (e) => own.push(e.payload), {
      target: { kind: 'WebviewWindow', label: 'overlay-3' },
    });
    deliver('capture:start', null, 1);
    deliver('capture:start', 'overlay-3', 2);
    deliver('capture:start', 'overlay-4', 3);
    deliver('capture:reset', null, 4);
    expect(all).toEqual([1, 2, 3]);
    expect(own).toEqual([2]);
    offAll();
    offOwn();
  });

  it('stops after unlisten (twice is harmless) and keeps going past a failing handler', async () => {
    const seen: string[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const offBad = await listen('share:notice', () => {
      throw new Error('boom');
    });
    const off = await listen<{ kind: string }>('share:notice', (e) => seen.push(`${e.event}:${e.payload.kind}`), {
      target: 'overlay-3',
    });
    deliver('share:notice', 'overlay-3', { kind: 'shared' });
    off();
    off();
    deliver('share:notice', 'overlay-3', { kind: 'failed' });
    expect(seen).toEqual(['share:notice:shared']);
    expect(error).toHaveBeenCalledTimes(2);
    offBad();
  });
});

describe('current window and shell operations', () => {
  it('takes the label from the bootstrap and calls the shell operations', async () => {
    const fetchMock = stubFetch(() => Promise.resolve(reply('null')));
    const win = getCurrentWindow();
    expect(win.label).toBe('overlay-3');
    await expect(win.setFocus()).resolves.toBeUndefined();
    await win.setTitle('Editor');
    await win.close();
    await openUrl('https://brimlow.app/download');
    const calls = fetchMock.mock.calls.map(([url, init]) => [url, init.body]);
    expect(calls).toEqual([
      [`${IPC_BASE}shell%3Awindow.set_focus`, '{}'],
      [`${IPC_BASE}shell%3Awindow.set_title`, '{"title":"Editor"}'],
      [`${IPC_BASE}shell%3Awindow.close`, '{}'],
      [`${IPC_BASE}shell%3Aopener.open_url`, '{"url":"https://brimlow.app/download"}'],
    ]);
  });

  it('resolves the chosen folder, or null when cancelled', async () => {
    const fetchMock = stubFetch(reply('"/home/u/Pictures"'));
    await expect(chooseFolder({ defaultPath: '/home/u', title: 'Save folder' })).resolves.toBe('/home/u/Pictures');
    expect(fetchMock.mock.calls[0][0]).toBe(`${IPC_BASE}shell%3Adialog.open_folder`);
    expect(fetchMock.mock.calls[0][1].body).toBe('{"defaultPath":"/home/u","title":"Save folder"}');
    stubFetch(reply('null'));
    await expect(chooseFolder()).resolves.toBeNull();
  });
});
