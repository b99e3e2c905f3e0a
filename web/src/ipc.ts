// The page side of the channel to the native shell. Commands are POST requests on the shell's IPC
// scheme; native code delivers events by calling window.__BRIMLOW_IPC__.deliver with plain data.

export interface Bootstrap {
  readonly label: string;
  readonly ipcBase: string;
}

export interface IpcBridge {
  deliver(name: string, target: string | null, payloadJson: string): void;
}

declare global {
  interface Window {
    __BRIMLOW__?: Bootstrap;
    __BRIMLOW_IPC__?: IpcBridge;
  }
}

const DEFAULT_LABEL = 'main';
const DEFAULT_IPC_BASE = 'ipc://localhost/';
const STRIP_ENCODING = 'deflate-strips';

// Read on every use: the shell injects the bootstrap before any page script runs, and tests swap it.
function bootstrap(): Bootstrap {
  const injected = typeof window === 'undefined' ? undefined : window.__BRIMLOW__;
  return {
    label: injected?.label ?? DEFAULT_LABEL,
    ipcBase: injected?.ipcBase ?? DEFAULT_IPC_BASE,
  };
}

const done = (): void => undefined;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// ---- commands ----

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

// Resolves with the reply's JSON value (null for an empty reply) or an ArrayBuffer for raw bytes.
// Rejects with the command's error value, or with a text for a transport failure. No retry.
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  const headers = {
    ...options?.headers,
    'Content-Type': raw ? 'application/octet-stream' : 'application/json',
  };
  const body = raw ? (args as BodyInit) : JSON.stringify(args ?? {});
  let response: Response;
  try {
    response = await fetch(bootstrap().ipcBase + encodeURIComponent(cmd), { method: 'POST', headers, body });
  } catch (error) {
    throw messageOf(error);
  }
  if (!response.ok) throw await errorValue(cmd, response);
  try {
    return (await replyValue(response)) as T;
  } catch (error) {
    throw messageOf(error);
  }
}

async function errorValue(cmd: string, response: Response): Promise<unknown> {
  let text: string;
  try {
    text = await response.text();
  } catch (error) {
    return messageOf(error);
  }
  // An empty body would leave the page nothing to show.
  if (text === '') return `${cmd} failed (status ${response.status})`;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function replyValue(response: Response): Promise<unknown> {
  if (response.headers.get('X-Brimlow-Encoding') === STRIP_ENCODING) {
    return decodeStrips(await response.arrayBuffer());
  }
  const type = (response.headers.get('Content-Type') ?? '').toLowerCase();
  if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
  const text = await response.text();
  return text === '' ? null : JSON.parse(text);
}

// A large raw reply comes as zlib strips (WebKit moves scheme replies slowly, so the shell sends
// fewer bytes): u32 count N, N pairs (compressed, uncompressed length), then the strips in order.
// All integers little-endian.
export async function decodeStrips(body: ArrayBuffer): Promise<ArrayBuffer> {
  const view = new DataView(body);
  if (body.byteLength < 4) throw new Error('compressed reply has no strip table');
  const count = view.getUint32(0, true);
  const tableEnd = 4 + count * 8;
  if (tableEnd > body.byteLength) throw new Error('compressed reply has a truncated strip table');
  const strips: { from: number; length: number; offset: number; size: number }[] = [];
  let from = tableEnd;
  let total = 0;
  for (let i = 0; i < count; i++) {
    const length = view.getUint32(4 + i * 8, true);
    const size = view.getUint32(8 + i * 8, true);
    strips.push({ from, length, offset: total, size });
    from += length;
    total += size;
  }
  if (from !== body.byteLength) {
    throw new Error(`compressed reply holds ${body.byteLength - tableEnd} strip bytes, its table says ${from - tableEnd}`);
  }
  const out = new Uint8Array(total);
  await Promise.all(
    strips.map((strip, index) =>
      inflateInto(new Uint8Array(body, strip.from, strip.length), out.subarray(strip.offset, strip.offset + strip.size), index),
    ),
  );
  return out.buffer;
}

async function inflateInto(compressed: Uint8Array<ArrayBuffer>, target: Uint8Array, index: number): Promise<void> {
  const source = new ReadableStream<BufferSource>({
    start(controller) {
      controller.enqueue(compressed);
      controller.close();
    },
  });
  const reader = source.pipeThrough(new DecompressionStream('deflate')).getReader();
  let written = 0;
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch (error) {
      throw new Error(`compressed reply: strip ${index} does not inflate (${messageOf(error)})`);
    }
    if (chunk.done) break;
    if (written + chunk.value.byteLength > target.byteLength) {
      await reader.cancel().catch(done);
      throw new Error(`compressed reply: strip ${index} inflates to more than its ${target.byteLength} bytes`);
    }
    target.set(chunk.value, written);
    written += chunk.value.byteLength;
  }
  if (written !== target.byteLength) {
    throw new Error(`compressed reply: strip ${index} inflates to ${written} bytes, not ${target.byteLength}`);
  }
}

