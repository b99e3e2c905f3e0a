// The editor window's page: the waiting image on the annotation canvas under the docked toolbar,
// with zoom, the actions and a status bar.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, errorMessage, getCurrentWindow, listen } from '../api';
import { editorKey, type EditorAction } from '../annotate/engine/keys';
import { Toolbar } from '../annotate/Toolbar';
import { toolInfo } from '../annotate/tools';
import { useActionGuard } from '../annotate/useActionGuard';
import { fitZoom, zoomStep } from '../annotate/zoom';
import type { Anchor, Bytes, Settings } from '../types';
import { formatAccelerator } from './hotkeyAccelerator';
import { reportControls } from './controlReport';
import { AnnotatorCanvas } from '../annotate/engine/AnnotatorCanvas';
import { useAnnotator } from '../annotate/useAnnotator';
import { nextMarkerNumber } from '../annotate/engine/drawing';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [formatAccelerator];

export const TOAST_MS = 2500;
export const ERROR_TOAST_MS = 6000;

interface Loaded {
  image: HTMLImageElement;
  url: string;
}

async function loadPendingImage(): Promise<Loaded> {
  const bytes = await api.pendingImage();
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch {
    URL.revokeObjectURL(url);
    throw 'cannot decode screenshot';
  }
  return { image, url };
}

