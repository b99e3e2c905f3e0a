// Region selection on a capture overlay. Part of the entry script so it shows without a wait.
//
// The native window draws the frozen monitor image beneath this transparent page; the page draws
// the dimming, the selection and the crosshair on a canvas above it (see ../overlay/).

import { useEffect, useRef, useState, useSyncExternalStore, type MouseEvent as ReactMouseEvent } from 'react';
import { flushSync } from 'react-dom';
import { api, getCurrentWindow, listen } from '../api';
import type { OverlayInfo } from '../types';
import { OverlayController } from '../overlay/controller';
import type { HeldInput, MouseButton } from '../overlay/session';
import { InPlaceLayer } from './InPlaceLayer';
import { DIM, paintScene } from '../overlay/paint';

// Loaded in the background once the overlay is up, so annotating in place opens without delay.
const IN_PLACE_EDITOR_PRELOAD_MS = 1500;
// The in-place toolbars carry this class; the selection ignores the mouse over them.
const IN_PLACE_CLASS = 'inplace';
const HINT_SEPARATOR = ' \u00a0\u00b7\u00a0 ';

const noop = (): void => undefined;

function buttonOf(event: MouseEvent): MouseButton {
  return event.button === 0 ? 'main' : event.button === 2 ? 'secondary' : 'other';
}

function inInPlaceLayer(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`.${IN_PLACE_CLASS}`) !== null;
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

