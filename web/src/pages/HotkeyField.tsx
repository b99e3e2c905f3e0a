// A field that records a global shortcut: focus it and press the combination. It only reports the
// new text; the settings page keeps it until Save, when native code registers it.

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { acceleratorFromEvent, formatAccelerator, isSuperKey } from './hotkeyAccelerator';

const ERROR_MS = 2500;
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'OS', 'Super', 'Hyper', 'CapsLock']);
const NEED_MODIFIER = 'Add a modifier: Ctrl, Alt, Shift or Super';

export interface HotkeyFieldProps {
  value: string;
  onChange: (accelerator: string) => void;
  placeholder?: string;
  id?: string;
  disabled?: boolean;
}

export function HotkeyField({ value, onChange, placeholder, id, disabled }: HotkeyFieldProps) {
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const input = useRef<HTMLInputElement>(null);
  // The Super keys down now, by code, as their own presses reported them.
  const superKeys = useRef(new Set<string>());

  const dropError = () => {
    clearTimeout(errorTimer.current);
    setError(null);
  };
  useEffect(() => () => clearTimeout(errorTimer.current), []);

  const onKeyUp = (event: KeyboardEvent<HTMLInputElement>) => {
    if (isSuperKey(event)) superKeys.current.delete(event.code || event.key);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (isSuperKey(event)) {
      superKeys.current.add(event.code || event.key);
      event.preventDefault();
      return;
    }
    // A bare Tab is no shortcut (it needs a modifier): let it move the focus on, so the page
    // stays usable from the keyboard.
    if (event.key === 'Tab' && !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey) return;
    event.preventDefault();
    if (event.key === 'Escape') {
      input.current?.blur();
      return;
    }
    if (event.key === 'Backspace' || event.key === 'Delete') {
      onChange('');
      return;
    }
    const native = event.nativeEvent;
    const accelerator = acceleratorFromEvent({
      code: native.code,
      key: native.key,
      ctrlKey: native.ctrlKey,
      metaKey: native.metaKey,
      altKey: native.altKey,
      shiftKey: native.shiftKey,
      getModifierState: (name) => native.getModifierState(name),
      superHeld: superKeys.current.size > 0,
    });
    if (accelerator !== null) {
      dropError();
      onChange(accelerator);
      input.current?.blur();
      return;
    }
    if (MODIFIER_KEYS.has(event.key)) return;
    clearTimeout(errorTimer.current);
    setError(NEED_MODIFIER);
    errorTimer.current = setTimeout(() => setError(null), ERROR_MS);
  };

  const classes = [recording ? 'recording' : '', recording && error ? 'invalid' : ''].filter(Boolean).join(' ');
  return (
    <div className="hotkey-field">
      <input
        ref={input}
        id={id}
        type="text"
        readOnly
        disabled={disabled}
        className={classes || undefined}
        value={recording ? '' : formatAccelerator(value)}
        placeholder={recording ? (error ?? 'Press keys…') : placeholder}
        aria-invalid={recording && error !== null ? true : undefined}
        onFocus={() => {
          superKeys.current.clear();
          setRecording(true);
        }}
        onBlur={() => {
          superKeys.current.clear();
          setRecording(false);
          dropError();
        }}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
      />
      {value !== '' && !recording && (
        <button type="button" className="hotkey-clear ghost" title="Clear" aria-label="Clear" disabled={disabled} onClick={() => onChange('')}>
          ✕
        </button>
      )}
    </div>
  );
}
