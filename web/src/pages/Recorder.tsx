// The record toolbar in its two places: floating beside a selection on an overlay in record mode
// (`InPlaceRecorder`, loaded by the overlay once a record session starts), and the recording bar
// window (`Recorder`), which follows the recording through native code's events until the result
// has been shown.

import { useEffect, useRef, useState } from 'react';
import { api, elementRect, listen } from '../api';
import type { Anchor, AudioInput, Bar, RecordingStatus } from '../types';
import type { PlacedRecorderProps } from '../overlay/inPlaceProps';
import { useBarSize } from '../overlay/placement';
import { RecordBar } from '../record/RecordBar';
import { micStatusFromRecording, micStatusFromSettings, type RecordPhase } from '../record/status';

const CLOCK_MS = 250;

export default function Recorder() {
  const [status, setStatus] = useState<RecordingStatus | null>(null);
  const [phase, setPhase] = useState<RecordPhase>('starting');
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let gone = false;
    api.recordingStatus().then(
      (current) => {
        if (gone || current?.recording !== true) return;
        setStatus(current);
        setPhase('recording');
      },
      () => undefined,
    );
    const unlisteners = [
      listen('recording:reset', () => {
        setStatus(null);
        setPhase('starting');
      }),
      listen<RecordingStatus>('recording:started', (event) => {
        setStatus(event.payload);
        setPhase('recording');
      }),
      listen('recording:uploading', () => {
        setStatus(null);
        setPhase('uploading');
      }),
      listen<{ copied: boolean; link: string | null }>('recording:stopped', (event) => {
        setStatus(null);
        setPhase(event.payload?.link ? 'shared' : event.payload?.copied ? 'copied' : 'starting');
      }),
    ];
    return () => {
      gone = true;
      for (const unlisten of unlisteners) unlisten.then((remove) => remove());
    };
  }, []);

  // The clock ticks only while a recording runs: the bar stays loaded and hidden between them.
  const recording = status !== null;
  useEffect(() => {
    if (!recording) return;
    setNow(Date.now());
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(clock);
  }, [recording]);

  // Each button shows "stopping" at once; a refused call gives the buttons back.
  const stopWith = (call: () => Promise<unknown>) => () => {
    setPhase('stopping');
    call().catch(() => setPhase('recording'));
  };

  return (
    <div className="recorder-window">
      <div className="floating-toolbar" style={{ left: 20, top: 20 }}>
        <RecordBar
          phase={phase}
          elapsedMs={status ? Math.max(0, now - status.startedMs) : 0}
          mic={status ? micStatusFromRecording(status) : null}
          onStop={stopWith(api.stopRecording)}
          onStopCopy={stopWith(api.stopRecordingCopy)}
          onStopUpload={(anchor: Anchor) => stopWith(() => api.stopRecordingUpload(anchor))()}
          onCancel={stopWith(api.cancelRecording)}
        />
      </div>
    </div>
  );
}

// The user may still move or resize the area, switch the microphone, then record (Enter) or
// cancel (Escape).
export function InPlaceRecorder({ hidden, settings, onToggleMic, onStart, onCancel, place }: PlacedRecorderProps) {
  const barRef = useRef<HTMLDivElement>(null);
  const barSize = useBarSize(barRef);
  const [inputs, setInputs] = useState<AudioInput[] | null>(null);
  const [view, setView] = useState({ width: window.innerWidth, height: window.innerHeight });

  useEffect(() => {
    let gone = false;
    api.audioInputs().then(
      (list) => !gone && setInputs(Array.isArray(list) ? list : []),
      () => !gone && setInputs([]),
    );
    const onResize = () => setView({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => {
      gone = true;
      window.removeEventListener('resize', onResize);
    };
  }, []);

  const position = place(barSize, view);

  // The latest values for the window-wide key handler.
  const start = () => {
    const element = barRef.current;
    const bar: Bar = element ? elementRect(element) : { x: position.left, y: position.top, width: barSize.w, height: barSize.h };
    onStart(bar);
  };
  const latest = useRef({ start, onCancel });
  latest.current = { start, onCancel };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        latest.current.start();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        latest.current.onCancel();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div className="inplace" style={hidden ? { visibility: 'hidden' } : undefined}>
      <div ref={barRef} className="floating-toolbar" style={{ left: position.left, top: position.top }}>
        <RecordBar
          phase="ready"
          elapsedMs={0}
          mic={micStatusFromSettings(settings, inputs)}
          onToggleMic={onToggleMic}
          onRecord={start}
          onCancel={onCancel}
        />
      </div>
    </div>
  );
}
