import { afterEach, describe, expect, it, vi } from 'vitest';
import { commitText, finalDraft, nextMarkerNumber, pressShape, releaseDraft, dragDraft, movedShape, resizedShape, imagePoint, type Draft } from '../../src/annotate/engine/drawing';
import { InputOrder } from '../../src/annotate/engine/inputOrder';
import { historyOf, historyRedo, historySet, historyUndo, HISTORY_LIMIT } from '../../src/annotate/engine/history';
import { annotatorKey, editorKey, inPlaceKey, typeKeys, type KeyPress } from '../../src/annotate/engine/keys';
import { pixelate, pixelateBlockSize, pixelateSource } from '../../src/annotate/engine/pixelate';
import { patchSaver } from '../../src/annotate/engine/settingsPatch';
import { arrowHead, clampStrokeLevel, markerRadius, newShapeId, strokeWidthFor, textFontSize, type BoxShape, type Shape } from '../../src/annotate/tools';
import { fitZoom, zoomStep } from '../../src/annotate/zoom';

const base = { color: '#ff3b30', strokeWidth: 4 };
const marker = (id: string, n: number): Shape => ({ ...base, id, type: 'number', x: 0, y: 0, n, radius: 14 });

describe('sizes', () => {
  it.each([
    // level, stroke width, text font size, marker radius, arrow head length, arrow head width
    [1, 2, 17, 11, 11, 10],
    [2, 3, 21, 13, 14.5, 13],
    [3, 4, 24, 14, 18, 16],
    [4, 6, 31, 17, 25, 22],
    [5, 8, 38, 20, 32, 28],
  ])('level %i', (level, width, font, radius, headLength, headWidth) => {
    const w = strokeWidthFor(level);
    expect([w, textFontSize(w), markerRadius(w), arrowHead(w).length, arrowHead(w).width]).toEqual([width, font, radius, headLength, headWidth]);
  });

  it.each([
    [0, 3],
    [7, 5],
    [2.6, 3],
    [2.5, 3],
    [-4, 1],
    [Number.NaN, 3],
    [undefined, 3],
  ])('clamps the stroke level %s to %i', (given, level) => {
    expect(clampStrokeLevel(given)).toBe(level);
  });

  it('scales the sizes by the pixel ratio', () => {
    // On a 4K overlay shown at 1/2: strokes of 2 image px per screen px.
    expect(strokeWidthFor(3, 2)).toBe(8);
    expect(textFontSize(8, 2)).toBe(48);
    expect(markerRadius(8, 2)).toBe(28);
  });

  it('makes ids unique and usable as node ids', () => {
    const ids = new Set(Array.from({ length: 50 }, newShapeId));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[a-z0-9]+-\d+$/);
  });
});

