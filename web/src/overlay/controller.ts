// State and behaviour of the capture overlay, free of React and the DOM so the session rules can be
// driven directly. The component feeds it events and input and draws what it describes.
//
// The native window shows the frozen monitor image itself as soon as the grab is in; this page only
// draws the selection layer above it. The pixels come to the page only when an in-place tool that
// reads them (pixelate) is first used: drawing shows over the native image, and native code lays
// the drawing over its frozen image on export.

import { errorMessage } from '../api';
import type { Bar, OverlayInfo, Region, Settings } from '../types';
import {
  applyDrag,
  clampPoint,
  hitHandle,
  imageScale,
  MIN_SELECTION,
  pointInRect,
  RESIZE_CURSORS,
  selectionRect,
  toImageRegion,
  type CssRect,
  type ImageRect,
  type Move,
  type Point,
  type Scale,
} from './geometry';
import type { Scene } from './paint';
import {
  viewOf,
  type HeldInput,
  type Live,
  type MouseButton,
  type OverlayApi,
  type OverlayHost,
  type OverlayState,
  type OverlayView,
  type SessionFacts,
} from './session';

// After a failed session start the message stays this long before the session is cancelled.
export const FAILED_START_CANCEL_MS = 1500;
// Mouse moves held in a row are kept as the last one; past this many held inputs the oldest go.
const MOST_HELD = 2000;

const noop = (): void => undefined;

export class OverlayController {
  // The last session taken: a late copy of it, or of an older one, is not taken again.
  private sessionId = 0;
  private state: OverlayState = { phase: 'idle' };
  // The settings of the last session, read at its start.
  private settings: Settings | null = null;
  private directToEditor = true;
  // The pointer as last seen, kept across a session start so the crosshair shows at once.
  private cursorPoint: Point | null = null;
  private debug = false;
  private seenCursorMove = false;
  private seenMouseMove = false;
  // The monitor pixels asked for in a session, fetched once per session.
  private pixels: { session: number; loaded: Promise<void> } | null = null;
  // Input held until the page can use it, in the order it was made (see HeldInput).
  private held: HeldInput[] = [];
  private replayTimer: ReturnType<typeof setTimeout> | null = null;
  // Set while held input is handed over, so that it is not held again.
  private replaying = false;
  // From the page's start until it knows whether a session shows: input made meanwhile (native
  // code hands it over once the page has run, as after its process ended in a session) is that
  // session's, held for it.
  private starting = true;
  // The last mouse release was held: the browser's click (and double click) of it go, as its
  // hand-over gives them.
  private releaseHeld = false;

