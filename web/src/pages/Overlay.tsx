// Region selection on a capture overlay. Part of the entry script so it shows without a wait.
// An empty placeholder until the selection itself is written.

import { useEffect } from 'react';

// Loaded in the background once the overlay is up, so annotating in place opens without delay.
const IN_PLACE_EDITOR_PRELOAD_MS = 1500;

export default function Overlay(_props: { monitorId: number }) {
  useEffect(() => {
    const timer = setTimeout(() => {
      // A failure shows when the editor is needed; nothing to do for a background load.
      import('./InPlaceEditor').catch(() => undefined);
    }, IN_PLACE_EDITOR_PRELOAD_MS);
    return () => clearTimeout(timer);
  }, []);
  return null;
}
