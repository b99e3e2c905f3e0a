import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  chooseMicrophone,
  formatCheckedAt,
  microphoneOptions,
  readMicrophones,
  readSettings,
  savePatch,
  shareLinkMeta,
  updateLine,
  withDraft,
} from '../../src/pages/settingsText';
import type { Settings } from '../../src/types';

const savedTz = process.env.TZ;
beforeAll(() => {
  // Far from UTC, so a day boundary in local time differs from UTC's.
  process.env.TZ = 'Pacific/Auckland';
});
afterAll(() => {
  process.env.TZ = savedTz;
});

describe('shareLinkMeta', () => {
  it.each([
    [1_048_576, 'image · 1.0 MB'],
    [3_200_000, 'image · 3.1 MB'],
    [500, 'image · 1 KB'],
    [1_536, 'image · 2 KB'],
    [0, 'image · 1 KB'],
    [1_048_575, 'image · 1024 KB'],
  ])('%i bytes read "%s"', (size, text) => {
    expect(shareLinkMeta({ kind: 'image', size, expiresAt: 'not a date' }, 'en-GB')).toBe(text);
  });

  it('adds the expiry date in the local calendar', () => {
    // 20:00 UTC on 2 February is already 3 February in Auckland.
    expect(shareLinkMeta({ kind: 'video', size: 2048, expiresAt: '2027-02-02T20:00:00Z' }, 'en-GB')).toBe(
      'video · 2 KB · expires 3 Feb 2027',
    );
  });
});

describe('formatCheckedAt and the update line', () => {
  // 2026-12-14 09:30 in Auckland (UTC+13 in summer).
  const now = new Date('2026-12-13T20:30:00Z');
  it.each([
    ['the same local day', Date.parse('2026-12-13T11:05:00Z') / 1000, 'today 00:05'],
    ['the local day before, though the same UTC day', Date.parse('2026-12-13T10:55:00Z') / 1000, '13 Dec 2026'],
  ])('%s', (_name, seconds, text) => {
    expect(formatCheckedAt(seconds, now, 'en-GB')).toBe(text);
  });

  it.each([
    [null, ''],
    [{ available: '1.3.0', checkedAt: 0 }, 'Brimlow 1.2.1. Version 1.3.0 is available.'],
    [{ available: '', checkedAt: 0 }, 'Brimlow 1.2.1. Not checked yet.'],
    [{ available: '', checkedAt: Date.parse('2026-12-13T19:00:00Z') / 1000 }, 'Brimlow 1.2.1. Up to date, last checked today 08:00.'],
  ])('%j reads "%s"', (fields, text) => {
    const status = fields && { currentVersion: '1.2.1', phase: { phase: 'idle' as const }, justUpdated: false, ...fields };
    expect(updateLine(status, now, 'en-GB')).toBe(text);
  });
});

describe('microphone choice', () => {
  const mics = [
    { id: 'a', name: 'Analog', default: false },
    { id: 'b', name: 'Headset', default: true },
  ];

  it.each([
    ['the default one named', mics, '', '', ['System default (Headset)', 'Analog', 'Headset']],
    ['the first one without a default', [mics[0]], 'a', 'Analog', ['System default (Analog)', 'Analog']],
    ['none listed', [], '', '', ['System default']],
    ['the chosen one unplugged', mics, 'usb-1', 'USB Mic', ['System default (Headset)', 'Analog', 'Headset', 'USB Mic (not connected)']],
    ['unplugged with no stored name', [], 'usb-1', '', ['System default', 'Chosen microphone (not connected)']],
  ])('lists %s', (_name, list, device, name, labels) => {
    expect(microphoneOptions(list, device, name).map((option) => option.label)).toEqual(labels);
  });

  it('sets the id and name of a choice, keeping the stored name of an unplugged choice', () => {
    const current = { micDevice: 'usb-1', micDeviceName: 'USB Mic' };
    expect(chooseMicrophone('b', mics, current)).toEqual({ micDevice: 'b', micDeviceName: 'Headset' });
    expect(chooseMicrophone('', mics, current)).toEqual({ micDevice: '', micDeviceName: '' });
    expect(chooseMicrophone('usb-1', mics, current)).toEqual(current);
  });

  it('reads only well-formed microphones, once per id', () => {
    expect(readMicrophones({ id: 'a' })).toEqual([]);
    expect(
      readMicrophones([{ id: 'a', name: 'A', default: 1 }, { id: '', name: 'blank' }, { id: 'a', name: 'again' }, null, { id: 'c', name: 3 }]),
    ).toEqual([{ id: 'a', name: 'A', default: false }]);
  });
});

describe('the saved record', () => {
  it('sends exactly the sixteen keys the page edits', () => {
    const settings = { hotkey: 'F9', installId: 'x', annotationColor: '#000000', welcomeShown: true } as unknown as Settings;
    expect(Object.keys(savePatch(settings)).sort()).toEqual(
      [
        'hotkey', 'fullscreenHotkey', 'recordHotkey', 'saveDir', 'afterCapture', 'copyOnSave', 'autostart', 'cliTriggers',
        'filePrefix', 'ffmpegPath', 'mic', 'micDevice', 'micDeviceName', 'checkUpdates', 'autoUpdate', 'uploadServer',
      ].sort(),
    );
  });

  it('refuses an answer it could not send back intact', () => {
    expect(readSettings('nope')).toBe('the settings answer is not an object');
    expect(readSettings({ hotkey: 1 })).toBe('the settings answer has no text hotkey');
  });

  const stored = { filePrefix: 'Brimlow', mic: true, installId: 'id', hotkey: 'F9' } as unknown as Settings;
  it.each([
    ['no draft', null, {}],
    ['not an object', 'filePrefix', {}],
    ['edited keys of the right type', { filePrefix: 'mine', mic: false }, { filePrefix: 'mine', mic: false }],
    ['a key of the wrong type', { filePrefix: 3, mic: false }, { mic: false }],
    ['a key the page does not edit', { installId: 'other', hotkey: 'F8' }, { hotkey: 'F8' }],
  ])('lays a kept draft over the stored record: %s', (_, draft, edits) => {
    const kept = withDraft(stored, draft);
    expect(kept.edits).toEqual(edits);
    expect(kept.settings).toEqual({ ...stored, ...edits });
  });
});
