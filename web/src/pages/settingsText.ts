// The settings page's decisions that need no page: texts of the shared links and the update line,
// the microphone choices, and checks on what native code answered.

import type { AudioInput, Settings, SharedLink, UpdateStatus } from '../types';

const MIB = 1_048_576;
const KIB = 1024;

const DATE_FORMAT = { day: 'numeric', month: 'short', year: 'numeric' } as const;

// "image · 2 KB · expires 3 Feb 2027"
export function shareLinkMeta(link: Pick<SharedLink, 'kind' | 'size' | 'expiresAt'>, locale?: string): string {
  const size = link.size >= MIB ? `${(link.size / MIB).toFixed(1)} MB` : `${Math.max(1, Math.round(link.size / KIB))} KB`;
  const expires = new Date(link.expiresAt);
  const expiry = Number.isNaN(expires.getTime()) ? '' : ` · expires ${expires.toLocaleDateString(locale, DATE_FORMAT)}`;
  return `${link.kind} · ${size}${expiry}`;
}

// The last check: "today 14:05" on the same local day as now, else the local date.
export function formatCheckedAt(seconds: number, now: Date = new Date(), locale?: string): string {
  const at = new Date(seconds * 1000);
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  if (sameDay) return `today ${at.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' })}`;
  return at.toLocaleDateString(locale, DATE_FORMAT);
}

export function updateLine(status: UpdateStatus | null, now?: Date, locale?: string): string {
  // Nothing to say until the first status arrives (or when the command failed).
  if (!status) return '';
  let sentence: string;
  if (status.available) sentence = `Version ${status.available} is available.`;
  else if (status.checkedAt) sentence = `Up to date, last checked ${formatCheckedAt(status.checkedAt, now, locale)}.`;
  else sentence = 'Not checked yet.';
  return `Brimlow ${status.currentVersion}. ${sentence}`;
}

export interface MicOption {
  value: string;
  label: string;
}

// The drop-down: the system default first, then every listed microphone, then the chosen one
// when it is not connected now.
export function microphoneOptions(mics: AudioInput[], micDevice: string, micDeviceName: string): MicOption[] {
  const preferred = mics.find((mic) => mic.default) ?? mics[0];
  const options: MicOption[] = [{ value: '', label: preferred ? `System default (${preferred.name})` : 'System default' }];
  for (const mic of mics) options.push({ value: mic.id, label: mic.name });
  if (micDevice !== '' && !mics.some((mic) => mic.id === micDevice)) {
    options.push({ value: micDevice, label: `${micDeviceName || 'Chosen microphone'} (not connected)` });
  }
  return options;
}

