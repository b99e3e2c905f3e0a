// Shortcut texts: from a key press to the accelerator text the settings store, and from that text
// to the label the pages show. Keys are named by their physical place (the event's code), so a
// shortcut means the same key on every keyboard layout; native code grabs that same place.

// Keys that only modify: never a shortcut by themselves.
const MODIFIER_CODES = new Set([
  'ShiftLeft',
  'ShiftRight',
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
  'OSLeft',
  'OSRight',
  'CapsLock',
  'Fn',
  'FnLock',
]);

// Named keys that may be a shortcut's key, beside letters, digits, F1-F24 and the keypad.
const NAMED_KEY_CODES = new Set([
  'Space',
  'Enter',
  'Escape',
  'Backspace',
  'Delete',
  'Tab',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Insert',
  'PrintScreen',
  'ScrollLock',
  'Pause',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Minus',
  'Equal',
  'BracketLeft',
  'BracketRight',
  'Semicolon',
  'Quote',
  'Comma',
  'Period',
  'Slash',
  'Backslash',
  'Backquote',
]);

// Only for key events that carry no physical code: the key's value to the code it most likely has.
const KEY_TO_CODE: Record<string, string> = {
  ' ': 'Space',
  Enter: 'Enter',
  Escape: 'Escape',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Tab: 'Tab',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  Insert: 'Insert',
  PrintScreen: 'PrintScreen',
  ArrowUp: 'ArrowUp',
  ArrowDown: 'ArrowDown',
  ArrowLeft: 'ArrowLeft',
  ArrowRight: 'ArrowRight',
  '-': 'Minus',
  '=': 'Equal',
  '[': 'BracketLeft',
  ']': 'BracketRight',
  ';': 'Semicolon',
  "'": 'Quote',
  ',': 'Comma',
  '.': 'Period',
  '/': 'Slash',
  '\\': 'Backslash',
  '`': 'Backquote',
};

const DISPLAY_NAMES: Record<string, string> = {
  CmdOrCtrl: 'Ctrl',
  Super: 'Super',
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
  Escape: 'Esc',
  PrintScreen: 'PrtSc',
};

const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;

// What acceleratorFromEvent reads of a key event.
export interface KeyPress {
  code?: string;
  key?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  getModifierState?: (key: string) => boolean;
  // A Super key is down: WebKitGTK reports the Super key's own presses but may leave metaKey
  // unset on the keys pressed while it is held.
  superHeld?: boolean;
}

// Codes and key values of the Super key (called Meta or OS by some engines).
const SUPER_CODES = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);
const SUPER_KEYS = new Set(['Meta', 'OS', 'Super', 'Hyper']);

export function isSuperKey(event: { code?: string; key?: string }): boolean {
  return SUPER_CODES.has(event.code ?? '') || SUPER_KEYS.has(event.key ?? '');
}

function superDown(event: KeyPress): boolean {
  if (event.metaKey || event.superHeld) return true;
  const state = event.getModifierState;
  if (!state) return false;
  return ['Meta', 'OS', 'Super', 'Hyper'].some((name) => state.call(event, name));
}

export function keyToCode(key: string): string {
  if (/^[a-zA-Z]$/.test(key)) return 'Key' + key.toUpperCase();
  if (/^[0-9]$/.test(key)) return 'Digit' + key;
  if (FUNCTION_KEY.test(key)) return key;
  return Object.hasOwn(KEY_TO_CODE, key) ? KEY_TO_CODE[key] : '';
}

function keyName(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (FUNCTION_KEY.test(code)) return code;
  if (code.startsWith('Numpad') || NAMED_KEY_CODES.has(code)) return code;
  return null;
}

// The accelerator text of a key press, or null when the press makes no usable shortcut.
export function acceleratorFromEvent(event: KeyPress): string | null {
  const code = event.code || keyToCode(event.key ?? '');
  if (code === '' || MODIFIER_CODES.has(code)) return null;
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push('CmdOrCtrl');
  if (superDown(event)) modifiers.push('Super');
  if (event.altKey) modifiers.push('Alt');
  if (event.shiftKey) modifiers.push('Shift');
  const key = keyName(code);
  if (key === null) return null;
  if (modifiers.length === 0 && !FUNCTION_KEY.test(key) && key !== 'PrintScreen') return null;
  return [...modifiers, key].join('+');
}

// The label of an accelerator text: "CmdOrCtrl+Shift+A" reads "Ctrl + Shift + A".
export function formatAccelerator(accelerator: string): string {
  return accelerator
    .split('+')
    .filter((part) => part !== '')
    .map((part) => (Object.hasOwn(DISPLAY_NAMES, part) ? DISPLAY_NAMES[part] : part))
    .join(' + ');
}
