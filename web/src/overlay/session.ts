// The overlay's session state and what the page renders of it, and the native commands and window
// facilities the controller is given.

import type { Bar, OverlayInfo, Region, Settings } from '../types';
import type { CssRect, Drag, ImageRect, Move, Size } from './geometry';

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
  // Hands input held back (see HeldInput) to the page as if it came now; a release also gives its
  // click, and the second release of a double click the double click.
  replay(input: HeldInput): void;
}

// Key and mouse input that came before the page could use it: before the session's settings were
// in, or between a released selection and the in-place editor taking input. It is held and handed
// over in the order it came (the shell hands the page one event at a time, in the order made).
export type HeldInput =
  | { kind: 'key'; key: string; code: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }
  // `detail`: the click count of a press or release (2 for the second of a double click).
  | { kind: 'mouse'; type: 'mousedown' | 'mousemove' | 'mouseup'; x: number; y: number; button: number; buttons: number; detail: number };

export type Phase = 'idle' | 'select' | 'annotate';
export type Mode = 'screenshot' | 'record';

// What every phase of a session holds.
export interface SessionFacts {
  info: OverlayInfo;
  mode: Mode;
  // The monitor image, once its pixels are in (only for annotating in place).
  source: HTMLCanvasElement | null;
  // Another overlay took the selection: this one shows the dimmed image and takes no input.
  frozen: boolean;
  error: string | null;
  // The mouse cursor of the overlay element; null for the page default.
  cursor: string | null;
}

// Where the overlay is: no session; drawing a selection; or working in place on a kept one.
export type OverlayState =
  | { phase: 'idle' }
  | (SessionFacts & {
      phase: 'select';
      // Input is taken once the settings say where a selection goes.
      ready: boolean;
      drag: Drag | null;
      // The drag follows the pointer; a released one stays drawn while native code takes it.
      dragging: boolean;
      // The selection went to native code (or the session was cancelled): no second hand-off.
      handedOff: boolean;
    })
  | (SessionFacts & {
      phase: 'annotate';
      selection: CssRect;
      // A move or resize of the selection under way; the in-place layer hides meanwhile.
      move: Move | null;
      // The in-place layer holds the selection fixed.
      locked: boolean;
      crop: ImageRect;
      // The in-place editor takes input; until then input is held for it.
      editorReady: boolean;
    });

export type Live = Exclude<OverlayState, { phase: 'idle' }>;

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

// What the component renders for a state.
export function viewOf(s: OverlayState, session: number, settings: Settings | null): OverlayView {
  if (s.phase === 'idle') {
    return {
      session,
      phase: 'idle',
      mode: 'screenshot',
      ready: false,
      dragging: false,
      lockedByOther: false,
      hidden: false,
      locked: false,
      cursor: null,
      crop: null,
      source: null,
      settings,
      error: null,
    };
  }
  return {
    session,
    phase: s.phase,
    mode: s.mode,
    ready: s.phase === 'annotate' || s.ready,
    dragging: s.phase === 'select' && s.dragging,
    lockedByOther: s.frozen,
    hidden: s.phase === 'annotate' && s.move !== null,
    locked: s.phase === 'annotate' && s.locked,
    cursor: s.cursor,
    crop: s.phase === 'annotate' ? s.crop : null,
    source: s.source,
    settings,
    error: s.error,
  };
}