export default function Editor() {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [zoom, setZoom] = useState(1);
  const [viewportSize, setViewportSize] = useState({ w: 0, h: 0 });
  const { busy, toast, showToast, guard } = useActionGuard(TOAST_MS, ERROR_TOAST_MS);
  const fitted = useRef<HTMLImageElement | null>(null);
  const viewportRef = useRef<HTMLDivElement | null>(null);

  const image = loaded?.image ?? null;
  const width = image?.naturalWidth ?? 1;
  const height = image?.naturalHeight ?? 1;
  const annotator = useAnnotator({
    width,
    height,
    scale: zoom,
    pixelRatio: window.devicePixelRatio || 1,
    initialColor: settings?.annotationColor,
    initialStrokeLevel: settings?.annotationStroke,
  });

  const load = useCallback(async () => {
    try {
      const next = await loadPendingImage();
      setLoaded((old) => {
        if (old) URL.revokeObjectURL(old.url);
        return next;
      });
      setLoadError(null);
      annotator.reset();
      getCurrentWindow()
        .setTitle(`Brimlow – ${next.image.naturalWidth} × ${next.image.naturalHeight}`)
        .catch(() => undefined);
    } catch (error) {
      setLoadError(errorMessage(error));
    }
  }, [annotator.reset]);

  useEffect(() => {
    void load();
    api.getSettings().then(setSettings, (error: unknown) => console.warn('reading the settings failed:', error));
    const unlisten = listen('editor:reload', () => void load());
    return () => void unlisten.then((remove) => remove());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // For tests that drive the window (debug log on): where its controls are, once the image shows.
  useEffect(() => {
    if (!image) return;
    let gone = false;
    let stop: (() => void) | null = null;
    api.debugOptions().then(
      (options) => {
        if (options?.enabled !== true || gone) return;
        stop = reportControls('editor page', (message) => void api.debugLog(message).catch(() => undefined));
      },
      () => undefined,
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [image]);

  // The viewport's inner size, followed continuously.
  const observer = useRef<ResizeObserver | null>(null);
  const viewportCallback = useCallback((element: HTMLDivElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    viewportRef.current = element;
    if (!element) return;
    const measure = () => setViewportSize({ w: element.clientWidth, h: element.clientHeight });
    measure();
    observer.current = new ResizeObserver(measure);
    observer.current.observe(element);
  }, []);

  // Each new image is fitted once, as soon as the viewport has a width.
  useLayoutEffect(() => {
    if (!image || fitted.current === image || viewportSize.w === 0) return;
    fitted.current = image;
    setZoom(fitZoom({ width: image.naturalWidth, height: image.naturalHeight }, viewportSize));
  }, [image, viewportSize]);

  // One action at a time; `step` gets the image through the export it calls, with the text being
  // edited in it.
  const run = useCallback(
    (step: (png: () => Promise<Bytes>) => Promise<void>) =>
      guard(() => {
        annotator.finishText();
        return step(() => annotator.renderPng());
      }),
    [annotator.finishText, annotator.renderPng, guard],
  );

  const act = useCallback(
    (action: EditorAction, anchor?: Anchor | null) => {
      const fit = () => setZoom(fitZoom(image ? { width: image.naturalWidth, height: image.naturalHeight } : null, viewportSize));
      switch (action) {
        case 'copy':
          return run(async () => {
            const { rgba, width: w, height: h } = annotator.renderRgba();
            await api.copyRgba(rgba, w, h);
            showToast('Copied to clipboard');
          });
        case 'save':
          return run(async (png) => showToast(`Saved to ${await api.savePng(await png())}`));
        case 'saveAs':
          return run(async (png) => {
            const path = await api.savePngAs(await png());
            if (path) showToast(`Saved to ${path}`);
          });
        case 'upload':
          return run(async (png) => {
            const bytes = await png();
            showToast('Uploading…');
            await api.uploadPng(bytes, anchor ?? null);
            showToast('Link copied');
          });
        case 'zoomIn':
          return setZoom((z) => zoomStep(z, 1));
        case 'zoomOut':
          return setZoom((z) => zoomStep(z, -1));
        case 'fit':
          return fit();
        case 'close':
          return void getCurrentWindow()
            .close()
            .catch(() => undefined);
      }
    },
    [run, showToast, image, viewportSize, annotator.renderRgba],
  );

  const live = useRef({ act, annotator });
  live.current = { act, annotator };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (live.current.annotator.handleKey(event)) return;
      const action = editorKey(event);
      if (!action) return;
      event.preventDefault();
      void live.current.act(action);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Ctrl with the wheel zooms instead of scrolling; needs a listener that may prevent the scroll.
  useEffect(() => {
    const element = viewportRef.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey) return;
      event.preventDefault();
      setZoom((z) => zoomStep(z, event.deltaY < 0 ? 1 : -1));
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    return () => element.removeEventListener('wheel', onWheel);
  }, [image, loadError]);

  if (!image || loadError !== null) {
    return (
      <div className="editor">
        <div className="empty-state">
          {loadError === null ? (
            'Loading…'
          ) : (
            <>
              <span>No screenshot to edit yet.</span>
              <button type="button" onClick={() => void api.startCapture().catch(() => undefined)}>
                Capture a region
              </button>
            </>
          )}
        </div>
      </div>
    );
  }

  const tool = toolInfo(annotator.tool);
  return (
    <div className="editor">
      <Toolbar
        tool={annotator.tool}
        color={annotator.color}
        strokeLevel={annotator.strokeLevel}
        zoom={zoom}
        canUndo={annotator.history.canUndo}
        canRedo={annotator.history.canRedo}
        hasSelection={annotator.selectedId !== null}
        busy={busy}
        onTool={(next) => annotator.setTool(next ?? 'select')}
        onColor={annotator.setColor}
        onStroke={annotator.setStrokeLevel}
        onUndo={annotator.history.undo}
        onRedo={annotator.history.redo}
        onDelete={annotator.deleteSelected}
        onZoom={(direction) => void act(direction > 0 ? 'zoomIn' : 'zoomOut')}
        onFit={() => void act('fit')}
        onCopy={() => void act('copy')}
        onSave={() => void act('save')}
        onSaveAs={() => void act('saveAs')}
        onUpload={(anchor) => void act('upload', anchor)}
        onClose={() => void act('close')}
      />
      <div className="canvas-viewport" ref={viewportCallback}>
        <AnnotatorCanvas annotator={annotator} image={image} width={width} height={height} scale={zoom} />
      </div>
      <div className="statusbar">
        <span>{`${width} × ${height}`}</span>
        {tool && <span>{tool.label}</span>}
        {annotator.tool === 'number' && <span>{`next: ${nextMarkerNumber(annotator.shapes)}`}</span>}
        {toast && <span className={toast.error ? 'toast error' : 'toast'}>{toast.text}</span>}
      </div>
    </div>
  );
}
