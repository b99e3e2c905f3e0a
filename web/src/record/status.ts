// What the record toolbar shows of the microphone and the clock, from the settings before a
// recording and from the recording's status during one.

import type { AudioInput, RecordingStatus, Settings } from '../types';

export type RecordPhase = 'ready' | 'starting' | 'recording' | 'stopping' | 'uploading' | 'copied' | 'shared';

export const BUSY_PHASES: readonly RecordPhase[] = ['stopping', 'uploading', 'copied', 'shared'];

export interface MicState {
  on: boolean;
  name: string | null;
  issue: string | null;
}

export const NO_MICROPHONE = 'No microphone is connected; recording without sound.';
const CHOSEN_MICROPHONE = 'The chosen microphone';

const twoDigits = (n: number) => String(n).padStart(2, '0');

export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  return `${h !== 0 ? `${h}:` : ''}${twoDigits(Math.floor((s % 3600) / 60))}:${twoDigits(s % 60)}`;
}

export function micStatusFromSettings(settings: Settings | null, inputs: AudioInput[] | null): MicState {
  if (settings && !settings.mic) return { on: false, name: null, issue: null };
  if (!inputs) return { on: true, name: null, issue: null };
  const fallback = inputs.find((input) => input.default) ?? inputs[0];
  if (!fallback) return { on: true, name: null, issue: NO_MICROPHONE };
  const chosen = settings?.micDevice ?? '';
  if (chosen === '') return { on: true, name: fallback.name, issue: null };
  const found = inputs.find((input) => input.id === chosen);
  if (found) return { on: true, name: found.name, issue: null };
  const missing = settings?.micDeviceName || CHOSEN_MICROPHONE;
  return { on: true, name: fallback.name, issue: `${missing} is not connected; recording with ${fallback.name}.` };
}

export function micStatusFromRecording(status: RecordingStatus): MicState {
  return { on: status.audio !== null, name: status.audio, issue: status.audioIssue };
}

export function micTitle(state: MicState, clickable: boolean): string {
  const suffix = clickable ? (state.on ? ' — click to record without sound' : ' — click to record sound') : '';
  if (state.on) {
    if (state.issue) return state.issue + suffix;
    return `Microphone: ${state.name ?? 'system default'}${suffix}`;
  }
  return `Microphone off${state.issue ? `: ${state.issue}` : ''}${suffix}`;
}

export function micClassName(state: MicState | null): string {
  if (!state) return 'rec-mic unknown';
  return `rec-mic ${state.on ? 'on' : 'off'}${state.issue ? ' issue' : ''}`;
}