  private view: OverlayView;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly monitorId: number,
    private readonly api: OverlayApi,
    private readonly host: OverlayHost,
  ) {
    this.view = viewOf(this.state, this.sessionId, this.settings);
  }

  // ---- for the component ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getView = (): OverlayView => this.view;

  // The state itself, for tests that follow the transitions.
  getState = (): OverlayState => this.state;

  // What the selection layer shows; null when there is no session to draw.
  scene(): Scene | null {
    const s = this.state;
    if (s.phase === 'idle') return null;
    return {
      selection: s.phase === 'annotate' ? { rect: s.selection, locked: s.locked } : null,
      dragRect: s.phase === 'select' && s.drag ? selectionRect(s.drag) : null,
      crosshair: s.frozen ? null : this.cursorPoint,
      scale: this.scale(),
    };
  }

  // CSS pixels per image pixel, as the in-place components take it.
  cssPerImagePixel(): number {
    return 1 / this.scale().sx;
  }

  setDebug(enabled: boolean): void {
    this.debug = enabled;
  }

  // A debug line, written only while debugging is on.
  debugLine = (message: string): void => this.log(message);

  // ---- transitions: every change of the state goes through here ----

  private to(next: OverlayState): void {
    const previous = this.state;
    // A monitor image belongs to its session: 33 MB for 4K, given back as soon as it is left.
    if (previous.phase !== 'idle' && previous.source && (next.phase === 'idle' || next.source !== previous.source)) {
      dropCanvas(previous.source);
    }
    if (next.phase === 'idle') this.pixels = null;
    this.state = next;
    this.changed();
    if (this.held.length > 0) this.replaySoon();
  }

  // A fresh session, drawing its selection.
  private selecting(info: OverlayInfo): Live {
    return {
      phase: 'select',
      info,
      mode: info.mode === 'record' ? 'record' : 'screenshot',
      source: null,
      frozen: false,
      error: null,
      cursor: null,
      ready: false,
      drag: null,
      dragging: false,
      handedOff: false,
    };
  }

  // The same session, working in place on the rectangle.
  private annotating(from: Live, rect: CssRect): Live {
    const { info, mode, source, frozen, error } = from;
    return {
      phase: 'annotate',
      info,
      mode,
      source,
      frozen,
      error,
      cursor: 'default',
      selection: rect,
      move: null,
      locked: false,
      crop: this.imageRegion(rect),
      // The record toolbar needs no input before it shows.
      editorReady: mode === 'record',
    };
  }

  // Changes within the current phase; nothing when the overlay is in another one.
  private update<P extends Live['phase']>(phase: P, patch: Partial<Extract<Live, { phase: P }>>): void {
    if (this.state.phase !== phase) return;
    this.to({ ...this.state, ...patch } as OverlayState);
  }

  private updateLive(patch: Partial<SessionFacts>): void {
    if (this.state.phase === 'idle') return;
    this.to({ ...this.state, ...patch } as OverlayState);
  }

  // ---- session ----

  // An OverlayInfo from "capture:start" or from overlay_info. The same session may come both ways;
  // it is taken once, and a late copy of an older session is ignored.
  startSession(info: OverlayInfo | null | undefined): void {
    if (!info || typeof info !== 'object' || info.id !== this.monitorId || info.session === this.sessionId) return;
    this.sessionId = info.session;
    this.seenCursorMove = false;
    this.seenMouseMove = false;
    // Held while the page started: made for this session. Else: for one before it.
    if (!this.starting) this.dropHeld();
    this.starting = false;
    this.to(this.selecting(info));
    void this.loadSession(info);
  }

  // What the page found when it started (overlay_info): the session that shows, or none (then
  // what it held goes).
  pageStarted(info: OverlayInfo | null): void {
    if (info) this.startSession(info);
    if (!this.starting) return;
    this.starting = false;
    this.dropHeld();
  }

  private async loadSession(info: OverlayInfo): Promise<void> {
    const session = info.session;
    const settings = await this.api.getSettings().then(
      (answer) => answer,
      () => null,
    );
    if (!this.isCurrent(session)) return;
    this.settings = settings;
    this.directToEditor = settings === null || settings.afterCapture === 'editor';
    // Input is taken once the settings tell where a selection goes.
    const view = this.host.viewport();
    const full: CssRect = { x: 0, y: 0, w: view.width, h: view.height };
    const preselectInPlace = info.preselectFull && this.directToEditor;
    if (preselectInPlace && this.state.phase === 'select') this.workInPlace(this.state, full);
    else this.update('select', { ready: true });
    this.log(
      `overlay ${this.monitorId} painted ${view.width}x${view.height} css px, phase ${this.state.phase}, cursor ${this.cursorPoint ? 'known' : 'unknown'}`,
    );

    try {
      await this.api.overlayReady(this.monitorId);
      if (!this.isCurrent(session)) return;
      if (preselectInPlace) await this.api.beginAnnotation(this.monitorId);
      else if (info.preselectFull) this.handOff(full);
    } catch (error) {
      this.failSession(session, error);
    }
  }

  // Resolves once the session's monitor image is in the view's `source`; fetched on the first
  // call of a session, later calls share that answer. A failure ends the session as a failed
  // start does: without the pixels no exact pixelated export is possible.
  needPixels = (): Promise<void> => {
    const s = this.state;
    if (s.phase === 'idle') return Promise.reject('no capture session');
    if (s.source) return Promise.resolve();
    if (this.pixels?.session !== s.info.session) this.pixels = { session: s.info.session, loaded: this.loadPixels(s.info) };
    return this.pixels.loaded;
  };

  private async loadPixels(info: OverlayInfo): Promise<void> {
    const session = info.session;
    try {
      const pixels = await this.api.overlayPixels(this.monitorId);
      if (!this.isCurrent(session)) throw 'the capture session ended';
      const expected = info.imageWidth * info.imageHeight * 4;
      if (pixels.byteLength !== expected) {
        throw `the captured image has ${pixels.byteLength} bytes, not the ${expected} of ${info.imageWidth} x ${info.imageHeight} RGBA pixels`;
      }
      this.updateLive({ source: this.host.makeSource(pixels, info.imageWidth, info.imageHeight) });
    } catch (error) {
      this.failSession(session, error);
      throw error;
    }
  }

  // The session is still the one on this page: neither replaced nor reset.
  private isCurrent(session: number): boolean {
    return this.state.phase !== 'idle' && this.state.info.session === session && this.sessionId === session;
  }

  private failSession(session: number, error: unknown): void {
    if (!this.isCurrent(session)) return;
    this.updateLive({ error: errorMessage(error) });
    // Carries its session: by the time it goes out, native code may run a newer one, which it
    // must not end.
    setTimeout(() => {
      this.api.cancelCapture(session).catch(noop);
    }, FAILED_START_CANCEL_MS);
  }

  reset(): void {
    this.log(`overlay ${this.monitorId} reset`);
    this.cursorPoint = null;
    this.host.clearCanvas();
    this.starting = false;
    this.dropHeld();
    this.to({ phase: 'idle' });
  }

  // Another overlay took the selection: this one shows the dimmed image only and takes no input.
  lock(): void {
    this.cursorPoint = null;
    if (this.state.phase === 'select') this.update('select', { frozen: true, drag: null, dragging: false });
    else this.updateLive({ frozen: true });
  }

  cursorMoved(point: { x: number; y: number }): void {
    if (!point || typeof point.x !== 'number' || typeof point.y !== 'number') return;
    const s = this.state;
    if ((s.phase === 'select' && s.drag) || s.phase === 'annotate') return;
    if (!this.seenCursorMove) {
      this.seenCursorMove = true;
      this.log(`overlay ${this.monitorId} first cursor:move ${Math.round(point.x)},${Math.round(point.y)}`);
    }
    this.cursorPoint = { x: point.x, y: point.y };
    this.changed();
  }

  // ---- input ----

  // True when the event's default action is to be prevented.
  mouseDown(pointer: Point, button: MouseButton, inInPlaceLayer: boolean): boolean {
    const s = this.state;
    if (s.phase === 'idle' || (s.phase === 'select' && !s.ready) || s.frozen) return false;
    const point = clampPoint(pointer, this.host.viewport());
    if (s.phase === 'annotate') {
      if (inInPlaceLayer || button !== 'main' || s.locked) return false;
      const handle = hitHandle(s.selection, point);
      let move: Move;
      if (handle) move = { kind: 'resize', handle, start: point, rect: s.selection };
      else if (pointInRect(s.selection, point)) move = { kind: 'move', start: point, rect: s.selection };
      else return false;
      this.update('annotate', { move });
      return true;
    }
    if (s.handedOff) return false;
    if (button === 'secondary') {
      this.cancelOnce();
      return true;
    }
    if (button !== 'main') return false;
    this.log(`overlay ${this.monitorId} DOM mousedown ${point.x},${point.y}`);
    this.update('select', { drag: { start: point, end: point }, dragging: true });
    return false;
  }

  mouseMove(pointer: Point, overInPlaceLayer: boolean): void {
    const s = this.state;
    if (s.phase === 'idle' || (s.phase === 'select' && !s.ready) || s.frozen) return;
    if (!this.seenMouseMove) {
      this.seenMouseMove = true;
      this.log(`overlay ${this.monitorId} first DOM mousemove ${pointer.x},${pointer.y}`);
    }
    const point = clampPoint(pointer, this.host.viewport());
    if (s.phase === 'annotate') {
      if (s.move) {
        this.update('annotate', { selection: applyDrag(s.move, point, this.host.viewport()) });
        return;
      }
      if (s.locked || overInPlaceLayer) return;
      const handle = hitHandle(s.selection, point);
      const cursor = handle ? RESIZE_CURSORS[handle] : pointInRect(s.selection, point) ? 'move' : 'default';
      if (cursor !== s.cursor) this.update('annotate', { cursor });
      return;
    }
    this.cursorPoint = { x: pointer.x, y: pointer.y };
    // A released selection already handed to native code stays as it was let go.
    if (s.drag && s.dragging) this.update('select', { drag: { start: s.drag.start, end: point } });
    else this.changed();
  }

  // The drag ends where the button was let go: the browser may coalesce the moves before a
  // release away, so the last one seen can lag behind it.
  mouseUp(pointer: Point, button: MouseButton): void {
    if (button !== 'main') return;
    const s = this.state;
    const point = clampPoint(pointer, this.host.viewport());
    if (s.phase === 'annotate') {
      if (!s.move) return;
      const selection = applyDrag(s.move, point, this.host.viewport());
      this.update('annotate', { move: null, selection, crop: this.imageRegion(selection) });
      return;
    }
    if (s.phase !== 'select' || !s.drag || !s.dragging) return;
    const drag = { start: s.drag.start, end: point };
    const rect = selectionRect(drag);
    const missed = point.x !== s.drag.end.x || point.y !== s.drag.end.y ? `, the last move seen at ${s.drag.end.x},${s.drag.end.y}` : '';
    this.log(`overlay ${this.monitorId} DOM mouseup at ${point.x},${point.y}${missed}, selection ${rect.w}x${rect.h} at ${rect.x},${rect.y}`);
    if (rect.w >= MIN_SELECTION && rect.h >= MIN_SELECTION) {
      this.update('select', { drag, dragging: false });
      this.handOff(rect);
    } else {
      this.update('select', { dragging: false, drag: null });
    }
  }

  // True when the key's default action is to be prevented.
  escape(): boolean {
    if (this.state.phase !== 'select' || !this.state.ready) return false;
    this.log(`overlay ${this.monitorId} DOM Escape`);
    this.cancelOnce();
    return true;
  }

  // Whether the pointer entering the page may take the keyboard focus for this window: only
  // while a session is shown here and no other overlay holds the selection.
  mayTakeFocus(): boolean {
    return this.state.phase !== 'idle' && !this.state.frozen;
  }

  // ---- input held back ----

  // Whether input must wait: the page does not know its session yet (it has just started), the
  // session's settings are not in yet (they tell where a selection goes), the in-place editor is not up yet, or a key came while a selection is drawn (it is for
  // the editor once the selection is kept; Escape still cancels at once).
  private mustHold(input: HeldInput): boolean {
    const s = this.state;
    if (s.phase === 'idle') return this.starting;
    if (s.frozen) return false;
    if (s.phase === 'annotate') return !s.editorReady;
    if (!s.ready) return true;
    return input.kind === 'key' && input.key !== 'Escape' && s.dragging && !s.handedOff;
  }

  // Every key and mouse event of the page comes here first. True when it is held, to be handed
  // over later: the page must then not act on it now.
  hold = (input: HeldInput): boolean => {
    if (this.replaying) return false;
    if (input.kind === 'mouse' && input.type === 'mouseup') {
      this.releaseHeld = this.holdNow(input);
      return this.releaseHeld;
    }
    return this.holdNow(input);
  };

  // Whether a click or double click the browser made now must go: it is of a held release.
  holdsClick = (): boolean => !this.replaying && this.releaseHeld;

  private holdNow(input: HeldInput): boolean {
    const s = this.state;
    if (input.kind === 'key' && input.key === 'Escape' && s.phase !== 'idle') {
      // Escape cancels a selection at once, whatever waits; before the in-place editor is up it
      // ends the session here, so that it does even when the editor never comes.
      if (s.phase === 'select' && s.ready) return false;
      // Behind input held for the editor it waits its turn (it may be meant to end a text); a
      // second one, or one with nothing before it, ends the session at once.
      const inLine = this.held.length > 0 && !this.held.some((h) => h.kind === 'key' && h.key === 'Escape');
      if (s.phase === 'annotate' && !s.editorReady && !inLine) {
        this.api.cancelCapture(s.info.session).catch(noop);
        return true;
      }
    }
    // Behind what is held already; keys held during a drag let that drag's mouse events by.
    const behind = this.held.length > 0 && (this.replayTimer !== null || input.kind === 'key' || this.held.some((h) => h.kind === 'mouse'));
    if (!behind && !this.mustHold(input)) return false;
    const last = this.held.at(-1);
    if (input.kind === 'mouse' && input.type === 'mousemove' && last?.kind === 'mouse' && last.type === 'mousemove' && last.buttons === input.buttons) {
      this.held[this.held.length - 1] = input;
    } else {
      this.held.push(input);
      if (this.held.length > MOST_HELD) this.held.shift();
      if (input.kind === 'key' || input.type !== 'mousemove') this.log(`overlay ${this.monitorId} held ${describe(input)} (${this.held.length} held)`);
    }
    return true;
  }

  // Called by the in-place editor once it takes input.
  onEditorReady = (): void => {
    const s = this.state;
    if (s.phase !== 'annotate' || s.editorReady) return;
    this.log(`overlay ${this.monitorId} in-place editor takes input, ${this.held.length} held`);
    this.update('annotate', { editorReady: true });
  };

  private replaySoon(): void {
    // While handing over, the hand-over itself goes on as far as it may.
    if (this.replaying || this.replayTimer !== null || this.held.length === 0) return;
    if (this.held.every((input) => this.mustHold(input))) return;
    // In a task of its own, outside any render: what one input changes on the page is in place
    // before the next is handed over.
    this.replayTimer = setTimeout(() => {
      this.replayTimer = null;
      this.replayHeld();
    }, 0);
  }

  // Hands over what may go now, in order: a mouse event that must still wait stops the rest;
  // a key that must wait for a drag to end lets later mouse events by, but no later key.
  private replayHeld(): void {
    this.replaying = true;
    try {
      for (let progress = true; progress && this.held.length > 0; ) {
        progress = false;
        const kept: HeldInput[] = [];
        while (this.held.length > 0) {
          const input = this.held.shift()!;
          if (this.mustHold(input) || (input.kind === 'key' && kept.length > 0)) {
            kept.push(input);
            if (input.kind === 'mouse') break;
            continue;
          }
          progress = true;
          this.host.replay(input);
        }
        this.held = [...kept, ...this.held];
      }
    } finally {
      this.replaying = false;
    }
  }

  private dropHeld(): void {
    this.held = [];
    if (this.replayTimer !== null) clearTimeout(this.replayTimer);
    this.replayTimer = null;
  }

  // ---- hand-off ----

  private handOff(rect: CssRect): void {
    const s = this.state;
    if (s.phase !== 'select' || s.handedOff) return;
    if (this.directToEditor || s.mode === 'record') {
      this.workInPlace(s, rect);
      // The in-place layer takes over from here; its answer changes nothing on this page.
      this.api.beginAnnotation(this.monitorId).catch(noop);
    } else {
      this.finish(rect);
    }
  }

  private workInPlace(from: Live, rect: CssRect): void {
    this.to(this.annotating(from, rect));
    this.log(`overlay ${this.monitorId} annotate ${JSON.stringify({ x: rect.x, y: rect.y, w: rect.w, h: rect.h })}`);
  }

  private finish(rect: CssRect): void {
    this.update('select', { handedOff: true });
    const session = this.sessionId;
    // On success native code ends the session and "capture:reset" follows.
    this.api.finishRegion(this.region(rect)).catch((error: unknown) => {
      this.log(`overlay ${this.monitorId} region refused: ${errorMessage(error)}`);
      if (!this.isCurrent(session)) return;
      // The user may draw again and retry.
      this.update('select', { handedOff: false, drag: null, error: errorMessage(error) });
    });
  }

  private cancelOnce(): void {
    if (this.state.phase !== 'select' || this.state.handedOff) return;
    this.update('select', { handedOff: true });
    this.api.cancelCapture().catch(noop);
  }

  // ---- the in-place components' callbacks ----

  onLockChange = (locked: boolean): void => {
    const s = this.state;
    if (s.phase !== 'annotate' || locked === s.locked) return;
    this.update('annotate', locked ? { locked, cursor: 'default' } : { locked });
  };

  onToggleMic = (): void => {
    const mic = this.settings ? !this.settings.mic : false;
    if (this.settings) this.settings = { ...this.settings, mic };
    this.changed();
    const session = this.sessionId;
    this.api.updateSettings({ mic }).catch((error: unknown) => this.showError(session, error));
  };

  onStart = (bar: Bar | null): void => {
    if (this.state.phase !== 'annotate') return;
    const region = this.region(this.state.selection);
    this.log(`overlay ${this.monitorId} record ${JSON.stringify(region)} bar ${JSON.stringify(bar)}`);
    const session = this.sessionId;
    this.api.startRecording(region, bar).catch((error: unknown) => this.showError(session, error));
  };

  onCancel = (): void => {
    this.api.cancelCapture().catch(noop);
  };

  private showError(session: number, error: unknown): void {
    if (!this.isCurrent(session)) return;
    this.updateLive({ error: errorMessage(error) });
  }

  // ---- helpers ----

  private scale(): Scale {
    const s = this.state;
    return imageScale(s.phase === 'idle' ? null : { width: s.info.imageWidth, height: s.info.imageHeight }, this.host.viewport());
  }

  private imageRegion(rect: CssRect): ImageRect {
    const s = this.state;
    if (s.phase === 'idle') return { x: 0, y: 0, width: 0, height: 0 };
    return toImageRegion(rect, this.scale(), { width: s.info.imageWidth, height: s.info.imageHeight });
  }

  private region(rect: CssRect): Region {
    const { x, y, width, height } = this.imageRegion(rect);
    return { monitorId: this.monitorId, x, y, width, height };
  }

  private log(message: string): void {
    if (this.debug) this.api.debugLog(message).catch(noop);
  }

  // Tells the listeners; the view object is replaced only when something in it changed, so a
  // pointer move that only moves the crosshair repaints without rendering the page again.
  private changed(): void {
    const view = viewOf(this.state, this.sessionId, this.settings);
    const keys = Object.keys(view) as (keyof OverlayView)[];
    if (keys.some((key) => view[key] !== this.view[key])) this.view = view;
    for (const listener of [...this.listeners]) listener();
  }
}

function describe(input: HeldInput): string {
  return input.kind === 'key' ? `key ${input.key}` : `${input.type} ${Math.round(input.x)},${Math.round(input.y)}`;
}

// Gives a canvas's backing store back now rather than at collection.
function dropCanvas(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
}
