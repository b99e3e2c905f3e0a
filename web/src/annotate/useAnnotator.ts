// The annotator shared by the in-place editor and the editor window: the shape list with its undo
// history, the drawing under the mouse, selection, text editing, keys and the export. The rules
// themselves live in ./engine; this hook keeps the state and wires them to the canvas.

import type Konva from 'konva';
import type { KonvaEventObject } from 'konva/lib/Node';
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../api';
import { encodeLayerRuns } from './engine/layerRuns';
import { dragDraft, finalDraft, imagePoint, pressShape, releaseDraft, commitText as commitTextTo, type Draft } from './engine/drawing';
import { historyOf, historyRedo, historySet, historyUndo, type History } from './engine/history';
import { InputOrder } from './engine/inputOrder';
import { annotatorKey, textBoxKey, typeKeys, type KeyPress } from './engine/keys';
import { patchSaver } from './engine/settingsPatch';
import { clampStrokeLevel, DEFAULT_STROKE_LEVEL, newShapeId, PALETTE, strokeWidthFor, type Shape, type TextShape, type ToolId } from './tools';

export interface AnnotatorOptions {
  // The image's size in image pixels.
  width: number;
  height: number;
  // Screen pixels per image pixel.
  scale: number;
  // Keeps strokes at their screen size when one image pixel is not one screen pixel.
  pixelRatio?: number;
  // null: no tool, the stage takes no mouse input.
  initialTool?: ToolId | null;
  initialColor?: string | null;
  initialStrokeLevel?: number | null;
}

export interface HistoryHandle<T> {
  value: T;
  set(next: T | ((present: T) => T)): void;
  undo(): void;
  redo(): void;
  reset(value: T): void;
  canUndo: boolean;
  canRedo: boolean;
}

export function useHistory<T>(initial: T): HistoryHandle<T> {
  const [history, setHistory] = useState<History<T>>(() => historyOf(initial));
  const set = useCallback((next: T | ((present: T) => T)) => setHistory((h) => historySet(h, next)), []);
  const undo = useCallback(() => setHistory(historyUndo), []);
  const redo = useCallback(() => setHistory(historyRedo), []);
  const reset = useCallback((value: T) => setHistory(historyOf(value)), []);
  return {
    value: history.present,
    set,
    undo,
    redo,
    reset,
    canUndo: history.past.length > 0,
    canRedo: history.future.length > 0,
  };
}

// One saver for the page: a pending patch still goes out when the component that made it is gone.
const saveStyle = patchSaver((patch) => api.updateSettings(patch));

export function useDebouncedSettings(): typeof saveStyle {
  return saveStyle;
}

export interface Annotator {
  history: HistoryHandle<Shape[]>;
  shapes: Shape[];
  draft: Draft | null;
  tool: ToolId | null;
  setTool(tool: ToolId | null): void;
  color: string;
  setColor(color: string): void;
  strokeLevel: number;
  setStrokeLevel(level: number): void;
  strokeWidth: number;
  pixelRatio: number;
  selectedId: string | null;
  setSelectedId(id: string | null): void;
  editingId: string | null;
  editingShape: TextShape | null;
  startEditText(id: string): void;
  commitText(value: string): void;
  // Commits the text being edited as its box holds it, at once: an export that follows shows the
  // text the user sees, not the one from before the editing (the box takes no part in it).
  finishText(): void;
  stageRef: RefObject<Konva.Stage | null>;
  layerRef: RefObject<Konva.Layer | null>;
  trRef: RefObject<Konva.Transformer | null>;
  reset(): void;
  updateShape(shape: Shape): void;
  deleteSelected(): void;
  onMouseDown(event: KonvaEventObject<MouseEvent>): void;
  onMouseMove(event: KonvaEventObject<MouseEvent>): void;
  onMouseUp(event?: KonvaEventObject<MouseEvent>): void;
  renderPng(): Promise<Uint8Array>;
  // The annotated image as RGBA rows at its own resolution.
  renderRgba(): { rgba: Uint8Array; width: number; height: number };
  // The drawing alone, without the image: the box holding every drawn pixel (image pixels; empty
  // when nothing is drawn) and that box's pixels as runs (engine/layerRuns.ts).
  renderLayer(): { layer: ImageBox; runs: Uint8Array };
  handleKey(event: KeyboardEvent | KeyPress): boolean;
  // The text box of the text being edited takes the keys that came for it outside the box (see
  // handleKey) through `take`, at once and whenever more come, and tells what it holds through
  // `value`; returns the detach.
  attachTextBox(take: (keys: KeyPress[]) => void, value: () => string): () => void;
  // Runs `step` now, or once the shape being drawn is committed; true when it waits.
  afterShape(step: () => void): boolean;
}

