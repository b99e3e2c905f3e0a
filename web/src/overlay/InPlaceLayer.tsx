// The layer shown over a selection kept on the overlay: the annotation toolbar in screenshot mode,
// the record toolbar in record mode.

import { lazy, Suspense } from 'react';
import type { Bar, Settings } from '../types';
import type { ImageRect } from './geometry';
import { placeToolbar, selectionOnPage, type BarPosition, type BarSize } from './placement';

const InPlaceEditor = lazy(() => import('../pages/InPlaceEditor'));
const InPlaceRecorder = lazy(() => import('../pages/Recorder').then((page) => ({ default: page.InPlaceRecorder })));

interface Common {
  crop: ImageRect;
  // CSS pixels per image pixel.
  scale: number;
  // A move or resize of the selection is under way: the layer stays out of sight meanwhile.
  hidden: boolean;
  settings: Settings | null;
  // The capture session the layer belongs to: what it ends, and only while it still shows it.
  session: number;
}

// What the annotation toolbar gets; `source` holds the monitor image once its pixels are in.
export interface InPlaceEditorProps extends Common {
  source: HTMLCanvasElement | null;
  onLockChange(locked: boolean): void;
  // Writes a debug line when debugging is on.
  log?(message: string): void;
}

export interface InPlaceRecorderProps extends Common {
  onToggleMic(): void;
  onStart(bar: Bar | null): void;
  onCancel(): void;
}

// The record toolbar is placed by the layer, which holds the selection.
export interface PlacedRecorderProps extends InPlaceRecorderProps {
  place(bar: BarSize, view: { width: number; height: number }): BarPosition;
}

export type InPlaceLayerProps = ({ mode: 'screenshot' } & InPlaceEditorProps) | ({ mode: 'record' } & InPlaceRecorderProps);

export function InPlaceLayer(props: InPlaceLayerProps) {
  if (props.mode === 'screenshot') {
    const { mode: _mode, ...editor } = props;
    return (
      <Suspense fallback={null}>
        <InPlaceEditor key={editor.session} {...editor} />
      </Suspense>
    );
  }
  const { mode: _mode, ...recorder } = props;
  return (
    <Suspense fallback={null}>
      <InPlaceRecorder
        key={recorder.session}
        {...recorder}
        place={(bar, view) => placeToolbar(selectionOnPage(recorder.crop, recorder.scale), bar, view)}
      />
    </Suspense>
  );
}
