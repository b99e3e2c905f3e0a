// The record toolbar floating beside a selection on an overlay in record mode: the user may still
// move or resize the area, switch the microphone, then record (Enter) or cancel (Escape).

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api, elementRect } from '../api';
import type { AudioInput, Bar } from '../types';
import { RecordBar } from '../record/RecordBar';
import { micStatusFromSettings } from '../record/status';
import type { InPlaceRecorderProps } from './InPlaceLayer';
import { placeToolbar, selectionOnPage, type BarSize } from './placement';

export default function InPlaceRecorder({ crop, scale, hidden, settings, onToggleMic, onStart, onCancel }: InPlaceRecorderProps) {
  const barRef = useRef<HTMLDivElement>(null);
  const [inputs, setInputs] = useState<AudioInput[] | null>(null);
  const [barSize, setBarSize] = useState<BarSize>({ w: 0, h: 0 });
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

  useLayoutEffect(() => {
    const element = barRef.current;
    if (!element) return;
    const measure = () => {
      const box = element.getBoundingClientRect();
      setBarSize((old) => (old.w === box.width && old.h === box.height ? old : { w: box.width, h: box.height }));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const position = placeToolbar(selectionOnPage(crop, scale), barSize, view);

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