export interface ImageBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

const EMPTY: Shape[] = [];

export function useAnnotator(options: AnnotatorOptions): Annotator {
  const pixelRatio = options.pixelRatio && options.pixelRatio > 0 ? options.pixelRatio : 1;
  const history = useHistory<Shape[]>(EMPTY);
  const shapes = history.value;
  const [draft, setDraftState] = useState<Draft | null>(null);
  const [tool, setToolState] = useState<ToolId | null>(options.initialTool === undefined ? 'arrow' : options.initialTool);
  const [color, setColorState] = useState<string>(options.initialColor || PALETTE[0]);
  const [strokeLevel, setLevelState] = useState<number>(clampStrokeLevel(options.initialStrokeLevel ?? DEFAULT_STROKE_LEVEL));
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const stageRef = useRef<Konva.Stage | null>(null);
  const layerRef = useRef<Konva.Layer | null>(null);
  const trRef = useRef<Konva.Transformer | null>(null);
  const save = useDebouncedSettings();
  const strokeWidth = strokeWidthFor(strokeLevel, pixelRatio);

  // Mouse events come faster than renders: the handlers read and write these directly.
  const live = useRef({ ...options, pixelRatio, tool, color, strokeWidth, shapes, editingId, selectedId });
  live.current = { ...options, pixelRatio, tool, color, strokeWidth, shapes, editingId, selectedId };
  const drawing = useRef<{ draft: Draft } | null>(null);
  // Keys for the text being edited that its box could not take yet, and the box once it is there.
  const textKeys = useRef<{ held: KeyPress[]; take: ((keys: KeyPress[]) => void) | null; value: (() => string) | null }>({
    held: [],
    take: null,
    value: null,
  });
  const [order] = useState(() => new InputOrder());

  // Settings that arrive after the page started are taken over without being saved again.
  useEffect(() => {
    if (options.initialColor) setColorState(options.initialColor);
  }, [options.initialColor]);
  useEffect(() => {
    if (options.initialStrokeLevel) setLevelState(clampStrokeLevel(options.initialStrokeLevel));
  }, [options.initialStrokeLevel]);

  const setDraft = useCallback((next: Draft | null) => {
    drawing.current = next ? { draft: next } : null;
    setDraftState(next);
  }, []);

  const setTool = useCallback((next: ToolId | null) => {
    setToolState(next);
    if (next !== 'select') setSelectedId(null);
  }, []);

  const setColor = useCallback(
    (next: string) => {
      setColorState(next);
      save({ annotationColor: next });
    },
    [save],
  );

  const setStrokeLevel = useCallback(
    (level: number) => {
      const clamped = clampStrokeLevel(level);
      setLevelState(clamped);
      save({ annotationStroke: clamped });
    },
    [save],
  );

  const startEditText = useCallback((id: string) => {
    textKeys.current.held = [];
    setSelectedId(null);
    setEditingId(id);
  }, []);

  const commitText = useCallback(
    (value: string) => {
      const id = live.current.editingId;
      if (!id) return;
      live.current.editingId = null;
      textKeys.current.held = [];
      setEditingId(null);
      history.set((list) => commitTextTo(list, id, value));
    },
    [history.set],
  );

  const finishText = useCallback(() => {
    const id = live.current.editingId;
    if (!id) return;
    const boxes = textKeys.current;
    const shape = live.current.shapes.find((entry) => entry.id === id);
    const before = shape?.type === 'text' ? shape.text : '';
    const value = boxes.value ? boxes.value() : typeKeys(before, boxes.held).value;
    flushSync(() => commitText(value));
  }, [commitText]);

  const reset = useCallback(() => {
    history.reset(EMPTY);
    setDraft(null);
    setSelectedId(null);
    setEditingId(null);
    textKeys.current.held = [];
    order.reset();
  }, [history.reset, setDraft, order]);

  const updateShape = useCallback(
    (shape: Shape) => history.set((list) => list.map((entry) => (entry.id === shape.id ? shape : entry))),
    [history.set],
  );

  const deleteSelected = useCallback(() => {
    const id = live.current.selectedId;
    if (!id) return;
    history.set((list) => list.filter((entry) => entry.id !== id));
    setSelectedId(null);
  }, [history.set]);

  const pointer = useCallback((): { x: number; y: number } | null => {
    const { scale, width, height } = live.current;
    return imagePoint(stageRef.current?.getPointerPosition(), scale, { width, height });
  }, []);

  const onMouseDown = useCallback(
    (event: KonvaEventObject<MouseEvent>) => {
      const now = live.current;
      if (now.editingId || !now.tool) return;
      if (now.tool === 'select') {
        if (event.target === event.target.getStage()) setSelectedId(null);
        return;
      }
      if (event.evt.button !== 0) return;
      const at = pointer();
      if (!at) return;
      const press = pressShape(now.tool, at, {
        id: newShapeId(),
        color: now.color,
        strokeWidth: now.strokeWidth,
        pixelRatio: now.pixelRatio,
        shapes: now.shapes,
      });
      if (!press) return;
      if (press.kind === 'draft') {
        setDraft(press.draft);
        order.shapeStarted();
        return;
      }
      if (press.shape.type === 'text') event.evt.preventDefault();
      // Committed before the next input: canvas events are not the page's own, so their updates
      // would otherwise wait for a later render, and an Enter at once could export without them.
      // A text's box is there before the next input too.
      flushSync(() => {
        history.set((list) => [...list, press.shape]);
        if (press.edit) {
          live.current.editingId = press.shape.id;
          startEditText(press.shape.id);
        }
      });
    },
    [history.set, pointer, setDraft, startEditText, order],
  );

  const onMouseMove = useCallback(() => {
    const current = drawing.current;
    if (!current) return;
    const at = pointer();
    if (!at) return;
    setDraft(dragDraft(current.draft, at));
  }, [pointer, setDraft]);

  const onMouseUp = useCallback(() => {
    const current = drawing.current;
    if (!current) return;
    drawing.current = null;
    // The drag ends where the mouse was let go, also when the moves before it were coalesced away.
    const at = pointer();
    const kept = releaseDraft(at ? finalDraft(current.draft, at) : current.draft);
    flushSync(() => {
      setDraft(null);
      if (kept) history.set((list) => [...list, kept]);
    });
    order.shapeEnded();
  }, [history.set, pointer, setDraft, order]);

  const renderPng = useCallback(async (): Promise<Uint8Array> => {
    const stage = stageRef.current;
    if (!stage) throw 'nothing to export';
    const start = performance.now();
    const bitmap = renderImage(stage, trRef.current, live.current.width, live.current.height);
    const rendered = performance.now();
    try {
      const blob = await new Promise<Blob | null>((resolve) => bitmap.toBlob(resolve, 'image/png'));
      if (!blob) throw 'toBlob failed';
      const bytes = new Uint8Array(await blob.arrayBuffer());
      lastExport.renderMs = rendered - start;
      lastExport.encodeMs = performance.now() - rendered;
      return bytes;
    } finally {
      releaseCanvas(bitmap);
    }
  }, []);

  const renderRgba = useCallback(() => {
    const stage = stageRef.current;
    if (!stage) throw 'nothing to export';
    const { width, height } = live.current;
    const start = performance.now();
    const bitmap = renderImage(stage, trRef.current, width, height, true);
    const rendered = performance.now();
    try {
      const context = bitmap.getContext('2d', { willReadFrequently: true });
      if (!context) throw 'nothing to export';
      const pixels = context.getImageData(0, 0, width, height);
      lastExport.renderMs = rendered - start;
      lastExport.encodeMs = performance.now() - rendered;
      return { rgba: new Uint8Array(pixels.data.buffer), width, height };
    } finally {
      releaseCanvas(bitmap);
    }
  }, []);

  const renderLayer = useCallback(() => {
    const stage = stageRef.current;
    if (!stage) throw 'nothing to export';
    const start = performance.now();
    const drawn = renderDrawing(stage, trRef.current, live.current.width, live.current.height);
    const rendered = performance.now();
    if (!drawn) {
      lastExport.renderMs = rendered - start;
      lastExport.encodeMs = 0;
      return { layer: { x: 0, y: 0, width: 0, height: 0 }, runs: new Uint8Array(0) };
    }
    const { box, canvas } = drawn;
    try {
      const context = canvas.getContext('2d', { willReadFrequently: true });
      if (!context) throw 'nothing to export';
      const runs = encodeLayerRuns(context.getImageData(0, 0, box.width, box.height).data);
      lastExport.renderMs = rendered - start;
      lastExport.encodeMs = performance.now() - rendered;
      return { layer: box, runs };
    } finally {
      releaseCanvas(canvas);
    }
  }, []);

  const handleKey = useCallback(
    (event: KeyboardEvent | KeyPress): boolean => {
      // A key for the text being edited that came outside its box (typed before the box was
      // there, or while it had not the focus) still goes into it.
      if (live.current.editingId !== null && textBoxKey(event)) {
        if ('preventDefault' in event) event.preventDefault();
        const { key, ctrlKey, shiftKey, altKey, metaKey } = event;
        const boxes = textKeys.current;
        if (boxes.take) boxes.take([{ key, ctrlKey, shiftKey, altKey, metaKey }]);
        else boxes.held.push({ key, ctrlKey, shiftKey, altKey, metaKey });
        return true;
      }
      const action = annotatorKey(event, { editing: live.current.editingId !== null, hasSelection: live.current.selectedId !== null });
      if (!action) return false;
      const prevent = () => {
        if ('preventDefault' in event) event.preventDefault();
      };
      switch (action.kind) {
        case 'swallow':
          break;
        case 'undo':
          prevent();
          history.undo();
          break;
        case 'redo':
          prevent();
          history.redo();
          break;
        case 'deselect':
          prevent();
          setSelectedId(null);
          break;
        case 'delete':
          prevent();
          deleteSelected();
          break;
        case 'tool':
          setTool(action.tool);
          break;
        case 'stroke':
          setStrokeLevel(action.level);
          break;
      }
      return true;
    },
    [history.undo, history.redo, deleteSelected, setTool, setStrokeLevel, order],
  );

  const afterShape = useCallback((step: () => void) => order.afterShape(step), [order]);

  const attachTextBox = useCallback((take: (keys: KeyPress[]) => void, value: () => string) => {
    const boxes = textKeys.current;
    boxes.take = take;
    boxes.value = value;
    const held = boxes.held;
    boxes.held = [];
    if (held.length > 0) take(held);
    return () => {
      if (boxes.take !== take) return;
      boxes.take = null;
      boxes.value = null;
    };
  }, []);

  const editingShape = useMemo(
    () => (shapes.find((shape) => shape.id === editingId && shape.type === 'text') as TextShape | undefined) ?? null,
    [shapes, editingId],
  );

  return {
    history,
    shapes,
    draft,
    tool,
    setTool,
    color,
    setColor,
    strokeLevel,
    setStrokeLevel,
    strokeWidth,
    pixelRatio,
    selectedId,
    setSelectedId,
    editingId,
    editingShape,
    startEditText,
    commitText,
    finishText,
    stageRef,
    layerRef,
    trRef,
    reset,
    updateShape,
    deleteSelected,
    onMouseDown,
    onMouseMove,
    onMouseUp,
    renderPng,
    renderRgba,
    renderLayer,
    handleKey,
    afterShape,
    attachTextBox,
  };
}

