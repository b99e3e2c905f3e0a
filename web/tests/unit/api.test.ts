import { beforeEach, describe, expect, it, vi } from 'vitest';

const { invoke } = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock('../../src/ipc', () => ({ invoke }));

import { api, elementRect, errorMessage } from '../../src/api';

const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
const region = { monitorId: 65537, x: 1, y: 2, width: 30, height: 40 };
const rect = { x: 10.5, y: 20, width: 120, height: 32 };

type Member = keyof typeof api;

// member, its arguments, and the command and body it must send.
const CALLS: [Member, unknown[], string, unknown][] = [
  ['debugOptions', [], 'debug_options', undefined],
  ['debugLog', ['hi'], 'debug_log', { message: 'hi' }],
  ['platformInfo', [], 'platform_info', undefined],
  ['requestScreenPermission', [], 'request_screen_permission', undefined],
  ['openScreenPermissionSettings', [], 'open_screen_permission_settings', undefined],
  ['openMicPermissionSettings', [], 'open_mic_permission_settings', undefined],
  ['audioInputs', [], 'audio_inputs', undefined],
  ['startCapture', [], 'start_capture', undefined],
  ['startFullscreenCapture', [], 'start_fullscreen_capture', undefined],
  ['cancelCapture', [], 'cancel_capture', undefined],
  ['overlayInfo', [7], 'overlay_info', { monitorId: 7 }],
  ['overlayPixels', [7], 'overlay_pixels', { monitorId: 7 }],
  ['overlayReady', [7], 'overlay_ready', { monitorId: 7 }],
  ['finishRegion', [region], 'finish_region', { region }],
  ['beginAnnotation', [7], 'begin_annotation', { monitorId: 7 }],
  ['endCapture', [], 'cancel_capture', undefined],
  ['savePngAs', [png], 'save_png_as', png],
  ['editPng', [png], 'edit_png', png],
  ['pendingImage', [], 'pending_image', undefined],
  ['savePng', [png], 'save_png', png],
  ['copyPng', [png], 'copy_png', png],
  ['copyRgba', [png, 2, 1], 'copy_png', png],
  ['startRecordRegion', [], 'start_record_region', undefined],
  ['startRecordFullscreen', [], 'start_record_fullscreen', undefined],
  ['startRecording', [region, rect], 'start_recording', { region, bar: rect }],
  ['stopRecording', [], 'stop_recording', undefined],
  ['stopRecordingCopy', [], 'stop_recording_copy', undefined],
  ['stopRecordingUpload', [rect], 'stop_recording_upload', { anchor: rect }],
  ['cancelRecording', [], 'cancel_recording', undefined],
  ['recordingStatus', [], 'recording_status', undefined],
  ['getSettings', [], 'get_settings', undefined],
  ['updateSettings', [{ mic: true }], 'update_settings', { patch: { mic: true } }],
  ['welcomeReady', [], 'welcome_ready', undefined],
  ['dismissWelcome', [], 'dismiss_welcome', undefined],
  ['defaultSaveDir', [], 'default_save_dir', undefined],
  ['openSaveDir', [], 'open_save_dir', undefined],
  ['showSettings', [], 'show_settings', undefined],
  ['updateStatus', [], 'update_status', undefined],
  ['checkForUpdates', [], 'check_for_updates', undefined],
  ['installUpdate', [], 'install_update', undefined],
  ['dismissUpdate', [], 'dismiss_update', undefined],
  ['updateReady', [], 'update_ready', undefined],
  ['uploadPng', [png], 'upload_png', png],
  ['shareHistory', [], 'share_history', undefined],
  ['deleteShare', ['abc'], 'delete_share', { id: 'abc' }],
  ['copyShareLink', ['abc'], 'copy_share_link', { id: 'abc' }],
  ['resetInstallId', [], 'reset_install_id', undefined],
  ['shareNotice', [], 'share_notice', undefined],
  ['shareReady', [], 'share_ready', undefined],
  ['dismissShare', [['u1', 'u2']], 'dismiss_share', { ids: ['u1', 'u2'] }],
  ['shareEngaged', [], 'share_engaged', undefined],
  ['fitShareNotice', [412], 'fit_share_notice', { height: 412 }],
  ['quit', [], 'quit', undefined],
];

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

