import { describe, expect, it } from 'vitest';
import { formatElapsed, micClassName, micStatusFromRecording, micStatusFromSettings, micTitle, NO_MICROPHONE } from '../../src/record/status';
import type { AudioInput, Settings } from '../../src/types';

const settings = (patch: Partial<Settings>) => ({ mic: true, micDevice: '', micDeviceName: '', ...patch }) as Settings;
const usb: AudioInput = { id: 'alsa_input.usb', name: 'USB Mic', default: false };
const builtin: AudioInput = { id: 'alsa_input.pci', name: 'Built-in', default: true };

describe('record toolbar status', () => {
  it('formats the elapsed time', () => {
    const cases: [number, string][] = [
      [-5000, '00:00'],
      [0, '00:00'],
      [65_400, '01:05'],
      [3_599_999, '59:59'],
      [3_600_000, '1:00:00'],
      [36_000_000, '10:00:00'],
    ];
    for (const [ms, text] of cases) expect(formatElapsed(ms), String(ms)).toBe(text);
  });

  it('reads the microphone from the settings and the inputs', () => {
    const cases: [string, Settings | null, AudioInput[] | null, ReturnType<typeof micStatusFromSettings>][] = [
      ['mic off', settings({ mic: false }), [usb], { on: false, name: null, issue: null }],
      ['inputs unknown', settings({}), null, { on: true, name: null, issue: null }],
      ['none connected', settings({}), [], { on: true, name: null, issue: NO_MICROPHONE }],
      ['default', settings({}), [usb, builtin], { on: true, name: 'Built-in', issue: null }],
      ['chosen', settings({ micDevice: usb.id }), [usb, builtin], { on: true, name: 'USB Mic', issue: null }],
      [
        'chosen and gone',
        settings({ micDevice: 'gone', micDeviceName: 'Headset' }),
        [usb, builtin],
        { on: true, name: 'Built-in', issue: 'Headset is not connected; recording with Built-in.' },
      ],
      [
        'chosen and gone, name unknown',
        settings({ micDevice: 'gone' }),
        [usb],
        { on: true, name: 'USB Mic', issue: 'The chosen microphone is not connected; recording with USB Mic.' },
      ],
      ['no settings', null, [usb], { on: true, name: 'USB Mic', issue: null }],
    ];
    for (const [what, given, inputs, state] of cases) expect(micStatusFromSettings(given, inputs), what).toEqual(state);
  });

  it('titles and classes of the microphone', () => {
    expect(micTitle({ on: false, name: null, issue: null }, true)).toBe('Microphone off — click to record sound');
    expect(micTitle({ on: true, name: null, issue: null }, true)).toBe('Microphone: system default — click to record without sound');
    expect(micTitle({ on: true, name: 'Built-in', issue: 'X is not connected; recording with Built-in.' }, true)).toBe(
      'X is not connected; recording with Built-in. — click to record without sound',
    );
    expect(micTitle({ on: false, name: null, issue: 'cannot open it' }, false)).toBe('Microphone off: cannot open it');
    expect(micClassName(null)).toBe('rec-mic unknown');
    expect(micClassName({ on: true, name: 'A', issue: 'b' })).toBe('rec-mic on issue');
    expect(micClassName({ on: false, name: null, issue: null })).toBe('rec-mic off');
    expect(micStatusFromRecording({ recording: true, startedMs: 1, path: '/a.mp4', audio: null, audioIssue: 'x' })).toEqual({
      on: false,
      name: null,
      issue: 'x',
    });
  });
});
