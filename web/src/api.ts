// What every page shares: one wrapper per native command, and the small helpers beside it.
// Each wrapper hands back the command's result or rejection as it comes: no retry, time-out or catch.

import { invoke } from './ipc';
import logoUrl from './assets/logo.svg';
import type {
  Anchor,
  AudioInput,
  Bar,
  Bytes,
  DebugOptions,
  Drawing,
  OverlayInfo,
  PageImage,
  PlatformInfo,
  RecordingStatus,
  Rect,
  Region,
  Settings,
  SharedLink,
  UpdateStatus,
  UploadOutcome,
} from './types';

export { invoke, listen, getCurrentWindow, chooseFolder } from './ipc';
export type * from './types';

// Where a user gets a new version by hand; the program names the same address (src/product.hpp).
export const DOWNLOAD_URL = 'https://brimlow.app/download';

export const logo: string = logoUrl;

const ANCHOR_HEADER = 'x-brimlow-anchor';
const RGBA_HEADER = 'x-brimlow-rgba';
const LAYER_HEADER = 'x-brimlow-layer';

// Header values must be Latin-1, so everything past ASCII travels as a JSON escape.
function asciiJson(value: unknown): string {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

// The body and headers of a command that takes a PNG or a drawing.
function imageCall(image: PageImage, headers: Record<string, string> = {}): [Bytes, { headers: Record<string, string> } | undefined] {
  if (image instanceof ArrayBuffer || ArrayBuffer.isView(image)) {
    return [image, Object.keys(headers).length > 0 ? { headers } : undefined];
  }
  const { monitorId, session, crop, layer } = image as Drawing;
  const where = {
    monitorId,
    session,
    crop: { x: crop.x, y: crop.y, width: crop.width, height: crop.height },
    layer: { x: layer.x, y: layer.y, width: layer.width, height: layer.height },
  };
  return [image.runs, { headers: { ...headers, [LAYER_HEADER]: asciiJson(where) } }];
}

export const api = {
  debugOptions: () => invoke<DebugOptions>('debug_options'),
  debugLog: (message: string) => invoke<null>('debug_log', { message }),
  platformInfo: () => invoke<PlatformInfo>('platform_info'),
  requestScreenPermission: () => invoke<boolean>('request_screen_permission'),
  openScreenPermissionSettings: () => invoke<null>('open_screen_permission_settings'),
  openMicPermissionSettings: () => invoke<null>('open_mic_permission_settings'),
  audioInputs: () => invoke<AudioInput[]>('audio_inputs'),

  startCapture: () => invoke<null>('start_capture'),
  startFullscreenCapture: () => invoke<null>('start_fullscreen_capture'),
  // With a session, native code ends only that session: a late cancel never ends a newer one.
  cancelCapture: (session?: number) => invoke<unknown>('cancel_capture', session === undefined ? undefined : { session }),
  overlayInfo: (monitorId: number) => invoke<OverlayInfo>('overlay_info', { monitorId }),
  overlayPixels: (monitorId: number) => invoke<ArrayBuffer>('overlay_pixels', { monitorId }),
  overlayReady: (monitorId: number) => invoke<null>('overlay_ready', { monitorId }),
  finishRegion: (region: Region) => invoke<null>('finish_region', { region }),
  beginAnnotation: (monitorId: number) => invoke<null>('begin_annotation', { monitorId }),
  // The in-place editor's name for cancelCapture.
  endCapture: () => invoke<unknown>('cancel_capture'),
  savePngAs: (image: PageImage) => invoke<string | null>('save_png_as', ...imageCall(image)),
  editPng: (image: PageImage) => invoke<null>('edit_png', ...imageCall(image)),
  pendingImage: () => invoke<ArrayBuffer>('pending_image'),
  savePng: (image: PageImage) => invoke<string>('save_png', ...imageCall(image)),
  copyPng: (image: PageImage) => invoke<null>('copy_png', ...imageCall(image)),
  // The same command given the pixels (RGBA rows) instead: native code encodes them far faster.
  copyRgba: (rgba: Bytes, width: number, height: number) =>
    invoke<null>('copy_png', rgba, { headers: { [RGBA_HEADER]: `${width}x${height}` } }),

  startRecordRegion: () => invoke<null>('start_record_region'),
  startRecordFullscreen: () => invoke<null>('start_record_fullscreen'),
  startRecording: (region: Region, bar?: Bar | null) => invoke<null>('start_recording', { region, bar: bar ?? null }),
  stopRecording: () => invoke<null>('stop_recording'),
  stopRecordingCopy: () => invoke<null>('stop_recording_copy'),
  stopRecordingUpload: (anchor: Anchor | null) => invoke<null>('stop_recording_upload', { anchor }),
  cancelRecording: () => invoke<null>('cancel_recording'),
  recordingStatus: () => invoke<RecordingStatus>('recording_status'),

  getSettings: () => invoke<Settings>('get_settings'),
  updateSettings: (patch: Partial<Settings>) => invoke<Settings>('update_settings', { patch }),
  welcomeReady: () => invoke<null>('welcome_ready'),
  dismissWelcome: () => invoke<null>('dismiss_welcome'),
  defaultSaveDir: () => invoke<string>('default_save_dir'),
  openSaveDir: () => invoke<null>('open_save_dir'),
  showSettings: () => invoke<null>('show_settings'),

  updateStatus: () => invoke<UpdateStatus>('update_status'),
  checkForUpdates: () => invoke<UpdateStatus>('check_for_updates'),
  installUpdate: () => invoke<null>('install_update'),
  dismissUpdate: () => invoke<null>('dismiss_update'),
  updateReady: () => invoke<null>('update_ready'),

  // Rejects with a ShareError object when the upload fails.
  uploadPng: (image: PageImage, anchor?: Anchor | null) =>
    invoke<SharedLink>(
      'upload_png',
      ...imageCall(image, anchor ? { [ANCHOR_HEADER]: asciiJson({ x: anchor.x, y: anchor.y, width: anchor.width, height: anchor.height }) } : {}),
    ),
  shareHistory: () => invoke<SharedLink[]>('share_history'),
  deleteShare: (id: string) => invoke<null>('delete_share', { id }),
  copyShareLink: (id: string) => invoke<null>('copy_share_link', { id }),
  resetInstallId: () => invoke<Settings>('reset_install_id'),
  shareNotice: () => invoke<UploadOutcome | null>('share_notice'),
  shareReady: () => invoke<null>('share_ready'),
  // `ids`: the links shown that only the notice can delete; only those are forgotten.
  dismissShare: (ids: readonly string[]) => invoke<null>('dismiss_share', { ids }),
  shareEngaged: () => invoke<null>('share_engaged'),
  // The share notice's window height its page needs (logical pixels); native code bounds it.
  fitShareNotice: (height: number) => invoke<null>('fit_share_notice', { height }),

  quit: () => invoke<null>('quit'),
};

// The text a page shows for a failed call: the error's message when it has one, else the value itself.
export function errorMessage(value: unknown): string {
  if (typeof value === 'object' && value !== null) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(value);
}

// The element's rectangle in the window's page coordinates, as sent for an anchor or a bar.
export function elementRect(element: Element): Rect {
  const box = element.getBoundingClientRect();
  return { x: box.left, y: box.top, width: box.width, height: box.height };
}