describe('api', () => {
  it('has one member per row of the command table', () => {
    expect(Object.keys(api).sort()).toEqual(CALLS.map(([member]) => member).sort());
  });

  it.each(CALLS)('%s sends its command with the named arguments', async (member, args, command, body) => {
    await (api[member] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(invoke).toHaveBeenCalledTimes(1);
    const [sentCommand, sentBody] = invoke.mock.calls[0];
    expect(sentCommand).toBe(command);
    // Bytes must be the very object given: no copy, no JSON.
    if (body instanceof Uint8Array) expect(sentBody).toBe(body);
    else expect(sentBody).toEqual(body);
  });

  it('sends the size of raw pixels in their header', async () => {
    await api.copyRgba(png, 3840, 2160);
    expect(invoke.mock.calls[0][2]).toEqual({ headers: { 'x-brimlow-rgba': '3840x2160' } });
  });

  it('sends a drawing as its runs, with where it goes in its header beside the anchor', async () => {
    const runs = new Uint8Array([0, 0, 0, 0, 1, 0, 0, 0, 255, 0, 0, 255]);
    const drawing = { monitorId: 7, session: 3, crop: { x: 1, y: 2, width: 30, height: 40 }, layer: { x: 4, y: 5, width: 6, height: 7 }, runs };
    const where = '{"monitorId":7,"session":3,"crop":{"x":1,"y":2,"width":30,"height":40},"layer":{"x":4,"y":5,"width":6,"height":7}}';
    await api.copyPng(drawing);
    await api.savePng(drawing);
    await api.savePngAs(drawing);
    await api.editPng(drawing);
    await api.uploadPng(drawing, rect);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['copy_png', 'save_png', 'save_png_as', 'edit_png', 'upload_png']);
    for (const call of invoke.mock.calls) expect(call[1]).toBe(runs);
    expect(invoke.mock.calls[0][2]).toEqual({ headers: { 'x-brimlow-layer': where } });
    expect(invoke.mock.calls[4][2]).toEqual({ headers: { 'x-brimlow-anchor': '{"x":10.5,"y":20,"width":120,"height":32}', 'x-brimlow-layer': where } });
  });

  it('sends bar null when startRecording gets no bar', async () => {
    await api.startRecording(region);
    await api.startRecording(region, null);
    expect(invoke.mock.calls.map((c) => JSON.stringify(c[1]))).toEqual([
      JSON.stringify({ region, bar: null }),
      JSON.stringify({ region, bar: null }),
    ]);
  });

  it('sends cancel_capture with the session only when one is given', async () => {
    await api.cancelCapture(12);
    expect(invoke.mock.calls[0]).toEqual(['cancel_capture', { session: 12 }]);
  });

  it('sends the anchor header only with an anchor, as compact JSON of exactly x, y, width, height', async () => {
    await api.uploadPng(png);
    await api.uploadPng(png, null);
    // A DOMRect-like value carries more keys than the header may hold.
    await api.uploadPng(png, { ...rect, top: 20, left: 10.5, right: 130.5, bottom: 52 } as typeof rect);
    expect(invoke.mock.calls[0][2]).toBeUndefined();
    expect(invoke.mock.calls[1][2]).toBeUndefined();
    expect(invoke.mock.calls[2][2]).toEqual({ headers: { 'x-brimlow-anchor': '{"x":10.5,"y":20,"width":120,"height":32}' } });
  });

  it('passes raw replies and rejections through unchanged', async () => {
    const pixels = new Uint8Array([1, 2, 3, 4]).buffer;
    invoke.mockResolvedValueOnce(pixels);
    await expect(api.overlayPixels(1)).resolves.toBe(pixels);
    invoke.mockResolvedValueOnce(pixels);
    await expect(api.pendingImage()).resolves.toBe(pixels);
    const shareError = { code: 'file_too_large', message: 'Too big.', maxBytes: 10 };
    invoke.mockRejectedValueOnce(shareError);
    await expect(api.uploadPng(png)).rejects.toBe(shareError);
  });
});

describe('errorMessage', () => {
  it.each([
    ['a text', 'no capture session', 'no capture session'],
    ['an object with a message', { code: 'network', message: 'offline' }, 'offline'],
    ['an Error', new Error('Load failed'), 'Load failed'],
    ['an object whose message is no text', { message: 42 }, '[object Object]'],
    ['null', null, 'null'],
    ['a number', 3, '3'],
  ])('turns %s into text', (_, value, text) => {
    expect(errorMessage(value)).toBe(text);
  });
});

describe('elementRect', () => {
  it('gives the bounding box with x = left and y = top', () => {
    const element = document.createElement('button');
    element.getBoundingClientRect = () => ({ left: 4, top: 5, width: 6, height: 7, x: 99, y: 99 }) as DOMRect;
    expect(elementRect(element)).toEqual({ x: 4, y: 5, width: 6, height: 7 });
  });
});