// Draws the stage at scale 1 (one bitmap pixel per image pixel) without the transform frame.
// Drawn at scale 1 rather than at its own scale with a pixel ratio of 1/scale: at a zoom such as
// 0.33 that bitmap would come out a pixel short, its size being rounded down.
function atImageScale<T>(stage: Konva.Stage, frame: Konva.Transformer | null, draw: () => T): T {
  const frameShown = frame?.visible() ?? false;
  const scale = { x: stage.scaleX(), y: stage.scaleY() };
  frame?.visible(false);
  stage.scale({ x: 1, y: 1 });
  try {
    return draw();
  } finally {
    stage.scale(scale);
    frame?.visible(frameShown);
  }
}

// The whole stage at one bitmap pixel per image pixel.
function renderImage(stage: Konva.Stage, frame: Konva.Transformer | null, width: number, height: number, forReading = false): HTMLCanvasElement {
  const shapes = atImageScale(stage, frame, () => stage.toCanvas({ x: 0, y: 0, width, height, pixelRatio: 1 }));
  return forReading ? readableCopy(shapes) : shapes;
}

// The canvas copied into one kept in system memory, which gives its pixels without a slow
// readback; the original is released.
function readableCopy(shapes: HTMLCanvasElement): HTMLCanvasElement {
  const copy = document.createElement('canvas');
  copy.width = shapes.width;
  copy.height = shapes.height;
  const context = copy.getContext('2d', { willReadFrequently: true });
  if (!context) {
    releaseCanvas(copy);
    releaseCanvas(shapes);
    throw 'nothing to export';
  }
  context.drawImage(shapes, 0, 0);
  releaseCanvas(shapes);
  return copy;
}