describe('drawing', () => {
  const press = (tool: Parameters<typeof pressShape>[0], shapes: Shape[] = []) =>
    pressShape(tool, { x: 10, y: 20 }, { id: 'n', color: '#ff3b30', strokeWidth: 4, pixelRatio: 1, shapes });
  const drawn = (tool: Parameters<typeof pressShape>[0], ...moves: [number, number][]) => {
    const started = press(tool);
    if (started?.kind !== 'draft') throw new Error('no draft');
    let draft: Draft = started.draft;
    for (const [x, y] of moves) draft = dragDraft(draft, { x, y });
    return releaseDraft(draft);
  };

  it.each([
    ['a 2 x 50 box is dropped', 'rect', [12, 70], null],
    ['a 3 x 3 box is kept', 'rect', [13, 23], { x: 10, y: 20, width: 3, height: 3 }],
    ['a box drawn up and left is stored from its top-left', 'ellipse', [4, 2], { x: 4, y: 2, width: 6, height: 18 }],
    ['an arrow of 3.9 px is dropped', 'arrow', [13.9, 20], null],
    ['an arrow of 4 px is kept', 'arrow', [14, 20], { points: [10, 20, 14, 20] }],
  ] as const)('%s', (_name, tool, to, expected) => {
    const shape = drawn(tool, [...to]);
    if (expected === null) expect(shape).toBeNull();
    else expect(shape).toMatchObject(expected);
  });

  it('ends a drag where the mouse was let go, even without a move before it', () => {
    const started = press('rect');
    if (started?.kind !== 'draft') throw new Error('no draft');
    expect(releaseDraft(finalDraft(started.draft, { x: 60, y: 70 }))).toMatchObject({ width: 50, height: 50 });
    const pen = press('pen');
    if (pen?.kind !== 'draft') throw new Error('no draft');
    // A pen click let go where it started leaves nothing.
    expect(releaseDraft(finalDraft(pen.draft, { x: 10, y: 20 }))).toBeNull();
  });

  it('keeps a pen stroke only once it moved', () => {
    expect(drawn('pen')).toBeNull();
    expect(drawn('pen', [11, 21], [12, 25])).toMatchObject({ type: 'pen', points: [10, 20, 11, 21, 12, 25] });
  });

  it('adds text and markers at once, numbering markers by count without renumbering', () => {
    expect(press('text')).toMatchObject({ kind: 'add', edit: true, shape: { type: 'text', text: '', fontSize: 24 } });
    expect(press('select')).toBeNull();
    // Markers 1, 2, 3 with 2 deleted: the next one shows 3 again.
    const shapes = [marker('a', 1), marker('c', 3)];
    expect(nextMarkerNumber(shapes)).toBe(3);
    expect(press('number', shapes)).toMatchObject({ kind: 'add', edit: false, shape: { n: 3, radius: 14, x: 10, y: 20 } });
  });

  it('commits text without its trailing white space and drops an empty one', () => {
    const text: Shape = { ...base, id: 't', type: 'text', x: 0, y: 0, text: '', fontSize: 24 };
    expect(commitText([text], 't', '  word \n\n')).toEqual([{ ...text, text: '  word' }]);
    expect(commitText([text, marker('m', 1)], 't', ' \n ')).toEqual([marker('m', 1)]);
  });

  it('moves and resizes shapes by their node', () => {
    const ellipse: BoxShape = { ...base, id: 'e', type: 'ellipse', x: 10, y: 10, width: 20, height: 10 };
    expect(movedShape(ellipse, { x: 50, y: 50 })).toMatchObject({ x: 40, y: 45 });
    expect(movedShape({ ...base, id: 'p', type: 'pen', points: [1, 2, 3, 4] }, { x: 10, y: 100 })).toMatchObject({ points: [11, 102, 13, 104] });
    expect(resizedShape(ellipse, { x: 30, y: 30, width: 20, height: 10, scaleX: 2, scaleY: 0.1 })).toMatchObject({ width: 40, height: 2, x: 10, y: 29 });
    const text: Shape = { ...base, id: 't', type: 'text', x: 0, y: 0, text: 'a', fontSize: 10 };
    expect(resizedShape(text, { x: 5, y: 6, width: 0, height: 0, scaleX: 0.5, scaleY: 0.2 })).toMatchObject({ fontSize: 8, x: 5, y: 6 });
  });

  it('takes the pointer in image pixels, inside the image', () => {
    expect(imagePoint({ x: 50, y: -4 }, 0.5, { width: 80, height: 60 })).toEqual({ x: 80, y: 0 });
    expect(imagePoint(null, 0.5, { width: 80, height: 60 })).toBeNull();
  });
});

describe('undo history', () => {
  it('keeps at most 100 steps and empties the redo list on a change', () => {
    let h = historyOf(0);
    for (let i = 1; i <= 101; i++) h = historySet(h, i);
    expect(h.past).toHaveLength(HISTORY_LIMIT);
    let undos = 0;
    for (let last = h; (h = historyUndo(h)) !== last; last = h) undos++;
    expect(undos).toBe(100);
    expect(h.present).toBe(1);

    h = historyRedo(historyRedo(h));
    expect(h).toMatchObject({ present: 3, future: expect.arrayContaining([4]) });
    h = historySet(h, (n) => n * 10);
    expect(h).toMatchObject({ present: 30, future: [] });
    expect(historyRedo(h)).toBe(h);
  });

  it('takes no step for the very same value', () => {
    const list = [1];
    const h = historySet(historyOf(list), list);
    expect(h.past).toEqual([]);
  });
});

