// The annotation canvas: the image, the shapes with their transform frame, the draft being drawn,
// and the text box while a text is edited. Drawn with Konva through react-konva.

import type Konva from 'konva';
import type { KonvaEventObject } from 'konva/lib/Node';
import { useEffect, useLayoutEffect, useMemo, useRef } from 'react';
import { Arrow, Circle, Ellipse, Group, Image as KonvaImage, Layer, Line, Rect, Stage, Text, Transformer } from 'react-konva';
import type { Annotator } from '../useAnnotator';
import { arrowHead, isBox, type BoxShape, type Shape } from '../tools';
import { movedShape, normalizeBox, resizedShape, RESIZABLE_TYPES } from './drawing';
import { typeKeys } from './keys';
import { pixelate, pixelateBlockSize, pixelateSource } from './pixelate';

export const TEXT_FONT = "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif";
const FRAME_COLOR = '#9366d0';
// A frame is never resized below this many screen pixels.
const MIN_FRAME = 4;

export type CanvasImage = HTMLCanvasElement | HTMLImageElement | ImageBitmap;

export interface AnnotatorCanvasProps {
  annotator: Annotator;
  image: CanvasImage | null;
  width: number;
  height: number;
  scale: number;
  // False when the image already shows beneath the page: the stage then draws only the shapes
  // (native code lays them over the image on export).
  showImage?: boolean;
}

function toolClass(tool: Annotator['tool']): string {
  if (!tool) return 'canvas-holder';
  if (tool === 'select') return 'canvas-holder tool-select';
  if (tool === 'text') return 'canvas-holder tool-text';
  return 'canvas-holder tool-draw';
}

export function AnnotatorCanvas({ annotator, image, width, height, scale, showImage = true }: AnnotatorCanvasProps) {
  const a = annotator;
  const selecting = a.tool === 'select' && !a.editingId;

  // The frame follows the selection whenever the selection, the list or the tool change.
  useEffect(() => {
    const frame = a.trRef.current;
    const layer = a.layerRef.current;
    if (!frame || !layer) return;
    const selected = a.shapes.find((shape) => shape.id === a.selectedId);
    const node = selected && a.tool === 'select' && RESIZABLE_TYPES.includes(selected.type) ? layer.findOne((n: Konva.Node) => n.id() === selected.id) : undefined;
    const isText = selected?.type === 'text';
    frame.enabledAnchors(
      isText ? ['top-left', 'top-right', 'bottom-left', 'bottom-right'] : ['top-left', 'top-center', 'top-right', 'middle-right', 'middle-left', 'bottom-left', 'bottom-center', 'bottom-right'],
    );
    frame.keepRatio(isText);
    frame.nodes(node ? [node] : []);
    frame.getLayer()?.batchDraw();
  }, [a.selectedId, a.shapes, a.tool, a.trRef, a.layerRef]);

  // The stage's canvases are large (four 33 MB bitmaps at 4K): give their memory back when the
  // canvas goes rather than whenever the collector runs. Taken now: the ref is empty by the time
  // the clean-up runs.
  useEffect(() => {
    const stage = a.stageRef.current;
    return () => {
      if (!stage) return;
      for (const layer of stage.getLayers()) {
        const canvas = layer.getCanvas()._canvas;
        canvas.width = 0;
        canvas.height = 0;
        const hit = layer.getHitCanvas()._canvas;
        hit.width = 0;
        hit.height = 0;
      }
    };
  }, [a.stageRef]);

  const select = (shape: Shape) => (event: KonvaEventObject<MouseEvent | TouchEvent>) => {
    event.cancelBubble = true;
    a.setSelectedId(shape.id);
  };

  return (
    <div className={toolClass(a.tool)} style={{ width: width * scale, height: height * scale }}>
      <Stage
        ref={a.stageRef}
        width={width * scale}
        height={height * scale}
        scaleX={scale}
        scaleY={scale}
        onMouseDown={a.onMouseDown}
        onMouseMove={a.onMouseMove}
        onMouseUp={a.onMouseUp}
        onMouseLeave={a.onMouseUp}
      >
        {showImage && <Layer listening={false}>{image && <KonvaImage image={image} x={0} y={0} width={width} height={height} />}</Layer>}
        <Layer ref={a.layerRef} listening={selecting}>
          {a.shapes.map((shape) => (
            <ShapeView
              key={shape.id}
              shape={shape}
              image={image}
              imageSize={{ width, height }}
              hidden={shape.id === a.editingId}
              draggable={selecting}
              onSelect={select(shape)}
              onEditText={() => a.startEditText(shape.id)}
              onChange={a.updateShape}
            />
          ))}
          <Transformer
            ref={a.trRef}
            rotateEnabled={false}
            flipEnabled={false}
            ignoreStroke
            anchorSize={8}
            anchorFill="#ffffff"
            anchorStroke={FRAME_COLOR}
            borderStroke={FRAME_COLOR}
            boundBoxFunc={(previous, next) => (Math.abs(next.width) < MIN_FRAME || Math.abs(next.height) < MIN_FRAME ? previous : next)}
          />
        </Layer>
        <Layer listening={false}>
          {a.draft && (
            <ShapeView shape={isBox(a.draft) ? normalizeBox(a.draft) : a.draft} image={image} imageSize={{ width, height }} hidden={false} draggable={false} />
          )}
        </Layer>
      </Stage>
      {a.editingShape && <TextEditor annotator={a} scale={scale} />}
    </div>
  );
}

