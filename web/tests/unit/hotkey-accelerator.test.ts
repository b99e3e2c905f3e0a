import { describe, expect, it } from 'vitest';
import { acceleratorFromEvent, formatAccelerator, keyToCode, type KeyPress } from '../../src/pages/hotkeyAccelerator';

const press = (code: string, key: string, mods: string = ''): KeyPress => ({
  code,
  key,
  ctrlKey: mods.includes('c'),
  metaKey: mods.includes('m'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
});

describe('acceleratorFromEvent and formatAccelerator', () => {
  // the press, the accelerator text (null: no shortcut), and its label
  it.each<[string, KeyPress, string | null, string]>([
    ['Ctrl+Shift+KeyA', press('KeyA', 'A', 'cs'), 'CmdOrCtrl+Shift+A', 'Ctrl + Shift + A'],
    // The place decides, not the character: on AZERTY the KeyQ place types "a".
    ['KeyQ typing "a"', press('KeyQ', 'a', 'c'), 'CmdOrCtrl+Q', 'Ctrl + Q'],
    ['F9 alone', press('F9', 'F9'), 'F9', 'F9'],
    ['F24 alone', press('F24', 'F24'), 'F24', 'F24'],
    ['PrintScreen alone', press('PrintScreen', 'PrintScreen'), 'PrintScreen', 'PrtSc'],
    ['Meta+Alt+ArrowRight', press('ArrowRight', 'ArrowRight', 'ma'), 'Super+Alt+ArrowRight', 'Super + Alt + →'],
    ['all four modifiers in order', press('Digit5', '%', 'smac'), 'CmdOrCtrl+Super+Alt+Shift+5', 'Ctrl + Super + Alt + Shift + 5'],
    // WebKitGTK leaves metaKey unset under Super: the held key or the modifier state tells.
    ['Super held, F8', { ...press('F8', 'F8'), superHeld: true }, 'Super+F8', 'Super + F8'],
    ['Super held, Alt+ArrowRight', { ...press('ArrowRight', 'ArrowRight', 'a'), superHeld: true }, 'Super+Alt+ArrowRight', 'Super + Alt + →'],
    ['Super in the modifier state', { ...press('KeyS', 's', 's'), getModifierState: (m) => m === 'Super' }, 'Super+Shift+S', 'Super + Shift + S'],
    ['Meta in the modifier state', { ...press('KeyS', 's'), getModifierState: (m) => m === 'Meta' }, 'Super+S', 'Super + S'],
    ['the Super key itself', { ...press('OSLeft', 'OS'), superHeld: true }, null, ''],
    ['Ctrl+Numpad1', press('Numpad1', '1', 'c'), 'CmdOrCtrl+Numpad1', 'Ctrl + Numpad1'],
    ['Ctrl+Minus', press('Minus', '-', 'c'), 'CmdOrCtrl+Minus', 'Ctrl + Minus'],
    ['Alt+Escape', press('Escape', 'Escape', 'a'), 'Alt+Escape', 'Alt + Esc'],
    ['no code: Alt with "/"', press('', '/', 'a'), 'Alt+Slash', 'Alt + Slash'],
    ['no code: Ctrl with "k"', press('', 'k', 'c'), 'CmdOrCtrl+K', 'Ctrl + K'],
    ['no code and an unknown key', press('', 'ä', 'c'), null, ''],
    ['a letter alone', press('KeyA', 'a'), null, ''],
    ['Shift alone', press('ShiftLeft', 'Shift', 's'), null, ''],
    ['CapsLock with Ctrl', press('CapsLock', 'CapsLock', 'c'), null, ''],
    ['the extra key beside left Shift', press('IntlBackslash', '<', 'c'), null, ''],
    ['a media key', press('MediaPlayPause', 'MediaPlayPause', 'c'), null, ''],
    ['F25 is no function key', press('F25', 'F25'), null, ''],
  ])('%s', (_name, event, accelerator, label) => {
    expect(acceleratorFromEvent(event)).toBe(accelerator);
    expect(formatAccelerator(accelerator ?? '')).toBe(label);
  });

  it('labels stored texts, dropping empty parts', () => {
    expect(formatAccelerator('')).toBe('');
    expect(formatAccelerator('CmdOrCtrl++X')).toBe('Ctrl + X');
    expect(formatAccelerator('Super+ArrowUp+ArrowDown+ArrowLeft')).toBe('Super + ↑ + ↓ + ←');
  });

  it('maps key values to codes only where the value is unambiguous', () => {
    expect(['q', '7', 'F12', ' ', '`', '\\', 'Tab', 'Ü', 'F0', 'toString', ''].map(keyToCode)).toEqual([
      'KeyQ', 'Digit7', 'F12', 'Space', 'Backquote', 'Backslash', 'Tab', '', '', '', '',
    ]);
  });
});