// ---- events ----

export interface IpcEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: IpcEvent<T>) => void;

// A label, or the window object form {kind, label} that pages pass for their own window.
export type EventTarget = string | { kind?: string; label: string };

export interface ListenOptions {
  target?: EventTarget;
}

interface Listener {
  handler: EventHandler<unknown>;
  // null hears every event the page receives; a label hears only events addressed to it.
  target: string | null;
}

const listeners = new Map<string, Set<Listener>>();

export function listen<T>(event: string, handler: EventHandler<T>, options?: ListenOptions): Promise<() => void> {
  const target = options?.target;
  const listener: Listener = {
    handler: handler as EventHandler<unknown>,
    target: target === undefined ? null : typeof target === 'string' ? target : target.label,
  };
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(listener);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(listener);
  });
}

function deliver(name: string, target: string | null, payloadJson: string): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch (error) {
    console.error(`[ipc] dropped event ${name}: ${messageOf(error)}`);
    return;
  }
  // A copy, so handlers may add or remove listeners while the event is handed out.
  for (const listener of [...set]) {
    if (listener.target !== null && listener.target !== target) continue;
    try {
      listener.handler({ event: name, payload });
    } catch (error) {
      console.error(`[ipc] a listener of ${name} failed:`, error);
    }
  }
}

if (typeof window !== 'undefined') {
  window.__BRIMLOW_IPC__ = Object.freeze({ deliver });
}

// ---- the current window and the shell operations pages may call ----

export interface CurrentWindow {
  readonly label: string;
  setFocus(): Promise<void>;
  setTitle(title: string): Promise<void>;
  close(): Promise<void>;
  // A small object kept natively for this window until the program ends, whatever becomes of
  // the page's process; null drops it.
  keepDraft(draft: object | null): Promise<void>;
  draft(): Promise<unknown>;
}


// Numbers this page's drafts: the shell keeps the newest, whatever order the calls arrive in.
let draftSequence = 0;

export function getCurrentWindow(): CurrentWindow {
  return {
    label: bootstrap().label,
    setFocus: () => invoke('shell:window.set_focus').then(done),
    setTitle: (title: string) => invoke('shell:window.set_title', { title }).then(done),
    close: () => invoke('shell:window.close').then(done),
    keepDraft: (draft: object | null) => {
      draftSequence += 1;
      return invoke('shell:window.keep_draft', { draft, seq: draftSequence }).then(done);
    },
    draft: () => invoke<unknown>('shell:window.draft'),
  };
}

export interface ChooseFolderOptions {
  defaultPath?: string;
  title?: string;
}

// Resolves with the chosen folder, or null when the user cancelled.
export function chooseFolder(options: ChooseFolderOptions = {}): Promise<string | null> {
  return invoke<string | null>('shell:dialog.open_folder', { defaultPath: options.defaultPath, title: options.title });
}