interface ShapeViewProps {
  shape: Shape;
  image: CanvasImage | null;
  imageSize: { width: number; height: number };
  hidden: boolean;
  draggable: boolean;
  onSelect?: (event: KonvaEventObject<MouseEvent | TouchEvent>) => void;
  onEditText?: () => void;
  onChange?: (shape: Shape) => void;
}

export function ShapeView({ shape, image, imageSize, hidden, draggable, onSelect, onEditText, onChange }: ShapeViewProps) {
  const common = {
    id: shape.id,
    draggable,
    visible: !hidden,
    onMouseDown: onSelect,
    onClick: onSelect,
    onTap: onSelect,
    onDragEnd: (event: KonvaEventObject<DragEvent>) => {
      const node = event.target;
      const moved = movedShape(shape, { x: node.x(), y: node.y() });
      if (shape.type === 'arrow' || shape.type === 'line' || shape.type === 'pen') node.position({ x: 0, y: 0 });
      onChange?.(moved);
    },
    onTransformEnd: (event: KonvaEventObject<Event>) => {
      const node = event.target;
      const resized = resizedShape(shape, {
        x: node.x(),
        y: node.y(),
        width: node.width(),
        height: node.height(),
        scaleX: node.scaleX(),
        scaleY: node.scaleY(),
      });
      node.scale({ x: 1, y: 1 });
      onChange?.(resized);
    },
  };
  const w = shape.strokeWidth;
  switch (shape.type) {
    case 'rect':
      return <Rect {...common} x={shape.x} y={shape.y} width={shape.width} height={shape.height} stroke={shape.color} strokeWidth={w} cornerRadius={2} hitStrokeWidth={Math.max(16, w)} />;
    case 'ellipse':
      return (
        <Ellipse
          {...common}
          x={shape.x + shape.width / 2}
          y={shape.y + shape.height / 2}
          radiusX={Math.abs(shape.width / 2)}
          radiusY={Math.abs(shape.height / 2)}
          stroke={shape.color}
          strokeWidth={w}
          hitStrokeWidth={Math.max(16, w)}
        />
      );
    case 'highlight':
      return <Rect {...common} x={shape.x} y={shape.y} width={shape.width} height={shape.height} fill={shape.color} opacity={0.35} />;
    case 'blur':
      return <PixelatedBox common={common} shape={shape} image={image} imageSize={imageSize} />;
    case 'arrow': {
      const head = arrowHead(w);
      return (
        <Arrow
          {...common}
          points={shape.points}
          stroke={shape.color}
          fill={shape.color}
          strokeWidth={w}
          lineCap="round"
          lineJoin="round"
          pointerLength={head.length}
          pointerWidth={head.width}
          hitStrokeWidth={Math.max(18, w * 2)}
        />
      );
    }
    case 'line':
      return <Line {...common} points={shape.points} stroke={shape.color} strokeWidth={w} lineCap="round" lineJoin="round" hitStrokeWidth={Math.max(18, w * 2)} />;
    case 'pen':
      return (
        <Line {...common} points={shape.points} stroke={shape.color} strokeWidth={w} tension={0.4} lineCap="round" lineJoin="round" hitStrokeWidth={Math.max(18, w * 2)} />
      );
    case 'text':
      return (
        <Text
          {...common}
          x={shape.x}
          y={shape.y}
          text={shape.text}
          fontSize={shape.fontSize}
          fontStyle="bold"
          fontFamily={TEXT_FONT}
          lineHeight={1}
          fill={shape.color}
          shadowColor="rgba(0,0,0,0.6)"
          shadowBlur={3}
          shadowOffset={{ x: 1, y: 1 }}
          onDblClick={onEditText}
          onDblTap={onEditText}
        />
      );
    case 'number': {
      const r = shape.radius;
      return (
        <Group {...common} x={shape.x} y={shape.y}>
          <Circle radius={r} fill={shape.color} stroke="#ffffff" strokeWidth={Math.max(1.5, r / 8)} shadowColor="rgba(0,0,0,0.5)" shadowBlur={r / 4} />
          <Text
            x={-r}
            y={-r}
            width={2 * r}
            height={2 * r}
            text={String(shape.n)}
            fontSize={r * 1.2}
            fontStyle="bold"
            fontFamily="Arial"
            fill="#ffffff"
            align="center"
            verticalAlign="middle"
          />
        </Group>
      );
    }
  }
}

