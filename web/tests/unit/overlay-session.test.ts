import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OverlayController } from '../../src/overlay/controller';
import type { OverlayApi } from '../../src/overlay/session';
import type { OverlayInfo, Settings } from '../../src/types';

// A 200 x 100 CSS px window over a 300 x 150 image: 1.5 image pixels per CSS pixel.
const MONITOR = 7;
const VIEW = { width: 200, height: 100 };

function info(session: number, more: Partial<OverlayInfo> = {}): OverlayInfo {
  return {
    id: MONITOR,
    name: 'DP-1',
    x: 0,
    y: 0,
    width: 200,
    height: 100,
    scale: 1.5,
    primary: true,
    imageWidth: 300,
    imageHeight: 150,
    session,
    preselectFull: false,
    mode: 'screenshot',
    ...more,
  };
}

const pixels = () => new ArrayBuffer(300 * 150 * 4);
const settings = (afterCapture: Settings['afterCapture']) => ({ afterCapture, mic: false }) as Settings;

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// Lets every settled promise run its continuations.
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function setup(afterCapture: Settings['afterCapture'] | 'unreadable' = 'clipboard') {
  const pixelReplies: Deferred<ArrayBuffer>[] = [];
  const api = {
    overlayPixels: vi.fn(() => {
      const reply = deferred<ArrayBuffer>();
      pixelReplies.push(reply);
      return reply.promise;
    }),
    getSettings: vi.fn(() => (afterCapture === 'unreadable' ? Promise.reject('bad file') : Promise.resolve(settings(afterCapture)))),
    overlayReady: vi.fn(() => Promise.resolve(null)),
    finishRegion: vi.fn(() => Promise.resolve(null)),
    beginAnnotation: vi.fn(() => Promise.resolve(null)),
    cancelCapture: vi.fn(() => Promise.resolve(null)),
    startRecording: vi.fn(() => Promise.resolve(null)),
    updateSettings: vi.fn(() => Promise.resolve({} as Settings)),
    debugLog: vi.fn(() => Promise.resolve(null)),
  } satisfies OverlayApi;
  const host = {
    viewport: () => VIEW,
    makeSource: vi.fn(() => document.createElement('canvas')),
    clearCanvas: vi.fn(),
    replay: vi.fn(),
  };
  const overlay = new OverlayController(MONITOR, api, host);
  const drag = (from: [number, number], to: [number, number]) => {
    overlay.mouseDown({ x: from[0], y: from[1] }, 'main', false);
    overlay.mouseMove({ x: to[0], y: to[1] }, false);
    overlay.mouseUp({ x: to[0], y: to[1] }, 'main');
  };
  return { api, host, overlay, pixelReplies, drag };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('transitions', () => {
  type Setup = ReturnType<typeof setup>;
  const started = async (t: Setup, more: Partial<OverlayInfo> = {}) => {
    t.overlay.startSession(info(1, more));
    await flush();
  };
  const kept = async (t: Setup) => {
    await started(t);
    t.drag([10, 10], [50, 50]);
  };
  // Each row: the settings' action, how the overlay got where it is, the event, and the state after.
  it.each([
    ['idle → select, not ready yet', 'clipboard', async () => {}, (t: Setup) => t.overlay.startSession(info(1)), { phase: 'select', ready: false, handedOff: false }],
    ['select → select, ready once the settings are in', 'clipboard', async (t: Setup) => t.overlay.startSession(info(1)), () => flush(), { phase: 'select', ready: true }],
    ['select → annotate at once for a preselected monitor in place', 'editor', async () => {}, (t: Setup) => started(t, { preselectFull: true }), { phase: 'annotate', move: null, locked: false }],
    ['select → select, handed off, on a released drag to finish', 'clipboard', started, (t: Setup) => t.drag([10, 10], [50, 50]), { phase: 'select', handedOff: true, dragging: false }],
    ['select → select, still open, on a drag under 3 px', 'clipboard', started, (t: Setup) => t.drag([10, 10], [11, 11]), { phase: 'select', handedOff: false, drag: null }],
    ['select → select, handed off, on Escape', 'clipboard', started, (t: Setup) => t.overlay.escape(), { phase: 'select', handedOff: true }],
    ['select → annotate on a released drag to keep', 'editor', started, (t: Setup) => t.drag([10, 10], [50, 50]), { phase: 'annotate', selection: { x: 10, y: 10, w: 40, h: 40 } }],
    ['select → select, frozen, on capture:lock', 'clipboard', started, (t: Setup) => t.overlay.lock(), { phase: 'select', frozen: true, drag: null }],
    ['annotate → annotate, moving, on a press inside the selection', 'editor', kept, (t: Setup) => t.overlay.mouseDown({ x: 30, y: 30 }, 'main', false), { phase: 'annotate', move: { kind: 'move' } }],
    ['annotate → annotate, locked, when the in-place layer holds it', 'editor', kept, (t: Setup) => t.overlay.onLockChange(true), { phase: 'annotate', locked: true, cursor: 'default' }],
    ['annotate → select on a newer session', 'editor', kept, (t: Setup) => t.overlay.startSession(info(2)), { phase: 'select', ready: false, source: null }],
    ['annotate → idle on capture:reset', 'editor', kept, (t: Setup) => t.overlay.reset(), { phase: 'idle' }],
    ['select → idle on capture:reset', 'clipboard', started, (t: Setup) => t.overlay.reset(), { phase: 'idle' }],
  ] as const)('%s', async (_name, action, before, event, after) => {
    const t = setup(action);
    await before(t);
    await event(t);
    expect(t.overlay.getState()).toMatchObject(after);
  });

  it('keeps the monitor image it was asked for while in place and gives it back on leaving the session', async () => {
    const t = setup('editor');
    await kept(t);
    const loaded = t.overlay.needPixels();
    t.pixelReplies[0].resolve(pixels());
    await loaded;
    const source = t.overlay.getView().source!;
    t.overlay.onLockChange(true);
    expect(t.overlay.getView().source).toBe(source);
    expect(source.width).not.toBe(0);
    t.overlay.startSession(info(2));
    expect(source.width).toBe(0);
  });

  it('takes no focus while idle or frozen', async () => {
    const t = setup('clipboard');
    expect(t.overlay.mayTakeFocus()).toBe(false);
    await started(t);
    expect(t.overlay.mayTakeFocus()).toBe(true);
    t.overlay.lock();
    expect(t.overlay.mayTakeFocus()).toBe(false);
  });
});

describe('taking a session', () => {
  it('ignores an OverlayInfo for another monitor, or for the session it already took', async () => {
    const { api, overlay } = setup('editor');
    overlay.startSession(info(1, { id: MONITOR + 1 }));
    overlay.startSession(null);
    expect(overlay.getView().phase).toBe('idle');
    expect(api.getSettings).not.toHaveBeenCalled();

    // The same session by "capture:start" and by overlay_info is taken once.
    overlay.startSession(info(1));
    await flush();
    overlay.startSession(info(1));
    expect(api.getSettings).toHaveBeenCalledTimes(1);

    // Even after the session was reset, a late copy of it changes nothing.
    overlay.reset();
    overlay.startSession(info(1));
    expect(overlay.getView().phase).toBe('idle');
    expect(api.getSettings).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['editor', 'screenshot'],
    ['save', 'screenshot'],
    ['editor', 'record'],
  ] as const)('with "%s" in %s mode, takes input and calls overlay_ready once the settings are in, fetching no pixels', async (afterCapture, mode) => {
    const { api, overlay, drag } = setup(afterCapture);
    overlay.startSession(info(1, { mode }));
    expect(overlay.getView().ready).toBe(false);
    await flush();
    expect(api.overlayReady).toHaveBeenCalledWith(MONITOR);
    expect(overlay.getView()).toMatchObject({ ready: true, source: null, error: null });
    drag([10, 10], [50, 50]);
    await flush();
    expect(api.overlayPixels).not.toHaveBeenCalled();
  });

  it('fetches the pixels once per session when asked, and never for a session that ended', async () => {
    const { api, overlay, pixelReplies, host, drag } = setup('editor');
    overlay.startSession(info(1));
    await flush();
    drag([10, 10], [50, 50]);
    const first = overlay.needPixels();
    const second = overlay.needPixels();
    expect(api.overlayPixels).toHaveBeenCalledTimes(1);
    expect(api.overlayPixels).toHaveBeenCalledWith(MONITOR);
    pixelReplies[0].resolve(pixels());
    await Promise.all([first, second]);
    expect(host.makeSource).toHaveBeenCalledWith(expect.any(ArrayBuffer), 300, 150);
    expect(overlay.getView().source).not.toBeNull();
    await overlay.needPixels();
    expect(api.overlayPixels).toHaveBeenCalledTimes(1);

    // Asked in session 2, answered after it was reset: nothing is kept and nothing cancelled.
    overlay.startSession(info(2));
    await flush();
    drag([10, 10], [50, 50]);
    const late = overlay.needPixels();
    overlay.reset();
    pixelReplies[1].resolve(pixels());
    await expect(late).rejects.toBe('the capture session ended');
    await expect(overlay.needPixels()).rejects.toBe('no capture session');
    expect(host.makeSource).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(api.cancelCapture).not.toHaveBeenCalled();
  });

  it('restarts the selection for a new session, even while working in place', async () => {
    const { overlay, drag } = setup('editor');
    overlay.startSession(info(1));
    await flush();
    drag([10, 10], [50, 50]);
    expect(overlay.getView().phase).toBe('annotate');

    overlay.startSession(info(2, { mode: 'record' }));
    expect(overlay.getView()).toMatchObject({ phase: 'select', mode: 'record', crop: null, ready: false });
    expect(overlay.scene()?.selection).toBeNull();
  });
});

describe('handing the selection over', () => {
  it('sends a released drag to finish_region once, in image pixels', async () => {
    const { api, overlay, drag } = setup('clipboard');
    overlay.startSession(info(1));
    await flush();
    drag([110, 70], [11, 3]); // up and to the left
    overlay.mouseUp({ x: 11, y: 3 }, 'main');
    drag([20, 20], [60, 60]);
    expect(api.finishRegion).toHaveBeenCalledTimes(1);
    expect(JSON.stringify(api.finishRegion.mock.calls[0])).toBe(
      JSON.stringify([{ monitorId: MONITOR, x: 17, y: 5, width: 149, height: 101 }]),
    );
    expect(api.beginAnnotation).not.toHaveBeenCalled();
  });

  it('selects nothing with a click or a drag under 3 px, and takes 3 x 3', async () => {
    const { api, overlay, drag } = setup('clipboard');
    overlay.startSession(info(1));
    await flush();
    drag([10, 10], [10, 10]);
    drag([10, 10], [12, 60]);
    expect(api.finishRegion).not.toHaveBeenCalled();
    expect(overlay.scene()?.dragRect).toBeNull();
    drag([10, 10], [13, 13]);
    expect(api.finishRegion).toHaveBeenCalledTimes(1);
  });

  it('clamps a drag that leaves the window to its edges', async () => {
    const { api, overlay, drag } = setup('save');
    overlay.startSession(info(1));
    await flush();
    drag([150, 50], [900, -40]);
    expect(api.finishRegion).toHaveBeenCalledWith({ monitorId: MONITOR, x: 225, y: 0, width: 75, height: 75 });
  });

  it.each([
    ['the editor action', 'editor', 'screenshot'],
    ['unreadable settings', 'unreadable', 'screenshot'],
    ['record mode', 'clipboard', 'record'],
  ] as const)('keeps the selection in place for %s', async (_, afterCapture, mode) => {
    const { api, overlay, drag } = setup(afterCapture);
    overlay.startSession(info(1, { mode }));
    await flush();
    drag([10, 20], [50, 60]);
    expect(api.beginAnnotation).toHaveBeenCalledWith(MONITOR);
    expect(api.finishRegion).not.toHaveBeenCalled();
    expect(overlay.getView()).toMatchObject({ phase: 'annotate', crop: { x: 15, y: 30, width: 60, height: 60 } });
    expect(overlay.scene()?.selection?.rect).toEqual({ x: 10, y: 20, w: 40, h: 40 });
    expect(overlay.cssPerImagePixel()).toBeCloseTo(1 / 1.5);
  });

  it('moves a kept selection within the window and hands the new crop to the in-place layer', async () => {
    const { api, overlay, drag } = setup('editor');
    overlay.startSession(info(1));
    await flush();
    drag([10, 20], [50, 60]);
    expect(overlay.mouseDown({ x: 30, y: 40 }, 'main', false)).toBe(true);
    expect(overlay.getView().hidden).toBe(true);
    overlay.mouseMove({ x: 900, y: 40 }, false);
    overlay.mouseUp({ x: 900, y: 40 }, 'main');
    expect(overlay.getView()).toMatchObject({ hidden: false, crop: { x: 240, y: 30, width: 60, height: 60 } });
    // The in-place layer's own clicks are not the selection's.
    expect(overlay.mouseDown({ x: 170, y: 40 }, 'main', true)).toBe(false);
    expect(api.beginAnnotation).toHaveBeenCalledTimes(1);
  });

  // The moves before a release can be coalesced away: the release's own position ends the drag.
  it('ends a drag where the button was let go, also when the last move before it never came', async () => {
    const { api, overlay } = setup('clipboard');
    overlay.startSession(info(1));
    await flush();
    overlay.mouseDown({ x: 20, y: 10 }, 'main', false);
    overlay.mouseMove({ x: 40, y: 30 }, false);
    overlay.mouseUp({ x: 60, y: 50 }, 'main');
    expect(api.finishRegion).toHaveBeenCalledWith({ monitorId: MONITOR, x: 30, y: 15, width: 60, height: 60 });
    expect(overlay.scene()?.dragRect).toEqual({ x: 20, y: 10, w: 40, h: 40 });

    const kept = setup('editor');
    kept.overlay.startSession(info(1));
    await flush();
    kept.drag([10, 20], [50, 60]);
    kept.overlay.mouseDown({ x: 30, y: 40 }, 'main', false);
    kept.overlay.mouseMove({ x: 60, y: 40 }, false);
    kept.overlay.mouseUp({ x: 130, y: 30 }, 'main');
    expect(kept.overlay.scene()?.selection?.rect).toEqual({ x: 110, y: 10, w: 40, h: 40 });
    expect(kept.overlay.getView().crop).toEqual({ x: 165, y: 15, width: 60, height: 60 });
  });

  it.each([
    ['editor', 'beginAnnotation', 'annotate'],
    ['clipboard', 'finishRegion', 'select'],
  ] as const)('with the whole monitor preselected and "%s", calls %s after overlay_ready', async (afterCapture, call, phase) => {
    const { api, overlay } = setup(afterCapture);
    overlay.startSession(info(1, { preselectFull: true }));
    await flush();
    expect(overlay.getView().phase).toBe(phase);
    expect(api.overlayReady.mock.invocationCallOrder[0]).toBeLessThan(api[call].mock.invocationCallOrder[0]);
    if (call === 'finishRegion') expect(api.finishRegion).toHaveBeenCalledWith({ monitorId: MONITOR, x: 0, y: 0, width: 300, height: 150 });
    else expect(overlay.getView().crop).toEqual({ x: 0, y: 0, width: 300, height: 150 });
  });

  it('lets the user try again after finish_region fails', async () => {
    const { api, overlay, drag } = setup('save');
    api.finishRegion.mockRejectedValueOnce('cannot write the file');
    overlay.startSession(info(1));
    await flush();
    drag([10, 10], [50, 50]);
    await flush();
    expect(overlay.getView().error).toBe('cannot write the file');
    drag([10, 10], [60, 60]);
    expect(api.finishRegion).toHaveBeenCalledTimes(2);
  });
});

describe('events', () => {
  it('clears everything on capture:reset, emptying the canvas at once', async () => {
    const { overlay, pixelReplies, host, drag } = setup('editor');
    overlay.startSession(info(1));
    overlay.cursorMoved({ x: 5, y: 5 });
    await flush();
    drag([10, 10], [50, 50]);
    const loaded = overlay.needPixels();
    pixelReplies[0].resolve(pixels());
    await loaded;
    const source = overlay.getView().source!;

    overlay.reset();
    expect(host.clearCanvas).toHaveBeenCalled();
    expect(overlay.getView()).toMatchObject({ phase: 'idle', mode: 'screenshot', ready: false, crop: null, source: null, error: null, cursor: null });
    expect(overlay.scene()).toBeNull();
    expect(source.width).toBe(0);
    // No input until the next session.
    expect(overlay.mouseDown({ x: 10, y: 10 }, 'main', false)).toBe(false);
    expect(overlay.escape()).toBe(false);
  });

  it('blocks a new selection after capture:lock, while Escape still cancels', async () => {
    const { api, overlay, drag } = setup('clipboard');
    overlay.startSession(info(1));
    await flush();
    overlay.cursorMoved({ x: 40, y: 40 });
    overlay.mouseDown({ x: 10, y: 10 }, 'main', false);
    overlay.lock();
    expect(overlay.scene()).toMatchObject({ crosshair: null, dragRect: null });
    expect(overlay.getView()).toMatchObject({ lockedByOther: true, dragging: false });

    drag([10, 10], [80, 80]);
    overlay.cursorMoved({ x: 50, y: 50 });
    expect(overlay.scene()).toMatchObject({ crosshair: null, dragRect: null });
    expect(api.finishRegion).not.toHaveBeenCalled();
    expect(overlay.mayTakeFocus()).toBe(false);

    expect(overlay.escape()).toBe(true);
    overlay.escape();
    expect(api.cancelCapture).toHaveBeenCalledTimes(1);
  });

  it('cancels once on a right click, and not after a hand-off', async () => {
    const { api, overlay, drag } = setup('clipboard');
    overlay.startSession(info(1));
    await flush();
    drag([10, 10], [50, 50]);
    expect(overlay.mouseDown({ x: 10, y: 10 }, 'secondary', false)).toBe(false);
    expect(api.cancelCapture).not.toHaveBeenCalled();

    overlay.startSession(info(2));
    await flush();
    expect(overlay.mouseDown({ x: 10, y: 10 }, 'secondary', false)).toBe(true);
    overlay.mouseDown({ x: 10, y: 10 }, 'secondary', false);
    expect(api.cancelCapture).toHaveBeenCalledTimes(1);
  });

  it('follows cursor:move with the crosshair, except during a drag', async () => {
    const { overlay } = setup('clipboard');
    overlay.startSession(info(1));
    await flush();
    overlay.cursorMoved({ x: 40, y: 30 });
    expect(overlay.scene()?.crosshair).toEqual({ x: 40, y: 30 });
    overlay.mouseDown({ x: 40, y: 30 }, 'main', false);
    overlay.cursorMoved({ x: 90, y: 90 });
    overlay.mouseMove({ x: 250, y: 60 }, false);
    // The crosshair's point is the pointer, unclamped; the drag ends at the window edge.
    expect(overlay.scene()).toMatchObject({ crosshair: { x: 250, y: 60 }, dragRect: { x: 40, y: 30, w: 160, h: 30 } });
  });
});

describe('a failed pixel fetch', () => {
  // A session kept in place whose pixels were asked for.
  const asked = async (session: number) => {
    const t = setup('editor');
    t.overlay.startSession(info(session));
    await flush();
    t.drag([10, 10], [50, 50]);
    const loaded = t.overlay.needPixels();
    loaded.catch(() => undefined);
    return { ...t, loaded };
  };

  it('shows the failure and cancels its own session 1.5 s later, even once a newer one runs', async () => {
    const { api, overlay, pixelReplies, loaded } = await asked(1);
    pixelReplies[0].reject('capture session expired');
    await expect(loaded).rejects.toBe('capture session expired');
    expect(overlay.getView().error).toBe('capture session expired');

    await vi.advanceTimersByTimeAsync(1000);
    overlay.startSession(info(2));
    expect(overlay.getView().error).toBeNull();
    expect(api.cancelCapture).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(500);
    expect(api.cancelCapture).toHaveBeenCalledTimes(1);
    expect(api.cancelCapture).toHaveBeenCalledWith(1);
  });

  it('takes a pixel buffer of the wrong size as a failure', async () => {
    const { api, overlay, pixelReplies, host, loaded } = await asked(3);
    pixelReplies[0].resolve(new ArrayBuffer(300 * 149 * 4));
    await expect(loaded).rejects.toMatch(/178800 bytes.*300 x 150/);
    expect(overlay.getView().error).toMatch(/178800 bytes.*300 x 150/);
    expect(host.makeSource).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1500);
    expect(api.cancelCapture).toHaveBeenCalledWith(3);
  });

  it('ignores the failure of a session the page no longer holds', async () => {
    const { api, overlay, pixelReplies } = await asked(1);
    overlay.startSession(info(2));
    await flush();
    pixelReplies[0].reject('capture session expired');
    await flush();
    await vi.advanceTimersByTimeAsync(2000);
    expect(overlay.getView().error).toBeNull();
    expect(api.cancelCapture).not.toHaveBeenCalled();
  });
});

