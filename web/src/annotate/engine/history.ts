// Undo history of one value: earlier values, the present one and the undone ones.

export const HISTORY_LIMIT = 100;

export interface History<T> {
  past: T[];
  present: T;
  future: T[];
}

export function historyOf<T>(value: T): History<T> {
  return { past: [], present: value, future: [] };
}

export function historySet<T>(history: History<T>, next: T | ((present: T) => T)): History<T> {
  const value = typeof next === 'function' ? (next as (present: T) => T)(history.present) : next;
  if (Object.is(value, history.present)) return history;
  return { past: [...history.past, history.present].slice(-HISTORY_LIMIT), present: value, future: [] };
}

export function historyUndo<T>(history: History<T>): History<T> {
  if (history.past.length === 0) return history;
  return { past: history.past.slice(0, -1), present: history.past[history.past.length - 1], future: [history.present, ...history.future] };
}

export function historyRedo<T>(history: History<T>): History<T> {
  if (history.future.length === 0) return history;
  return { past: [...history.past, history.present], present: history.future[0], future: history.future.slice(1) };
}