// The image under the box, pixelated once per change of what it shows.
function PixelatedBox({
  common,
  shape,
  image,
  imageSize,
}: {
  common: Record<string, unknown>;
  shape: BoxShape;
  image: CanvasImage | null;
  imageSize: { width: number; height: number };
}) {
  const source = pixelateSource(shape, imageSize);
  const block = pixelateBlockSize(shape);
  const bitmap = useMemo(() => {
    if (!image || !(shape.width >= 1) || !(shape.height >= 1)) return null;
    const canvas = document.createElement('canvas');
    canvas.width = Math.ceil(shape.width);
    canvas.height = Math.ceil(shape.height);
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) return null;
    context.drawImage(image, source.x, source.y, source.width, source.height, 0, 0, canvas.width, canvas.height);
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
    pixelate(pixels.data, canvas.width, canvas.height, block);
    context.putImageData(pixels, 0, 0);
    return canvas;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [image, source.x, source.y, source.width, source.height, shape.width, shape.height, block]);
  useEffect(
    () => () => {
      if (bitmap) {
        bitmap.width = 0;
        bitmap.height = 0;
      }
    },
    [bitmap],
  );
  // Until the image is in (it may be fetched on first use), the box shows where it goes.
  if (!image) {
    return <Rect {...common} x={shape.x} y={shape.y} width={shape.width} height={shape.height} stroke={shape.color} strokeWidth={shape.strokeWidth} dash={[6, 4]} />;
  }
  if (!bitmap) return null;
  return <KonvaImage {...common} image={bitmap} x={shape.x} y={shape.y} width={shape.width} height={shape.height} />;
}

// The one-row text box over a text being edited; every key stays in it.
function TextEditor({ annotator, scale }: { annotator: Annotator; scale: number }) {
  const shape = annotator.editingShape!;
  const ref = useRef<HTMLTextAreaElement>(null);
  const fit = () => {
    const box = ref.current;
    if (!box) return;
    box.style.height = 'auto';
    box.style.height = `${box.scrollHeight}px`;
    box.style.width = `${Math.max(40, box.scrollWidth + 8)}px`;
  };
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    fit();
    box.focus();
    box.select();
    // Keys typed for this text before the box was there (or outside it) are typed in now.
    return annotator.attachTextBox(
      (keys) => {
        const typed = typeKeys(box.value, keys);
        box.value = typed.value;
        fit();
        box.focus();
        if (!typed.done) return;
        annotator.commitText(typed.value);
        for (const key of typed.rest) annotator.handleKey(key);
      },
      () => box.value,
    );
  }, [shape.id]);
  return (
    <textarea
      ref={ref}
      className="text-editor"
      rows={1}
      defaultValue={shape.text}
      spellCheck={false}
      style={{
        left: shape.x * scale,
        top: shape.y * scale,
        fontSize: shape.fontSize * scale,
        color: shape.color,
        minHeight: shape.fontSize * scale * 1.2,
      }}
      onInput={fit}
      onKeyDown={(event) => {
        event.stopPropagation();
        if ((event.key === 'Enter' && !event.shiftKey) || event.key === 'Escape') {
          event.preventDefault();
          annotator.commitText(event.currentTarget.value);
        }
      }}
      onBlur={(event) => {
        // The window losing the focus (another overlay or window taking it) blurs the box too;
        // it gets the focus back with the window, and typing goes on in it.
        if (!document.hasFocus() || document.activeElement === event.currentTarget) return;
        annotator.commitText(event.currentTarget.value);
      }}
    />
  );
}
