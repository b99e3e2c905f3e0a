// In-place annotation on a capture overlay: the annotation canvas exactly over the selection and
// the floating toolbar beside it. Loaded by the overlay ahead of need.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../api';
import { inPlaceKey, type InPlaceAction, type KeyPress } from '../annotate/engine/keys';
import { Toolbar } from '../annotate/Toolbar';
import { useActionGuard } from '../annotate/useActionGuard';
import type { InPlaceEditorProps } from '../overlay/inPlaceProps';
import { placeToolbar, selectionOnPage, useBarSize, type PageRect } from '../overlay/placement';
import type { Anchor, Drawing } from '../types';
import { formatAccelerator } from './hotkeyAccelerator';
import { AnnotatorCanvas } from '../annotate/engine/AnnotatorCanvas';
import { lastExport, releaseCanvas, useAnnotator } from '../annotate/useAnnotator';
import { readsImage } from '../annotate/tools';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [formatAccelerator];

export const TOAST_MS = 6000;

// The image pixelated shapes read: the monitor image itself when the selection covers it, else
// the selected part copied out once.
function useCroppedImage(source: HTMLCanvasElement | null, crop: InPlaceEditorProps['crop']): HTMLCanvasElement | null {
  const image = useMemo(() => {
    if (!source) return null;
    if (crop.x === 0 && crop.y === 0 && crop.width === source.width && crop.height === source.height) return source;
    const canvas = document.createElement('canvas');
    canvas.width = crop.width;
    canvas.height = crop.height;
    canvas.getContext('2d')?.drawImage(source, crop.x, crop.y, crop.width, crop.height, 0, 0, crop.width, crop.height);
    return canvas;
  }, [source, crop.x, crop.y, crop.width, crop.height]);
  useEffect(
    () => () => {
      if (image && image !== source) releaseCanvas(image);
    },
    [image, source],
  );
  return image;
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

function insideRect(rect: PageRect, x: number, y: number): boolean {
  return rect.x <= x && x <= rect.x + rect.width && rect.y <= y && y <= rect.y + rect.height;
}

const noLog = (): void => undefined;

function keyPress(event: KeyboardEvent): KeyPress {
  const { key, ctrlKey, shiftKey, altKey, metaKey } = event;
  return { key, ctrlKey, shiftKey, altKey, metaKey };
}

export default function InPlaceEditor({ source, needPixels, crop, scale, hidden, onLockChange, onReady, settings, session, monitorId, log = noLog }: InPlaceEditorProps) {
  // Null until a tool that reads the image asks for it: the native frozen image shows beneath.
  const image = useCroppedImage(source, crop);
  const annotator = useAnnotator({
    width: crop.width,
    height: crop.height,
    scale,
    pixelRatio: 1 / scale,
    initialTool: null,
    initialColor: settings?.annotationColor,
    initialStrokeLevel: settings?.annotationStroke,
  });
  const { busy, toast, showToast, hideToast, guard } = useActionGuard(TOAST_MS);
  const [view, setView] = useState(viewport);
  const barRef = useRef<HTMLDivElement>(null);
  const barSize = useBarSize(barRef);
  // Cleared when this editor goes: a late answer then belongs to a session that is over.
  const alive = useRef(true);

  const selection = selectionOnPage(crop, scale);
  const position = placeToolbar(selection, barSize, view);

  // Timings for the debug log: when a tool was first chosen, and when the canvas showed.
  const firstTool = useRef<number | null>(null);
  if (annotator.tool !== null && firstTool.current === null) firstTool.current = performance.now();
  useEffect(() => log(`in-place tool ${annotator.tool ?? 'none'}`), [annotator.tool, log]);
  useEffect(() => {
    if (annotator.shapes.length > 0) log(`in-place shapes ${annotator.shapes.length}`);
  }, [annotator.shapes.length, log]);
  // The texts as committed, for tests that type into the text tool.
  const texts = JSON.stringify(annotator.shapes.flatMap((shape) => (shape.type === 'text' ? [shape.text] : [])));
  useEffect(() => {
    if (texts !== '[]') log(`in-place texts ${texts}`);
  }, [texts, log]);
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        const now = performance.now();
        const sinceTool = firstTool.current === null ? 'before any tool' : `${Math.round(now - firstTool.current)} ms after the first tool`;
        log(`in-place canvas ready ${crop.width}x${crop.height}, ${sinceTool}`);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [crop.width, crop.height, log]);

  // The pixels are fetched when a tool that reads them is first chosen, so they are usually in
  // before its first shape is drawn; such a shape shows its effect once they are.
  useEffect(() => {
    if (readsImage(annotator.tool)) needPixels().catch(() => undefined);
  }, [annotator.tool, needPixels]);

  // The image as the stage last drew it, and the exports waiting for it.
  const drawnImage = useRef<HTMLCanvasElement | null>(null);
  const imageWaiters = useRef<(() => void)[]>([]);
  useEffect(() => {
    drawnImage.current = image;
    if (!image) return;
    const waiters = imageWaiters.current;
    imageWaiters.current = [];
    for (const resolve of waiters) resolve();
  }, [image]);
  const usesImage = useRef(false);
  usesImage.current = annotator.shapes.some((shape) => readsImage(shape.type));
  // An export with a pixelated shape waits until the stage shows it over the real pixels.
  const imageDrawn = useCallback(async () => {
    if (!usesImage.current || drawnImage.current) return;
    await needPixels();
    if (drawnImage.current) return;
    await new Promise<void>((resolve) => imageWaiters.current.push(resolve));
  }, [needPixels]);

  const locked = annotator.tool !== null || annotator.shapes.length > 0 || annotator.history.canUndo;
  useEffect(() => onLockChange(locked), [locked, onLockChange]);

  useEffect(() => {
    alive.current = true;
    const onResize = () => setView(viewport());
    window.addEventListener('resize', onResize);
    return () => {
      alive.current = false;
      window.removeEventListener('resize', onResize);
    };
  }, []);

  // Ends this editor's own capture session, and only while this editor still shows it: an answer
  // that comes after the session ended must not end a newer one.
  const endCapture = useCallback(() => {
    if (!alive.current) return;
    api.cancelCapture(session).catch(() => undefined);
  }, [session]);

  // One action at a time; `step` gets the image to hand over: the drawing alone, which native code
  // lays over the frozen image it holds (far less to move than the flattened region), with the
  // text being edited in it.
  const run = useCallback(
    (step: (drawing: () => Drawing) => Promise<unknown>) =>
      guard(async () => {
        annotator.finishText();
        const start = performance.now();
        await imageDrawn();
        await step(() => ({ monitorId, session, crop, ...annotator.renderLayer() }));
        log(
          `in-place action: exported in ${Math.round(lastExport.renderMs + lastExport.encodeMs)} ms (render ${Math.round(lastExport.renderMs)}, encode ${Math.round(lastExport.encodeMs)}), done in ${Math.round(performance.now() - start)} ms`,
        );
      }),
    [annotator.finishText, annotator.renderLayer, guard, imageDrawn, log, monitorId, session, crop],
  );

  const act = useCallback(
    (action: InPlaceAction, anchor?: Anchor) => {
      switch (action) {
        case 'copy':
          return run(async (drawing) => {
            await api.copyPng(drawing());
            endCapture();
          });
        case 'save':
          return run(async (drawing) => {
            await api.savePng(drawing());
            endCapture();
          });
        case 'saveAs':
          return run(async (drawing) => api.savePngAs(drawing()));
        case 'edit':
          return run(async (drawing) => api.editPng(drawing()));
        case 'upload':
          return run(async (drawing) => {
            const image = drawing();
            showToast('Uploading…');
            await api.uploadPng(image, anchor ?? selection);
            hideToast();
            endCapture();
          });
        case 'close':
          // Never held up by a running action: the overlays must not stay pinned over the screen
          // while a slow upload goes on; the upload finishes natively and its notice tells.
          endCapture();
          return undefined;
      }
    },
    [run, endCapture, showToast, hideToast, selection],
  );

  const live = useRef({ act, annotator, selection, image, onReady });
  live.current = { act, annotator, selection, image, onReady };

  useEffect(() => {
    // Taken at once, so that the tool a key chose takes the mouse event that follows it. A key
    // that comes while a shape is drawn acts once the shape is committed.
    const handle = (key: KeyboardEvent | KeyPress): boolean => {
      const { annotator: a, act: perform } = live.current;
      let taken = false;
      flushSync(() => {
        taken = a.handleKey(key);
      });
      if (taken) return true;
      const action = inPlaceKey(key);
      if (!action) return false;
      void perform(action);
      return true;
    };
    const onKey = (event: KeyboardEvent) => {
      const press = keyPress(event);
      if (live.current.annotator.afterShape(() => handle(press))) {
        event.preventDefault();
        return;
      }
      if (handle(event) && inPlaceKey(event)) event.preventDefault();
    };
    const onDoubleClick = (event: MouseEvent) => {
      const { annotator: a, selection: rect, act: perform } = live.current;
      if (event.button !== 0 || a.tool !== null || !insideRect(rect, event.clientX, event.clientY)) return;
      void perform('copy');
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('dblclick', onDoubleClick);
    live.current.onReady();
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('dblclick', onDoubleClick);
    };
  }, []);

  return (
    <div className="inplace" style={hidden ? { visibility: 'hidden' } : undefined}>
      <div
        className="inplace-stage"
        style={{
          left: selection.x,
          top: selection.y,
          width: selection.width,
          height: selection.height,
          pointerEvents: annotator.tool ? 'auto' : 'none',
        }}
      >
        <AnnotatorCanvas annotator={annotator} image={image} width={crop.width} height={crop.height} scale={scale} showImage={false} />
      </div>
      <div ref={barRef} className="floating-toolbar" style={{ left: position.left, top: position.top }}>
        <Toolbar
          floating
          tool={annotator.tool}
          color={annotator.color}
          strokeLevel={annotator.strokeLevel}
          canUndo={annotator.history.canUndo}
          canRedo={annotator.history.canRedo}
          hasSelection={annotator.selectedId !== null}
          busy={busy}
          onTool={annotator.setTool}
          onColor={annotator.setColor}
          onStroke={annotator.setStrokeLevel}
          onUndo={annotator.history.undo}
          onRedo={annotator.history.redo}
          onDelete={annotator.deleteSelected}
          onEdit={() => void act('edit')}
          onCopy={() => void act('copy')}
          onSave={() => void act('save')}
          onSaveAs={() => void act('saveAs')}
          onUpload={(anchor) => void act('upload', anchor)}
          onClose={() => void act('close')}
        />
        {toast && <div className={toast.error ? 'inplace-toast' : 'inplace-toast info'}>{toast.text}</div>}
      </div>
    </div>
  );
}