// The keys a choice in the drop-down sets. Choosing the chosen-but-unplugged entry again keeps
// its stored name, so later texts can still name that microphone.
export function chooseMicrophone(
  value: string,
  mics: AudioInput[],
  current: Pick<Settings, 'micDevice' | 'micDeviceName'>,
): Pick<Settings, 'micDevice' | 'micDeviceName'> {
  const listed = mics.find((mic) => mic.id === value);
  if (listed) return { micDevice: value, micDeviceName: listed.name };
  if (value !== '' && value === current.micDevice) return { micDevice: value, micDeviceName: current.micDeviceName };
  return { micDevice: value, micDeviceName: '' };
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

// Microphones as listed by native code; entries that are not well-formed, and repeats of an id,
// are left out (an id must be unique to be chosen, and the empty id means the system default).
export function readMicrophones(answer: unknown): AudioInput[] {
  if (!Array.isArray(answer)) return [];
  const seen = new Set<string>();
  const mics: AudioInput[] = [];
  for (const entry of answer) {
    if (!isRecord(entry) || typeof entry.id !== 'string' || entry.id === '' || typeof entry.name !== 'string') continue;
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    mics.push({ id: entry.id, name: entry.name, default: entry.default === true });
  }
  return mics;
}

// Shared links as listed by native code, without malformed entries.
export function readSharedLinks(answer: unknown): SharedLink[] {
  if (!Array.isArray(answer)) return [];
  const seen = new Set<string>();
  const links: SharedLink[] = [];
  for (const entry of answer) {
    if (!isRecord(entry) || typeof entry.id !== 'string' || typeof entry.shareUrl !== 'string' || seen.has(entry.id)) continue;
    seen.add(entry.id);
    links.push({
      id: entry.id,
      shareUrl: entry.shareUrl,
      expiresAt: typeof entry.expiresAt === 'string' ? entry.expiresAt : '',
      kind: entry.kind === 'video' ? 'video' : 'image',
      mime: typeof entry.mime === 'string' ? entry.mime : '',
      size: typeof entry.size === 'number' && Number.isFinite(entry.size) && entry.size >= 0 ? entry.size : 0,
      createdAt: typeof entry.createdAt === 'number' && Number.isFinite(entry.createdAt) && entry.createdAt >= 0 ? entry.createdAt : 0,
    });
  }
  return links;
}

// The 16 keys the page edits and sends with every save.
export const EDITED_KEYS = [
  'hotkey',
  'fullscreenHotkey',
  'recordHotkey',
  'saveDir',
  'afterCapture',
  'copyOnSave',
  'autostart',
  'cliTriggers',
  'filePrefix',
  'ffmpegPath',
  'mic',
  'micDevice',
  'micDeviceName',
  'checkUpdates',
  'autoUpdate',
  'uploadServer',
] as const satisfies readonly (keyof Settings)[];

export type EditedKey = (typeof EDITED_KEYS)[number];

export function savePatch(settings: Settings): Pick<Settings, EditedKey> {
  const patch = {} as Record<EditedKey, unknown>;
  for (const key of EDITED_KEYS) patch[key] = settings[key];
  return patch as Pick<Settings, EditedKey>;
}

const TEXT_KEYS = [
  'hotkey', 'fullscreenHotkey', 'recordHotkey', 'saveDir', 'afterCapture', 'filePrefix', 'ffmpegPath',
  'micDevice', 'micDeviceName', 'uploadServer', 'installId',
] as const;
const FLAG_KEYS = ['copyOnSave', 'autostart', 'cliTriggers', 'mic', 'checkUpdates', 'autoUpdate'] as const;

// The unsaved edits a draft kept (window.keepDraft) laid over the record as it is stored now: only
// the keys the page edits, each only with a value of the record's own type.
export function withDraft(settings: Settings, draft: unknown): { settings: Settings; edits: Partial<Settings> } {
  const edits: Record<string, unknown> = {};
  if (isRecord(draft)) {
    for (const key of EDITED_KEYS) {
      if (key in draft && typeof draft[key] === typeof settings[key]) edits[key] = draft[key];
    }
  }
  return { settings: { ...settings, ...edits }, edits: edits as Partial<Settings> };
}

// The settings record as native code answered it, or an error text when a key the page shows
// or sends is missing or of the wrong type (the page would otherwise send it back broken).
export function readSettings(answer: unknown): Settings | string {
  if (!isRecord(answer)) return 'the settings answer is not an object';
  for (const key of TEXT_KEYS) if (typeof answer[key] !== 'string') return `the settings answer has no text ${key}`;
  for (const key of FLAG_KEYS) if (typeof answer[key] !== 'boolean') return `the settings answer has no switch ${key}`;
  return answer as unknown as Settings;
}

// An update status as native code sent it, or null when it is not one.
export function readUpdateStatus(answer: unknown): UpdateStatus | null {
  if (!isRecord(answer) || typeof answer.currentVersion !== 'string' || typeof answer.available !== 'string') return null;
  if (!isRecord(answer.phase) || typeof answer.phase.phase !== 'string') return null;
  const checkedAt = typeof answer.checkedAt === 'number' && Number.isFinite(answer.checkedAt) ? answer.checkedAt : 0;
  return { ...(answer as unknown as UpdateStatus), checkedAt };
}
