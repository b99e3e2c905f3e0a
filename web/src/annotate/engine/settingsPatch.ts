// Colour and stroke changes are remembered in the settings, merged over a short quiet time so that
// a run of clicks writes the file once.

import type { Settings } from '../../types';

export const SETTINGS_SAVE_DELAY_MS = 400;

export type StylePatch = Partial<Pick<Settings, 'annotationColor' | 'annotationStroke'>>;

export function patchSaver(
  send: (patch: StylePatch) => Promise<unknown>,
  delayMs = SETTINGS_SAVE_DELAY_MS,
  report: (error: unknown) => void = (error) => console.warn('remembering the annotation style failed:', error),
): (patch: StylePatch) => void {
  let pending: StylePatch = {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  return (patch) => {
    pending = { ...pending, ...patch };
    clearTimeout(timer);
    timer = setTimeout(() => {
      const taken = pending;
      pending = {};
      timer = undefined;
      // No retry: the chosen style stays on the page either way.
      send(taken).catch(report);
    }, delayMs);
  };
}