describe('remembering the style', () => {
  afterEach(() => vi.useRealTimers());

  it('sends one merged patch 400 ms after the last change, and logs a failure', async () => {
    vi.useFakeTimers();
    const send = vi.fn(() => Promise.reject('settings are locked'));
    const report = vi.fn();
    const save = patchSaver(send, 400, report);
    for (const colour of ['#111111', '#ffffff', '#0a84ff', '#34c759', '#bf5af2']) {
      save({ annotationColor: colour });
      await vi.advanceTimersByTimeAsync(90);
    }
    save({ annotationStroke: 5 });
    await vi.advanceTimersByTimeAsync(399);
    expect(send).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(send).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledWith({ annotationColor: '#bf5af2', annotationStroke: 5 });
    expect(report).toHaveBeenCalledWith('settings are locked');
    save({ annotationStroke: 1 });
    await vi.advanceTimersByTimeAsync(400);
    expect(send).toHaveBeenLastCalledWith({ annotationStroke: 1 });
  });
});

describe('keys', () => {
  const key = (k: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  const idle = { editing: false, hasSelection: false };
  const selected = { editing: false, hasSelection: true };

  it.each([
    ['r', key('r'), idle, { kind: 'tool', tool: 'rect' }],
    ['Shift+R', key('R', { shiftKey: true }), idle, { kind: 'tool', tool: 'rect' }],
    ['Ctrl+R', key('r', { ctrlKey: true }), idle, null],
    ['Alt+B', key('b', { altKey: true }), idle, null],
    ['4', key('4'), idle, { kind: 'stroke', level: 4 }],
    ['6', key('6'), idle, null],
    ['Ctrl+Z', key('z', { ctrlKey: true }), idle, { kind: 'undo' }],
    ['Ctrl+Shift+Z', key('Z', { ctrlKey: true, shiftKey: true }), idle, { kind: 'redo' }],
    ['Ctrl+Y', key('y', { ctrlKey: true }), idle, { kind: 'redo' }],
    ['Escape with a selection', key('Escape'), selected, { kind: 'deselect' }],
    ['Escape without', key('Escape'), idle, null],
    ['Backspace with a selection', key('Backspace'), selected, { kind: 'delete' }],
    ['Delete without', key('Delete'), idle, null],
    ['any key while editing text', key('Escape'), { editing: true, hasSelection: true }, { kind: 'swallow' }],
  ] as const)('annotator: %s', (_name, press, state, expected) => {
    expect(annotatorKey(press, state)).toEqual(expected);
  });

  it.each([
    [key('c', { ctrlKey: true }), 'copy', 'copy'],
    [key('C', { ctrlKey: true, shiftKey: true }), 'copy', 'copy'],
    [key('s', { ctrlKey: true }), 'save', 'save'],
    [key('S', { ctrlKey: true, shiftKey: true }), 'saveAs', 'saveAs'],
    [key('e', { ctrlKey: true }), 'edit', null],
    [key('U', { ctrlKey: true, shiftKey: true }), 'upload', 'upload'],
    [key('u', { ctrlKey: true }), null, null],
    [key('Enter'), 'copy', null],
    [key('Escape'), 'close', 'close'],
    [key('=', { ctrlKey: true }), null, 'zoomIn'],
    [key('+', { ctrlKey: true, shiftKey: true }), null, 'zoomIn'],
    [key('-', { ctrlKey: true }), null, 'zoomOut'],
    [key('0', { ctrlKey: true }), null, 'fit'],
  ] as const)('pages: %o → in place %s, editor %s', (press, inPlace, editor) => {
    expect(inPlaceKey(press)).toBe(inPlace);
    expect(editorKey(press)).toBe(editor);
  });

  const keys = (...names: string[]) => names.map((name) => (name === 'Shift+Enter' ? key('Enter', { shiftKey: true }) : key(name)));
  it.each([
    ['letters, in order, after the text there', 'a', keys('b', 'É', ' ', '😀'), { value: 'abÉ 😀', done: false, rest: [] }],
    ['Backspace takes one character, not half of one', 'x😀', keys('Backspace', 'y'), { value: 'xy', done: false, rest: [] }],
    ['Shift+Enter breaks the line, Enter ends; later keys are the page’s', '', keys('a', 'Shift+Enter', 'b', 'Enter', 'r'), { value: 'a\nb', done: true, rest: keys('r') }],
    ['Escape ends too', 'hi', keys('Escape'), { value: 'hi', done: true, rest: [] }],
    ['shortcuts type nothing', 'hi', [key('z', { ctrlKey: true }), key('Tab'), key('ArrowLeft')], { value: 'hi', done: false, rest: [] }],
  ] as const)('keys that came before the text box: %s', (_name, before, presses, expected) => {
    expect(typeKeys(before, presses)).toEqual(expected);
  });
});

describe('pixelate', () => {
  it('fills blocks anchored at the top-left with their mean, cutting the last ones at the edges', () => {
    // 5 x 3 pixels, blocks of 2: columns 0-1, 2-3, 4 and rows 0-1, 2.
    const grey = [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140];
    const data = new Uint8ClampedArray(grey.flatMap((v) => [v, 255 - v, v, 255]));
    pixelate(data, 5, 3, 2);
    const red = Array.from({ length: 15 }, (_, i) => data[i * 4]);
    expect(red).toEqual([30, 30, 50, 50, 65, 30, 30, 50, 50, 65, 105, 105, 125, 125, 140]);
    expect(data[1]).toBe(225);
    expect(data[3]).toBe(255);
  });

  it('rounds the block size up and takes it from the stroke or the box size', () => {
    const data = new Uint8ClampedArray([0, 0, 0, 0, 100, 100, 100, 100]);
    pixelate(data, 2, 1, 1.2);
    expect(Array.from(data)).toEqual([50, 50, 50, 50, 50, 50, 50, 50]);
    const box: BoxShape = { ...base, id: 'b', type: 'blur', x: 0, y: 0, width: 300, height: 240, strokeWidth: 2 };
    expect(pixelateBlockSize(box)).toBe(20);
    expect(pixelateBlockSize({ ...box, strokeWidth: 8 })).toBe(24);
  });

  it('takes its source inside the image', () => {
    const box: BoxShape = { ...base, id: 'b', type: 'blur', x: 90, y: 10, width: 30, height: 5 };
    expect(pixelateSource(box, { width: 100, height: 50 })).toEqual({ x: 90, y: 10, width: 10, height: 5 });
    expect(pixelateSource({ ...box, x: 100, y: 50 }, { width: 100, height: 50 })).toEqual({ x: 99, y: 49, width: 1, height: 1 });
  });
});

describe('editor zoom', () => {
  it.each([
    ['3000 x 2000 in 1100 x 700', { width: 3000, height: 2000 }, 0.33, 0.5, 0.25],
    ['200 x 100 is never enlarged', { width: 200, height: 100 }, 1, 1.25, 0.75],
    ['40000 x 300 stops at 0.05', { width: 40000, height: 300 }, 0.05, 0.1, 0.05],
  ])('%s', (_name, image, fitted, zoomedIn, zoomedOut) => {
    const zoom = fitZoom(image, { w: 1100, h: 700 });
    expect(zoom).toBe(fitted);
    expect(zoomStep(zoom, 1)).toBe(zoomedIn);
    expect(zoomStep(zoom, -1)).toBe(zoomedOut);
  });

  it('stays at the ends of the steps and at 1 without an image or a viewport', () => {
    expect(zoomStep(4, 1)).toBe(4);
    expect(zoomStep(0.1, -1)).toBe(0.1);
    expect(fitZoom(null, { w: 800, h: 600 })).toBe(1);
    expect(fitZoom({ width: 5000, height: 5000 }, { w: 0, h: 0 })).toBe(1);
  });
});

describe('keys among the mouse events of a shape', () => {
  it('runs a key that comes while a shape is drawn once it is committed, in order, and at once otherwise', () => {
    const order = new InputOrder();
    const ran: string[] = [];
    expect(order.afterShape(() => ran.push('r'))).toBe(false);
    order.shapeStarted();
    expect(order.afterShape(() => ran.push('h'))).toBe(true);
    expect(order.afterShape(() => ran.push('Enter'))).toBe(true);
    expect(ran).toEqual([]);
    order.shapeEnded();
    expect(ran).toEqual(['h', 'Enter']);
    order.shapeStarted();
    order.afterShape(() => ran.push('lost'));
    order.reset();
    order.shapeEnded();
    expect(ran).toEqual(['h', 'Enter']);
  });
});
