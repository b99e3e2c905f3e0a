// What the overlay hands the toolbar it shows over a kept selection: the annotation toolbar in
// screenshot mode, the record toolbar in record mode.

import type { Bar, Settings } from '../types';
import type { ImageRect } from './geometry';
import type { BarPosition, BarSize } from './placement';

interface Common {
  crop: ImageRect;
  // CSS pixels per image pixel.
  scale: number;
  // A move or resize of the selection is under way: the layer stays out of sight meanwhile.
  hidden: boolean;
  settings: Settings | null;
  // The capture session the layer belongs to: what it ends, and only while it still shows it.
  session: number;
  // The monitor whose image the selection is on.
  monitorId: number;
}

// What the annotation toolbar gets; `source` holds the monitor image once its pixels are in.
export interface InPlaceEditorProps extends Common {
  source: HTMLCanvasElement | null;
  // Asks for the monitor image (into `source`); resolves once it is there.
  needPixels(): Promise<void>;
  onLockChange(locked: boolean): void;
  // The editor takes input from now on.
  onReady(): void;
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
