// Shortcut texts: from key presses to accelerator texts and back to labels.
// A placeholder until the hotkey field lands.

export function hotkeyAccelerator(): null {
  return null;
}
