// The layer shown over a selection kept on the overlay: the annotation toolbar in screenshot mode,
// the record toolbar in record mode.

import { lazy, Suspense } from 'react';
import type { InPlaceEditorProps, InPlaceRecorderProps } from '../overlay/inPlaceProps';
import { placeToolbar, selectionOnPage } from '../overlay/placement';

const InPlaceEditor = lazy(() => import('./InPlaceEditor'));
const InPlaceRecorder = lazy(() => import('./Recorder').then((page) => ({ default: page.InPlaceRecorder })));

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
