// The record toolbar: on the overlay before a recording ("ready") and in the recording bar
// window during one, with the elapsed time, the microphone and the stop buttons.

import { Check, Circle, Clipboard, CloudUpload, Mic, MicOff, Square, X } from 'lucide-react';
import type { MouseEvent } from 'react';
import { elementRect, logo } from '../api';
import type { Anchor } from '../types';
import { BUSY_PHASES, formatElapsed, micClassName, micTitle, type MicState, type RecordPhase } from './status';
import './record.css';

export interface RecordBarProps {
  phase: RecordPhase;
  elapsedMs: number;
  mic: MicState | null;
  onToggleMic?(): void;
  onRecord?(): void;
  onCancel(): void;
  onStop?(): void;
  onStopCopy?(): void;
  onStopUpload?(anchor: Anchor): void;
}

const ICON = 16;

// A press on the bar never takes the keyboard focus from the page.
const keepFocus = (event: MouseEvent) => event.preventDefault();

function Status({ phase, elapsedMs }: { phase: RecordPhase; elapsedMs: number }) {
  if (phase === 'ready') return <span className="record-hint">Adjust the area, then</span>;
  if (phase === 'copied' || phase === 'shared') {
    return (
      <span className="record-status">
        <span className="rec-ok">
          <Check size={ICON} />
        </span>
        <span className="record-status-text" title={phase === 'copied' ? 'Copied to clipboard' : 'Link copied'}>
          {phase === 'copied' ? ' Copied to clipboard' : ' Link copied'}
        </span>
      </span>
    );
  }
  if (phase === 'uploading') {
    return (
      <span className="record-status">
        <span className="rec-busy">
          <CloudUpload size={ICON} />
        </span>
        <span className="record-status-text">{' Uploading…'}</span>
      </span>
    );
  }
  return (
    <span className="record-status">
      <span className={phase === 'recording' ? 'rec-dot live' : 'rec-dot'} />
      <span className="rec-time">{formatElapsed(elapsedMs)}</span>
    </span>
  );
}

export function RecordBar(props: RecordBarProps) {
  const { phase, mic } = props;
  const busy = BUSY_PHASES.includes(phase);
  const micIcon = mic !== null && !mic.on ? <MicOff size={ICON} /> : <Mic size={ICON} />;
  return (
    <div className={`toolbar floating record-bar phase-${phase}`} onMouseDown={keepFocus}>
      <div className="toolbar-row">
        <img className="toolbar-logo" src={logo} alt="" aria-hidden="true" draggable={false} />
        <span className="sep" />
        <Status phase={phase} elapsedMs={props.elapsedMs} />
        <span className="spacer" />
        {phase === 'ready' ? (
          <>
            <button
              type="button"
              className={`tool-btn ${micClassName(mic)}`}
              title={mic ? micTitle(mic, true) : 'Microphone'}
              aria-pressed={mic?.on ?? false}
              onClick={props.onToggleMic}
            >
              {micIcon}
            </button>
            <button type="button" className="tool-btn wide record" title="Start recording (Enter)" onClick={props.onRecord}>
              <Circle size={ICON} fill="currentColor" /> Record
            </button>
            <button type="button" className="tool-btn wide cancel" title="Cancel (Esc)" onClick={props.onCancel}>
              <X size={ICON} /> Cancel
            </button>
          </>
        ) : (
          <>
            <span className={micClassName(mic)} role="img" aria-label="Microphone" title={mic ? micTitle(mic, false) : undefined}>
              {micIcon}
            </span>
            <button type="button" className="tool-btn wide stop-copy" title="Stop and copy the video to the clipboard" disabled={busy} onClick={props.onStopCopy}>
              <Clipboard size={ICON} /> Stop &amp; copy
            </button>
            <button
              type="button"
              className="tool-btn wide stop-upload"
              title="Stop and upload the video, copying its link"
              disabled={busy}
              onClick={(event) => props.onStopUpload?.(elementRect(event.currentTarget))}
            >
              <CloudUpload size={ICON} /> Stop &amp; upload
            </button>
            <button type="button" className="tool-btn wide stop" title="Stop recording" disabled={busy} onClick={props.onStop}>
              <Square size={13} fill="currentColor" /> Stop
            </button>
            <button type="button" className="tool-btn wide cancel" title="Discard the recording" disabled={busy} onClick={props.onCancel}>
              <X size={ICON} /> Cancel
            </button>
          </>
        )}
      </div>
    </div>
  );
}
