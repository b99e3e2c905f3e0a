// Key handling of the annotator and of the two pages around it, as tables of decisions: the
// components only carry them out.

import { TOOLS, STROKE_WIDTHS, type ToolId } from '../tools';

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export type AnnotatorKey =
  | { kind: 'swallow' }
  | { kind: 'undo' }
  | { kind: 'redo' }
  | { kind: 'deselect' }
  | { kind: 'delete' }
  | { kind: 'tool'; tool: ToolId }
  | { kind: 'stroke'; level: number };

const keyName = (event: KeyPress) => (event.key.length === 1 ? event.key.toLowerCase() : event.key);

// What the annotator does with a key, or null when the page may use it.
export function annotatorKey(event: KeyPress, state: { editing: boolean; hasSelection: boolean }): AnnotatorKey | null {
  if (state.editing) return { kind: 'swallow' };
  const key = keyName(event);
  if (event.ctrlKey && key === 'z') return { kind: event.shiftKey ? 'redo' : 'undo' };
  if (event.ctrlKey && key === 'y') return { kind: 'redo' };
  if (state.hasSelection && key === 'Escape') return { kind: 'deselect' };
  if (state.hasSelection && (key === 'Delete' || key === 'Backspace')) return { kind: 'delete' };
  if (event.ctrlKey || event.metaKey || event.altKey) return null;
  const tool = TOOLS.find((entry) => entry.key.toLowerCase() === key);
  if (tool) return { kind: 'tool', tool: tool.id };
  if (/^[1-9]$/.test(key) && Number(key) <= STROKE_WIDTHS.length) return { kind: 'stroke', level: Number(key) };
  return null;
}

// A key that a text box takes: one that types a character, deletes one, or ends the editing.
export function textBoxKey(event: KeyPress): boolean {
  if (event.key === 'Enter' || event.key === 'Escape' || event.key === 'Backspace') return true;
  return [...event.key].length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey;
}

// Keys that came for a text being edited while its box could not take them (it did not exist yet
// or had not the focus), given to the box's text as the box would have taken them: the text they
// make and whether one of them ended the editing (Enter without Shift, or Escape); the keys after
// that end are the page's again.
export function typeKeys(value: string, keys: readonly KeyPress[]): { value: string; done: boolean; rest: KeyPress[] } {
  let text = value;
  for (const [i, key] of keys.entries()) {
    if (key.key === 'Escape' || (key.key === 'Enter' && !key.shiftKey)) return { value: text, done: true, rest: keys.slice(i + 1) };
    if (key.key === 'Enter') text += '\n';
    else if (key.key === 'Backspace') text = [...text].slice(0, -1).join('');
    else if (textBoxKey(key)) text += key.key;
  }
  return { value: text, done: false, rest: [] };
}

export type InPlaceAction = 'copy' | 'save' | 'saveAs' | 'edit' | 'upload' | 'close';
export type EditorAction = 'copy' | 'save' | 'saveAs' | 'upload' | 'zoomIn' | 'zoomOut' | 'fit' | 'close';
type CtrlAction = 'copy' | 'save' | 'saveAs' | 'edit' | 'upload' | 'zoomIn' | 'zoomOut' | 'fit';

function ctrlAction(event: KeyPress): CtrlAction | null {
  if (!event.ctrlKey) return null;
  switch (keyName(event)) {
    case 'c':
      return 'copy';
    case 's':
      return event.shiftKey ? 'saveAs' : 'save';
    case 'e':
      return 'edit';
    case 'u':
      return event.shiftKey ? 'upload' : null;
    case '=':
    case '+':
      return 'zoomIn';
    case '-':
      return 'zoomOut';
    case '0':
      return 'fit';
    default:
      return null;
  }
}

// The in-place toolbar's own keys, asked after the annotator declined the key.
export function inPlaceKey(event: KeyPress): InPlaceAction | null {
  const action = ctrlAction(event);
  if (action === 'zoomIn' || action === 'zoomOut' || action === 'fit') return null;
  if (action) return action;
  if (event.key === 'Enter' && !event.ctrlKey && !event.altKey && !event.metaKey) return 'copy';
  if (event.key === 'Escape') return 'close';
  return null;
}

// The editor window's own keys, asked after the annotator declined the key.
export function editorKey(event: KeyPress): EditorAction | null {
  const action = ctrlAction(event);
  if (action === 'edit') return null;
  if (action) return action;
  if (event.key === 'Escape') return 'close';
  return null;
}
