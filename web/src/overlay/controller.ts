// State and behaviour of the capture overlay, free of React and the DOM so the session rules can be
// driven directly. The component feeds it events and input and draws what it describes.
//
// The native window shows the frozen monitor image itself as soon as the grab is in; this page only
// draws the selection layer above it. The pixels still come to the page, in the background, because
// annotating in place and exporting need them.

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
  type Drag,
  type ImageRect,
  type Move,
  type Point,
  type Scale,
  type Size,
} from './geometry';
import type { Scene } from './paint';

// The native commands the overlay calls.
export interface OverlayApi {
  overlayPixels(monitorId: number): Promise<ArrayBuffer>;
  getSettings(): Promise<Settings>;
  overlayReady(monitorId: number): Promise<unknown>;
  finishRegion(region: Region): Promise<unknown>;
  beginAnnotation(monitorId: number): Promise<unknown>;
  cancelCapture(session?: number): Promise<unknown>;
  startRecording(region: Region, bar?: Bar | null): Promise<unknown>;
  updateSettings(patch: Partial<Settings>): Promise<Settings>;
  debugLog(message: string): Promise<unknown>;
}

// What the controller needs of the window it runs in.
export interface OverlayHost {
  // The window's inner size in CSS pixels.
  viewport(): Size;
  // An off-screen canvas holding the monitor image (RGBA rows, top to bottom).
  makeSource(pixels: ArrayBuffer, width: number, height: number): HTMLCanvasElement;
  // Empties the visible canvas at once, so no image of an ended session stays in memory or on
  // screen, even while the window is hidden and paints nothing.
  clearCanvas(): void;
}

export type Phase = 'idle' | 'select' | 'annotate';
export type Mode = 'screenshot' | 'record';

// What the component renders.
export interface OverlayView {
  // The capture session shown, 0 before the first.
  session: number;
  phase: Phase;
  mode: Mode;
  ready: boolean;
  dragging: boolean;
  lockedByOther: boolean;
  hidden: boolean;
  locked: boolean;
  // The mouse cursor of the overlay element; null for the page default (the crosshair).
  cursor: string | null;
  crop: ImageRect | null;
  source: HTMLCanvasElement | null;
  settings: Settings | null;
  error: string | null;
}

export type MouseButton = 'main' | 'secondary' | 'other';

// After a failed session start the message stays this long before the session is cancelled.
export const FAILED_START_CANCEL_MS = 1500;

const noop = (): void => undefined;

export class OverlayController {
  private sessionId = 0;
  private info: OverlayInfo | null = null;
  private source: HTMLCanvasElement | null = null;
  private phase: Phase = 'idle';
  private mode: Mode = 'screenshot';
  private directToEditor = true;
  private settings: Settings | null = null;
  private drag: Drag | null = null;
  private cursorPoint: Point | null = null;
  private selection: CssRect | null = null;
  private move: Move | null = null;
  private handedOff = false;
  private locked = false;
  private frozen = false;
  private ready = false;
  private dragging = false;
  private hidden = false;
  private lockedByOther = false;
  private crop: ImageRect | null = null;
  private error: string | null = null;
  private cursor: string | null = null;
  private debug = false;
  private seenCursorMove = false;
  private seenMouseMove = false;