// Antialiasing and round caps may reach a little past the shapes' measured box.
const DRAWING_MARGIN = 8;

// The shapes' box, with each text's box grown by its font size: glyph ink (accents, descenders,
// italics) passes the text's advance box, by more the larger the text.
function drawnRect(stage: Konva.Stage): { x: number; y: number; width: number; height: number } {
  const rect = stage.getClientRect();
  let left = rect.x;
  let top = rect.y;
  let right = rect.x + rect.width;
  let bottom = rect.y + rect.height;
  for (const node of stage.find('Text')) {
    if (!node.isVisible()) continue;
    const box = node.getClientRect();
    const reach = (node as Konva.Text).fontSize() * Math.abs(node.getAbsoluteScale().y);
    left = Math.min(left, box.x - reach);
    top = Math.min(top, box.y - reach);
    right = Math.max(right, box.x + box.width + reach);
    bottom = Math.max(bottom, box.y + box.height + reach);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// Only the part of the stage that holds the shapes, in a canvas of its own that reads back fast;
// null when nothing is drawn.
function renderDrawing(stage: Konva.Stage, frame: Konva.Transformer | null, width: number, height: number): { box: ImageBox; canvas: HTMLCanvasElement } | null {
  return atImageScale(stage, frame, () => {
    const rect = drawnRect(stage);
    if (!(rect.width > 0 || rect.height > 0)) return null;
    const left = Math.max(0, Math.floor(rect.x) - DRAWING_MARGIN);
    const top = Math.max(0, Math.floor(rect.y) - DRAWING_MARGIN);
    const right = Math.min(width, Math.ceil(rect.x + rect.width) + DRAWING_MARGIN);
    const bottom = Math.min(height, Math.ceil(rect.y + rect.height) + DRAWING_MARGIN);
    if (!(right > left && bottom > top)) return null;
    const box = { x: left, y: top, width: right - left, height: bottom - top };
    return { box, canvas: readableCopy(stage.toCanvas({ ...box, pixelRatio: 1 })) };
  });
}

// How long the last export took, for the pages' debug lines.
export const lastExport = { renderMs: 0, encodeMs: 0 };

export function releaseCanvas(canvas: HTMLCanvasElement | null | undefined): void {
  if (!canvas) return;
  canvas.width = 0;
  canvas.height = 0;
}