describe('input the page cannot take yet', () => {
  type Input = Parameters<OverlayController['hold']>[0];
  // The last argument tells the moment the event was made, for the reader.
  const key = (k: string, _at: number): Input => ({ kind: 'key', key: k, code: '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false });
  const mouse = (type: 'mousedown' | 'mousemove' | 'mouseup', x: number, y: number, _at: number): Input => ({
    kind: 'mouse',
    type,
    x,
    y,
    button: 0,
    buttons: type === 'mouseup' ? 0 : 1,
    detail: type === 'mousemove' ? 0 : 1,
  });
  const name = (input: Input) => (input.kind === 'key' ? input.key : `${input.type.slice(5)} ${input.x},${input.y}`);

  // A page that passes every event through the controller first, as the overlay does; what
  // reaches the page is written down and drives the controller's own handlers.
  function page(afterCapture: Settings['afterCapture']) {
    const t = setup(afterCapture);
    const settingsReply = deferred<Settings>();
    t.api.getSettings.mockImplementation(() => settingsReply.promise);
    const reached: string[] = [];
    const take = (input: Input) => {
      reached.push(name(input));
      if (input.kind === 'key') return;
      const point = { x: input.x, y: input.y };
      if (input.type === 'mousedown') t.overlay.mouseDown(point, 'main', false);
      else if (input.type === 'mousemove') t.overlay.mouseMove(point, false);
      else t.overlay.mouseUp(point, 'main');
    };
    const send = (...inputs: Input[]) => {
      for (const input of inputs) if (!t.overlay.hold(input)) take(input);
    };
    t.host.replay.mockImplementation(take);
    const settingsIn = async () => {
      settingsReply.resolve(settings(afterCapture));
      await flush();
      await vi.advanceTimersByTimeAsync(0);
    };
    const editorReady = async () => {
      t.overlay.onEditorReady();
      await vi.advanceTimersByTimeAsync(0);
    };
    return { ...t, reached, send, settingsIn, editorReady };
  }

  it('hands a selection, a tool key, a drag and Enter made before the settings and the editor over in order', async () => {
    const t = page('editor');
    t.overlay.startSession(info(1));
    t.send(mouse('mousedown', 10, 10, 1), mouse('mousemove', 30, 30, 2), mouse('mousemove', 50, 50, 3), mouse('mouseup', 50, 50, 4));
    t.send(key('r', 5), mouse('mousedown', 20, 20, 6), mouse('mousemove', 40, 40, 7), mouse('mouseup', 40, 40, 8), key('Enter', 9));
    expect(t.reached).toEqual([]);

    // The settings come: the selection is made and kept, the rest waits for the editor.
    await t.settingsIn();
    expect(t.reached).toEqual(['down 10,10', 'move 50,50', 'up 50,50']);
    expect(t.overlay.getState()).toMatchObject({ phase: 'annotate', selection: { x: 10, y: 10, w: 40, h: 40 }, move: null });

    await t.editorReady();
    expect(t.reached.slice(3)).toEqual(['r', 'down 20,20', 'move 40,40', 'up 40,40', 'Enter']);
    // Once handed over, input goes straight to the page.
    t.send(key('v', 10));
    expect(t.reached.at(-1)).toBe('v');
  });

  it('ends a held drag where its release was made, when the move before it was coalesced away', async () => {
    const t = page('clipboard');
    t.overlay.startSession(info(1));
    t.send(mouse('mousedown', 10, 10, 1), mouse('mousemove', 30, 30, 2), mouse('mouseup', 50, 50, 3));
    await t.settingsIn();
    expect(t.reached).toEqual(['down 10,10', 'move 30,30', 'up 50,50']);
    expect(t.api.finishRegion).toHaveBeenCalledWith({ monitorId: MONITOR, x: 15, y: 15, width: 60, height: 60 });
  });

  it('lets the drag of a selection by a key made during it, and hands the key to the editor', async () => {
    const t = page('editor');
    t.overlay.startSession(info(1));
    await t.settingsIn();
    t.send(mouse('mousedown', 10, 10, 1), mouse('mousemove', 30, 30, 2), key('r', 5), mouse('mousemove', 50, 50, 3), mouse('mouseup', 50, 50, 4));
    expect(t.reached).toEqual(['down 10,10', 'move 30,30', 'move 50,50', 'up 50,50']);
    t.send(mouse('mousedown', 20, 20, 6), mouse('mouseup', 40, 40, 8), key('Enter', 9));
    await t.editorReady();
    expect(t.reached.slice(4)).toEqual(['r', 'down 20,20', 'up 40,40', 'Enter']);
  });

  it('lets Escape through during a drag or ends the session with it, and keys through after a click that selects nothing', async () => {
    const t = page('editor');
    t.overlay.startSession(info(1));
    await t.settingsIn();
    t.send(mouse('mousedown', 10, 10, 1), key('x', 2), key('Escape', 3));
    expect(t.reached).toEqual(['down 10,10', 'Escape']);
    t.send(mouse('mouseup', 11, 11, 4));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.reached).toEqual(['down 10,10', 'Escape', 'up 11,11', 'x']);

    // Before the in-place editor is up, Escape ends the session itself: it must not wait for an
    // editor that may never come.
    t.overlay.startSession(info(2));
    await flush();
    t.send(mouse('mousedown', 10, 10, 5), mouse('mousemove', 50, 50, 6), mouse('mouseup', 50, 50, 6), key('Escape', 7));
    expect(t.overlay.getState()).toMatchObject({ phase: 'annotate', editorReady: false });
    expect(t.api.cancelCapture).toHaveBeenLastCalledWith(2);
  });

  it('holds an Escape made behind input for the editor in line, and a second one ends the session', async () => {
    const t = page('editor');
    t.overlay.startSession(info(1));
    await t.settingsIn();
    t.send(mouse('mousedown', 10, 10, 1), mouse('mousemove', 50, 50, 2), mouse('mouseup', 50, 50, 3));
    // A text begun and typed before the editor is up, then Escape to end the text.
    t.send(key('t', 4), mouse('mousedown', 20, 20, 5), mouse('mouseup', 20, 20, 6), key('h', 7), key('i', 8), key('Escape', 9));
    expect(t.api.cancelCapture).not.toHaveBeenCalled();
    await t.editorReady();
    expect(t.reached.slice(3)).toEqual(['t', 'down 20,20', 'up 20,20', 'h', 'i', 'Escape']);
    expect(t.api.cancelCapture).not.toHaveBeenCalled();

    // With the editor never coming, a second Escape still ends the session.
    t.overlay.startSession(info(2));
    await flush();
    t.send(mouse('mousedown', 10, 10, 10), mouse('mousemove', 50, 50, 11), mouse('mouseup', 50, 50, 12));
    t.send(key('t', 13), key('Escape', 14));
    expect(t.api.cancelCapture).not.toHaveBeenCalled();
    t.send(key('Escape', 15));
    expect(t.api.cancelCapture).toHaveBeenLastCalledWith(2);
  });

  it('holds what comes while the page starts for the session it finds, and drops it when there is none', async () => {
    // Made before the page knew its session (native code hands it over once the page has run).
    let t = page('editor');
    t.send(mouse('mousemove', 5, 5, 1), mouse('mousedown', 10, 10, 2), mouse('mousemove', 50, 50, 3), mouse('mouseup', 50, 50, 3), key('r', 4));
    expect(t.reached).toEqual([]);
    t.overlay.pageStarted(info(1));
    await t.settingsIn();
    expect(t.reached).toEqual(['move 5,5', 'down 10,10', 'move 50,50', 'up 50,50']);
    await t.editorReady();
    expect(t.reached.at(-1)).toBe('r');
    // The session came first by capture:start: the page's own look finds the same one.
    t = page('editor');
    t.send(mouse('mousedown', 10, 10, 1));
    t.overlay.startSession(info(1));
    t.overlay.pageStarted(info(1));
    t.send(mouse('mouseup', 50, 50, 2));
    await t.settingsIn();
    expect(t.reached).toEqual(['down 10,10', 'up 50,50']);
    // No session: nothing is held from then on.
    t = page('editor');
    t.send(mouse('mousedown', 10, 10, 1));
    t.overlay.pageStarted(null);
    t.send(mouse('mousedown', 20, 20, 2));
    expect(t.reached).toEqual(['down 20,20']);
    expect(t.host.replay).not.toHaveBeenCalled();
  });

  it('drops what it holds when the session is reset or replaced', async () => {
    const t = page('editor');
    t.overlay.startSession(info(1));
    t.send(mouse('mousedown', 10, 10, 1), key('r', 2));
    t.overlay.reset();
    t.overlay.startSession(info(2));
    await t.settingsIn();
    t.send(mouse('mousedown', 60, 60, 3));
    expect(t.reached).toEqual(['down 60,60']);
    expect(t.host.replay).not.toHaveBeenCalled();
  });
});
