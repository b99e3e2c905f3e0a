// One toolbar action at a time, and the short message that tells how one went: shared by the
// editor window and the in-place editor.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessage } from '../api';

export interface Toast {
  text: string;
  error: boolean;
}

// A message stays `infoMs`, or `errorMs` when it reports a failure.
export function useActionGuard(infoMs: number, errorMs = infoMs) {
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [toast, setToast] = useState<Toast | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Cleared when the page goes: a late answer then shows nothing.
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(timer.current);
    };
  }, []);

  const showToast = useCallback(
    (text: string, error = false) => {
      if (!mounted.current) return;
      setToast({ text, error });
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setToast(null), error ? errorMs : infoMs);
    },
    [infoMs, errorMs],
  );

  const hideToast = useCallback(() => {
    if (mounted.current) setToast(null);
  }, []);

  // Runs `action` unless one is under way; a failure shows as an error message.
  const guard = useCallback(
    async (action: () => Promise<unknown>) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      try {
        await action();
      } catch (error) {
        showToast(errorMessage(error), true);
      } finally {
        busyRef.current = false;
        if (mounted.current) setBusy(false);
      }
    },
    [showToast],
  );

  return { busy, toast, showToast, hideToast, guard };
}