function makeSource(pixels: ArrayBuffer, width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw 'cannot hold the captured image: no 2-D canvas';
  context.putImageData(new ImageData(new Uint8ClampedArray(pixels), width, height), 0, 0);
  // The canvas holds its own copy: let the 33 MB of a 4K reply go now, not at the next collection.
  (pixels as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
  return canvas;
}

// An event as the controller holds it.
function heldInput(event: Event): HeldInput | null {
  if (event instanceof KeyboardEvent) {
    const { key, code, ctrlKey, shiftKey, altKey, metaKey } = event;
    return { kind: 'key', key, code, ctrlKey, shiftKey, altKey, metaKey };
  }
  if (event instanceof MouseEvent && (event.type === 'mousedown' || event.type === 'mousemove' || event.type === 'mouseup')) {
    return { kind: 'mouse', type: event.type, x: event.clientX, y: event.clientY, button: event.button, buttons: event.buttons, detail: event.detail };
  }
  return null;
}

// Hands a held input to the page as the browser would have: to the element under the pointer or
// the focused one. A key for a text box is typed into it (an event made by a script types
// nothing).
function replay(input: HeldInput): void {
  let event: Event;
  let target: EventTarget;
  if (input.kind === 'key') {
    const focused = document.activeElement;
    const typing = focused instanceof HTMLTextAreaElement || focused instanceof HTMLInputElement;
    if (typing && input.key.length === 1 && !input.ctrlKey && !input.altKey && !input.metaKey) {
      document.execCommand('insertText', false, input.key);
      return;
    }
    target = focused ?? document.body;
    event = new KeyboardEvent('keydown', { ...input, bubbles: true, cancelable: true, view: window });
  } else {
    target = document.elementFromPoint(input.x, input.y) ?? document.body;
    const made = (type: string) =>
      new MouseEvent(type, {
        bubbles: true,
        cancelable: true,
        view: window,
        clientX: input.x,
        clientY: input.y,
        button: input.button,
        buttons: input.buttons,
        detail: input.detail,
      });
    event = made(input.type);
    // An event made by a script makes no click: a release gives its own, as the browser's would
    // have (a double click copies the selection in place).
    if (input.type === 'mouseup' && input.detail > 0) {
      const clicks = input.detail === 2 ? ['click', 'dblclick'] : ['click'];
      flushSync(() => target.dispatchEvent(event));
      for (const type of clicks) flushSync(() => target.dispatchEvent(made(type)));
      return;
    }
  }
  // Rendered before the next input: a tool chosen by a key takes the mouse press after it.
  flushSync(() => target.dispatchEvent(event));
}

// Between sessions the canvas holds one dimmed pixel stretched over the window: whichever frame
// of the page reaches the screen first in the next session already looks like its start, and
// the canvas costs nothing while idle.
function emptyCanvas(canvas: HTMLCanvasElement | null): void {
  if (!canvas) return;
  canvas.width = 1;
  canvas.height = 1;
  canvas.style.width = '100%';
  canvas.style.height = '100%';
  const context = canvas.getContext('2d');
  if (!context) return;
  context.fillStyle = DIM;
  context.fillRect(0, 0, 1, 1);
}

export default function Overlay({ monitorId }: { monitorId: number }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [controller] = useState(
    () =>
      new OverlayController(monitorId, api, {
        viewport,
        makeSource,
        clearCanvas: () => emptyCanvas(canvasRef.current),
        replay,
      }),
  );
  const view = useSyncExternalStore(controller.subscribe, controller.getView);

  // Page start: the session comes by "capture:start" or, when that went out before this page
  // existed, by overlay_info.
  useEffect(() => {
    let gone = false;
    const target = { kind: 'WebviewWindow', label: getCurrentWindow().label };
    const unlisteners = [
      listen<OverlayInfo>('capture:start', (event) => controller.startSession(event.payload), { target }),
      listen('capture:reset', () => controller.reset(), { target }),
      listen('capture:lock', () => controller.lock(), { target }),
      listen<{ x: number; y: number }>('cursor:move', (event) => controller.cursorMoved(event.payload), { target }),
    ];
    api.debugOptions().then((options) => {
      if (!gone) controller.setDebug(options?.enabled === true);
    }, noop);
    api.overlayInfo(monitorId).then(
      (info) => {
        if (!gone) controller.pageStarted(info);
      },
      () => {
        if (!gone) controller.pageStarted(null);
      },
    );
    const preload = setTimeout(() => {
      // A failure shows when the editor is needed; nothing to do for a background load.
      import('./InPlaceEditor').catch(noop);
    }, IN_PLACE_EDITOR_PRELOAD_MS);
    return () => {
      gone = true;
      clearTimeout(preload);
      for (const unlisten of unlisteners) unlisten.then((remove) => remove());
    };
  }, [controller, monitorId]);

  // A record session needs the record toolbar as soon as a region is drawn.
  useEffect(() => {
    if (view.mode === 'record') import('./Recorder').catch(noop);
  }, [view.mode]);

  // At most one paint per display frame.
  useEffect(() => {
    let frame = 0;
    const paint = () => {
      frame = 0;
      const canvas = canvasRef.current;
      const scene = controller.scene();
      if (!canvas) return;
      if (!scene) return emptyCanvas(canvas);
      const ratio = window.devicePixelRatio || 1;
      const { width, height } = viewport();
      const deviceWidth = Math.round(width * ratio);
      const deviceHeight = Math.round(height * ratio);
      if (canvas.width !== deviceWidth || canvas.height !== deviceHeight) {
        canvas.width = deviceWidth;
        canvas.height = deviceHeight;
      }
      if (canvas.style.width !== `${width}px` || canvas.style.height !== `${height}px`) {
        canvas.style.width = `${width}px`;
        canvas.style.height = `${height}px`;
      }
      const context = canvas.getContext('2d');
      if (!context) return;
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      paintScene(context, scene, { width, height });
    };
    const request = () => {
      if (!frame) frame = requestAnimationFrame(paint);
    };
    const unsubscribe = controller.subscribe(request);
    window.addEventListener('resize', request);
    request();
    return () => {
      unsubscribe();
      window.removeEventListener('resize', request);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [controller]);

  // Every key and mouse event passes the controller first, before anything else on the page sees
  // it: what the page cannot take yet is held and handed over later, in order.
  useEffect(() => {
    const types = ['keydown', 'mousedown', 'mousemove', 'mouseup', 'click', 'dblclick'] as const;
    const onInput = (event: Event) => {
      const input = heldInput(event);
      if (!(input ? controller.hold(input) : controller.holdsClick())) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    for (const type of types) window.addEventListener(type, onInput, { capture: true });
    return () => {
      for (const type of types) window.removeEventListener(type, onInput, { capture: true });
    };
  }, [controller]);

  // Moves and releases are followed on the whole window, so a drag that leaves it still ends.
  useEffect(() => {
    const onMove = (event: MouseEvent) => controller.mouseMove({ x: event.clientX, y: event.clientY }, inInPlaceLayer(event.target));
    const onUp = (event: MouseEvent) => controller.mouseUp({ x: event.clientX, y: event.clientY }, buttonOf(event));
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && controller.escape()) event.preventDefault();
    };
    const onContextMenu = (event: Event) => event.preventDefault();
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    window.addEventListener('keydown', onKey);
    window.addEventListener('contextmenu', onContextMenu);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('contextmenu', onContextMenu);
    };
  }, [controller]);

  const onMouseDown = (event: ReactMouseEvent) => {
    const point = { x: event.clientX, y: event.clientY };
    if (controller.mouseDown(point, buttonOf(event.nativeEvent), inInPlaceLayer(event.target))) event.preventDefault();
  };
  const onMouseEnter = () => {
    if (controller.mayTakeFocus()) getCurrentWindow().setFocus().catch(noop);
  };

  const showHint = view.ready && view.phase === 'select' && !view.dragging && !view.lockedByOther;
  const common = view.crop && {
    crop: view.crop,
    scale: controller.cssPerImagePixel(),
    hidden: view.hidden,
    settings: view.settings,
    session: view.session,
    monitorId: controller.monitorId,
  };
  return (
    <div className="overlay" style={view.cursor ? { cursor: view.cursor } : undefined} onMouseDown={onMouseDown} onMouseEnter={onMouseEnter}>
      <canvas ref={canvasRef} className="overlay-canvas" />
      {showHint && (
        <div className="overlay-hint">
          {view.mode === 'record' ? 'Drag to select the area to record' : 'Drag to select an area'}
          {HINT_SEPARATOR}
          <kbd>Esc</kbd>
          {' to cancel'}
        </div>
      )}
      {view.phase === 'annotate' &&
        common &&
        (view.mode === 'record' ? (
          <InPlaceLayer
            mode="record"
            {...common}
            onToggleMic={controller.onToggleMic}
            onStart={controller.onStart}
            onCancel={controller.onCancel}
          />
        ) : (
          <InPlaceLayer
            mode="screenshot"
            {...common}
            source={view.source}
            needPixels={controller.needPixels}
            onLockChange={controller.onLockChange}
            onReady={controller.onEditorReady}
            log={controller.debugLine}
          />
        ))}
      {view.error !== null && <div className="overlay-hint overlay-error">{view.error}</div>}
    </div>
  );
}