  private view: OverlayView;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly monitorId: number,
    private readonly api: OverlayApi,
    private readonly host: OverlayHost,
  ) {
    this.view = this.buildView();
  }

  // ---- for the component ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getView = (): OverlayView => this.view;

  // What the selection layer shows; null when there is no session to draw.
  scene(): Scene | null {
    if (!this.info) return null;
    return {
      selection: this.phase === 'annotate' && this.selection ? { rect: this.selection, locked: this.locked } : null,
      dragRect: this.drag ? selectionRect(this.drag) : null,
      crosshair: this.frozen ? null : this.cursorPoint,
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

  // ---- session ----

  // An OverlayInfo from "capture:start" or from overlay_info. The same session may come both ways;
  // it is taken once, and a late copy of an older session is ignored.
  startSession(info: OverlayInfo | null | undefined): void {
    if (!info || typeof info !== 'object' || info.id !== this.monitorId || info.session === this.sessionId) return;
    this.sessionId = info.session;
    this.dropSource();
    this.info = info;
    this.drag = null;
    this.selection = null;
    this.move = null;
    this.handedOff = false;
    this.locked = false;
    this.frozen = false;
    this.ready = false;
    this.dragging = false;
    this.hidden = false;
    this.lockedByOther = false;
    this.crop = null;
    this.error = null;
    this.seenCursorMove = false;
    this.seenMouseMove = false;
    this.phase = 'select';
    this.mode = info.mode === 'record' ? 'record' : 'screenshot';
    this.cursor = null;
    this.changed();
    void this.loadSession(info);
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
    // Only in-place annotation needs the pixels: native code shows the frozen image and crops
    // every other hand-over itself, so the page does not hold a second copy of the monitor.
    const needsPixels = this.directToEditor && this.mode === 'screenshot';
    const pixelsAnswer = needsPixels
      ? this.api.overlayPixels(this.monitorId).then(
          (pixels) => ({ pixels }),
          (error: unknown) => ({ error }),
        )
      : null;

    // Input is taken once the settings tell where a selection goes; the pixels are not needed for
    // selecting, since the native window already shows the image.
    const view = this.host.viewport();
    const full: CssRect = { x: 0, y: 0, w: view.width, h: view.height };
    const preselectInPlace = info.preselectFull && this.directToEditor;
    if (preselectInPlace) this.enterAnnotate(full);
    this.ready = true;
    this.changed();
    this.log(
      `overlay ${this.monitorId} painted ${view.width}x${view.height} css px, phase ${this.phase}, cursor ${this.cursorPoint ? 'known' : 'unknown'}`,
    );

    try {
      if (pixelsAnswer) {
        const answer = await pixelsAnswer;
        if (!this.isCurrent(session)) return;
        if ('error' in answer) throw answer.error;
        const expected = info.imageWidth * info.imageHeight * 4;
        if (answer.pixels.byteLength !== expected) {
          throw `the captured image has ${answer.pixels.byteLength} bytes, not the ${expected} of ${info.imageWidth} x ${info.imageHeight} RGBA pixels`;
        }
        this.source = this.host.makeSource(answer.pixels, info.imageWidth, info.imageHeight);
        this.changed();
      }

      await this.api.overlayReady(this.monitorId);
      if (!this.isCurrent(session)) return;
      if (preselectInPlace) await this.api.beginAnnotation(this.monitorId);
      else if (info.preselectFull) this.handOff(full);
    } catch (error) {
      this.failSession(session, error);
    }
  }

  // The session is still the one on this page: neither replaced nor reset.
  private isCurrent(session: number): boolean {
    return this.info !== null && this.info.session === session && this.sessionId === session;
  }

  private failSession(session: number, error: unknown): void {
    if (!this.isCurrent(session)) return;
    this.error = errorMessage(error);
    this.changed();
    // Carries its session: by the time it goes out, native code may run a newer one, which it
    // must not end.
    setTimeout(() => {
      this.api.cancelCapture(session).catch(noop);
    }, FAILED_START_CANCEL_MS);
  }

  reset(): void {
    this.log(`overlay ${this.monitorId} reset`);
    this.dropSource();
    this.info = null;
    this.phase = 'idle';
    this.mode = 'screenshot';
    this.drag = null;
    this.cursorPoint = null;
    this.selection = null;
    this.move = null;
    this.handedOff = false;
    this.locked = false;
    this.frozen = false;
    this.ready = false;
    this.dragging = false;
    this.hidden = false;
    this.lockedByOther = false;
    this.crop = null;
    this.error = null;
    this.cursor = null;
    this.host.clearCanvas();
    this.changed();
  }

  // Another overlay took the selection: this one shows the dimmed image only and takes no input.
  lock(): void {
    this.frozen = true;
    this.cursorPoint = null;
    this.drag = null;
    this.lockedByOther = true;
    this.dragging = false;
    this.changed();
  }

  cursorMoved(point: { x: number; y: number }): void {
    if (!point || typeof point.x !== 'number' || typeof point.y !== 'number') return;
    if (this.drag || this.phase === 'annotate') return;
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
    if (!this.ready || this.frozen) return false;
    const point = clampPoint(pointer, this.host.viewport());
    if (this.phase === 'annotate') {
      if (inInPlaceLayer || button !== 'main' || this.locked || !this.selection) return false;
      const handle = hitHandle(this.selection, point);
      if (handle) this.move = { kind: 'resize', handle, start: point, rect: this.selection };
      else if (pointInRect(this.selection, point)) this.move = { kind: 'move', start: point, rect: this.selection };
      else return false;
      this.hidden = true;
      this.changed();
      return true;
    }
    if (this.handedOff) return false;
    if (button === 'secondary') {
      this.cancelOnce();
      return true;
    }
    if (button !== 'main') return false;
    this.drag = { start: point, end: point };
    this.dragging = true;
    this.changed();
    return false;
  }

  mouseMove(pointer: Point, overInPlaceLayer: boolean): void {
    if (!this.ready || this.frozen) return;
    if (!this.seenMouseMove) {
      this.seenMouseMove = true;
      this.log(`overlay ${this.monitorId} first DOM mousemove ${pointer.x},${pointer.y}`);
    }
    const point = clampPoint(pointer, this.host.viewport());
    if (this.phase === 'annotate') {
      if (this.move) {
        this.selection = applyDrag(this.move, point, this.host.viewport());
        this.changed();
        return;
      }
      if (this.locked || overInPlaceLayer || !this.selection) return;
      const handle = hitHandle(this.selection, point);
      const cursor = handle ? RESIZE_CURSORS[handle] : pointInRect(this.selection, point) ? 'move' : 'default';
      if (cursor !== this.cursor) {
        this.cursor = cursor;
        this.changed();
      }
      return;
    }
    this.cursorPoint = { x: pointer.x, y: pointer.y };
    // A released selection already handed to native code stays as it was let go.
    if (this.drag && this.dragging) this.drag = { start: this.drag.start, end: point };
    this.changed();
  }

  mouseUp(button: MouseButton): void {
    if (button !== 'main') return;
    if (this.phase === 'annotate') {
      if (!this.move || !this.selection) return;
      this.move = null;
      this.crop = this.imageRegion(this.selection);
      this.hidden = false;
      this.changed();
      return;
    }
    if (!this.drag || !this.dragging) return;
    const rect = selectionRect(this.drag);
    this.dragging = false;
    if (rect.w >= MIN_SELECTION && rect.h >= MIN_SELECTION) this.handOff(rect);
    else this.drag = null;
    this.changed();
  }

  // True when the key's default action is to be prevented.
  escape(): boolean {
    if (!this.ready || this.phase === 'annotate') return false;
    this.log(`overlay ${this.monitorId} DOM Escape`);
    this.cancelOnce();
    return true;
  }

  // Whether the pointer entering the page may take the keyboard focus for this window.
  mayTakeFocus(): boolean {
    return !this.frozen;
  }

  // ---- hand-off ----

  private handOff(rect: CssRect): void {
    if (this.directToEditor || this.mode === 'record') this.workInPlace(rect);
    else this.finish(rect);
  }

  private workInPlace(rect: CssRect): void {
    if (this.handedOff) return;
    this.enterAnnotate(rect);
    // The in-place layer takes over from here; its answer changes nothing on this page.
    this.api.beginAnnotation(this.monitorId).catch(noop);
    this.changed();
  }

  private enterAnnotate(rect: CssRect): void {
    this.handedOff = true;
    this.drag = null;
    this.selection = rect;
    this.locked = false;
    this.phase = 'annotate';
    this.dragging = false;
    this.crop = this.imageRegion(rect);
    this.cursor = 'default';
    this.log(`overlay ${this.monitorId} annotate ${JSON.stringify({ x: rect.x, y: rect.y, w: rect.w, h: rect.h })}`);
  }

  private finish(rect: CssRect): void {
    if (this.handedOff) return;
    this.handedOff = true;
    const session = this.sessionId;
    // On success native code ends the session and "capture:reset" follows.
    this.api.finishRegion(this.region(rect)).catch((error: unknown) => {
      if (!this.isCurrent(session)) return;
      // The user may draw again and retry.
      this.handedOff = false;
      this.drag = null;
      this.error = errorMessage(error);
      this.changed();
    });
  }

  private cancelOnce(): void {
    if (this.handedOff) return;
    this.handedOff = true;
    this.api.cancelCapture().catch(noop);
  }

  // ---- the in-place components' callbacks ----

  onLockChange = (locked: boolean): void => {
    if (locked === this.locked) return;
    this.locked = locked;
    if (locked) this.cursor = 'default';
    this.changed();
  };

  onToggleMic = (): void => {
    const mic = this.settings ? !this.settings.mic : false;
    if (this.settings) this.settings = { ...this.settings, mic };
    this.changed();
    const session = this.sessionId;
    this.api.updateSettings({ mic }).catch((error: unknown) => this.showError(session, error));
  };

  onStart = (bar: Bar | null): void => {
    if ((this.handedOff && this.phase !== 'annotate') || !this.selection) return;
    const region = this.region(this.selection);
    this.log(`overlay ${this.monitorId} record ${JSON.stringify(region)} bar ${JSON.stringify(bar)}`);
    const session = this.sessionId;
    this.api.startRecording(region, bar).catch((error: unknown) => this.showError(session, error));
  };

  onCancel = (): void => {
    this.api.cancelCapture().catch(noop);
  };

  private showError(session: number, error: unknown): void {
    if (!this.isCurrent(session)) return;
    this.error = errorMessage(error);
    this.changed();
  }

  // ---- helpers ----

  private scale(): Scale {
    const info = this.info;
    return imageScale(info ? { width: info.imageWidth, height: info.imageHeight } : null, this.host.viewport());
  }

  private imageRegion(rect: CssRect): ImageRect {
    const info = this.info;
    if (!info) return { x: 0, y: 0, width: 0, height: 0 };
    return toImageRegion(rect, this.scale(), { width: info.imageWidth, height: info.imageHeight });
  }

  private region(rect: CssRect): Region {
    const { x, y, width, height } = this.imageRegion(rect);
    return { monitorId: this.monitorId, x, y, width, height };
  }

  private dropSource(): void {
    // A 4K image is 33 MB: give the backing store back now rather than at collection.
    if (this.source) {
      this.source.width = 0;
      this.source.height = 0;
    }
    this.source = null;
  }

  private log(message: string): void {
    if (this.debug) this.api.debugLog(message).catch(noop);
  }

  private buildView(): OverlayView {
    return {
      session: this.sessionId,
      phase: this.phase,
      mode: this.mode,
      ready: this.ready,
      dragging: this.dragging,
      lockedByOther: this.lockedByOther,
      hidden: this.hidden,
      locked: this.locked,
      cursor: this.cursor,
      crop: this.crop,
      source: this.source,
      settings: this.settings,
      error: this.error,
    };
  }

  // Tells the listeners; the view object is replaced only when something in it changed, so a
  // pointer move that only moves the crosshair repaints without rendering the page again.
  private changed(): void {
    const view = this.buildView();
    const keys = Object.keys(view) as (keyof OverlayView)[];
    if (keys.some((key) => view[key] !== this.view[key])) this.view = view;
    for (const listener of [...this.listeners]) listener();
  }
}
