// The recording bar window: the record toolbar with the elapsed time and the stop buttons,
// following the recording through native code's events until the result has been shown.

import { useEffect, useState } from 'react';
import { api, listen } from '../api';
import type { Anchor, RecordingStatus } from '../types';
import { RecordBar } from '../record/RecordBar';
import { micStatusFromRecording, type RecordPhase } from '../record/status';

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
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => {
      gone = true;
      clearInterval(clock);
      for (const unlisten of unlisteners) unlisten.then((remove) => remove());
    };
  }, []);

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
