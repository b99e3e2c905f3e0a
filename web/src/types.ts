// Records that native commands take and answer, in their JSON form.

export type Bytes = ArrayBuffer | Uint8Array;

// A rectangle in the calling window's page coordinates (CSS pixels). The upload and
// stop-and-upload buttons send it as an anchor, the record toolbar as its bar.
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export type Anchor = Rect;
export type Bar = Rect;

// A rectangle in the pixels of one monitor's captured image.
export interface Region {
  monitorId: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

// The in-place editor's drawing, which native code lays over the region of the frozen monitor
// image it was drawn on, instead of the page sending the whole flattened region. `crop` is that
// region and `layer` the box within it that holds every drawn pixel (image pixels; empty when
// nothing was drawn); `runs` are the box's pixels (annotate/engine/layerRuns.ts).
export interface Drawing {
  monitorId: number;
  session: number;
  crop: { x: number; y: number; width: number; height: number };
  layer: { x: number; y: number; width: number; height: number };
  runs: Uint8Array;
}

// What the save, copy, edit and upload commands take: a PNG, or a drawing.
export type PageImage = Bytes | Drawing;

export interface OverlayInfo {
  id: number;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number | null;
  primary: boolean;
  imageWidth: number;
  imageHeight: number;
  session: number;
  preselectFull: boolean;
  mode: 'screenshot' | 'record';
}

export type AfterCapture = 'editor' | 'clipboard' | 'save' | 'upload';

export interface Settings {
  hotkey: string;
  fullscreenHotkey: string;
  recordHotkey: string;
  saveDir: string;
  afterCapture: AfterCapture;
  copyOnSave: boolean;
  autostart: boolean;
  cliTriggers: boolean;
  filePrefix: string;
  ffmpegPath: string;
  mic: boolean;
  micDevice: string;
  micDeviceName: string;
  annotationColor: string;
  annotationStroke: number;
  checkUpdates: boolean;
  autoUpdate: boolean;
  updateCheckedAt: number;
  updateAvailable: string;
  lastVersion: string;
  uploadServer: string;
  installId: string;
  welcomeShown: boolean;
}

export interface DebugOptions {
  enabled: boolean;
  dumpDir: null;
  autoSelect: null;
  autoAction: null;
}

export interface PlatformInfo {
  os: string;
  screenPermission: boolean;
  micPermission: string;
  wayland: boolean;
  installIssue: string | null;
}

export interface AudioInput {
  id: string;
  name: string;
  default: boolean;
}

export interface RecordingStatus {
  recording: boolean;
  startedMs: number;
  path: string;
  audio: string | null;
  audioIssue: string | null;
}

export type UpdatePhase =
  | { phase: 'idle' }
  | { phase: 'checking' }
  | { phase: 'installing'; received: number; total: number }
  | { phase: 'failed'; error: string };

export interface UpdateStatus {
  currentVersion: string;
  available: string;
  checkedAt: number;
  phase: UpdatePhase;
  justUpdated: boolean;
}

// A shared link as the pages see it: never with its delete token.
export interface SharedLink {
  id: string;
  shareUrl: string;
  expiresAt: string;
  kind: 'image' | 'video';
  mime: string;
  size: number;
  // Unix time in whole seconds.
  createdAt: number;
}

export interface ShareError {
  code: string;
  message: string;
  serverMessage?: string;
  maxBytes?: number;
  retryAfterSeconds?: number;
}

// `held`: older links that the list of shares could not keep, which only the notice can delete.
export type UploadOutcome = (
  | { kind: 'shared'; link: SharedLink; retentionDays: number; historyError?: string }
  | { kind: 'failed'; error: ShareError }
) & { held?: SharedLink[] };
