// The layer shown over a selection kept on the overlay: the annotation toolbar in screenshot mode,
// the record toolbar in record mode.
//
// The record toolbar is still to come; until then its layer draws nothing and keeps the one duty
// it will have, so a kept selection is never a dead end: Escape ends the capture session (native
// code gave up its global Escape when the selection was kept).

import { lazy, Suspense, useEffect } from 'react';
import { api } from '../api';
import type { Bar, Settings } from '../types';
import type { ImageRect } from './geometry';

const InPlaceEditor = lazy(() => import('../pages/InPlaceEditor'));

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
  return <RecordPlaceholder />;
}

function RecordPlaceholder() {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      api.endCapture().catch(() => undefined);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return null;
}
