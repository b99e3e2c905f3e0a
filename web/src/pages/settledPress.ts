// Buttons that change what they act on, or move, under a resting pointer must not take a press
// meant for what was there before. After a change (new content, a button moved or resized, the
// window resized or shown again) the guarded buttons take no press until the new state has been
// on screen SETTLE_MS, counted from its first drawn frame; meanwhile they look inert but keep the
// focus. A press is judged where it began: one begun before the change, or while inert, does
// nothing even when it is released once the buttons are live again.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';

export const SETTLE_MS = 500;

// Where a button lies in the page, ignoring scrolling (which the user does and sees).
function placeOf(button: HTMLElement): string {
  let x = 0;
  let y = 0;
  for (let at: HTMLElement | null = button; at; at = at.offsetParent as HTMLElement | null) {
    x += at.offsetLeft;
    y += at.offsetTop;
  }
  return `${x},${y},${button.offsetWidth},${button.offsetHeight}`;
}

interface Press {
  generation: number;
  live: boolean;
}

export interface SettledPress {
  // The guarded buttons take presses.
  live: boolean;
  // Props of a guarded button: it runs `action` only for a press that began while live, on the
  // state still shown.
  press: (action: () => void) => { onClick: () => void; 'aria-disabled': true | undefined };
}

// `root` holds the guarded buttons; `content` names what they act on (any change of it counts).
// `refused` hears each press that did nothing.
export function useSettledPress(
  root: RefObject<HTMLElement | null>,
  content: string,
  refused?: () => void,
): SettledPress {
  const [live, setLive] = useState(false);
  const liveNow = useRef(false);
  // Counts changes: a press acts only within the state it began on.
  const generation = useRef(0);
  const shown = useRef<string | null>(null);
  const began = useRef<Press | null>(null);
  const pending = useRef<{ frame?: number; timer?: ReturnType<typeof setTimeout> }>({});

  const settle = useCallback(() => {
    generation.current += 1;
    liveNow.current = false;
    setLive(false);
    const { frame, timer } = pending.current;
    if (frame !== undefined) cancelAnimationFrame(frame);
    clearTimeout(timer);
    pending.current = {};
    // A hidden page draws no frame: the count starts once it shows (visibilitychange).
    if (document.hidden) return;
    const mine = generation.current;
    // The second frame runs once the first, with the new state, has been drawn.
    pending.current.frame = requestAnimationFrame(() => {
      pending.current.frame = requestAnimationFrame(() => {
        pending.current.frame = undefined;
        pending.current.timer = setTimeout(() => {
          if (generation.current !== mine) return;
          liveNow.current = true;
          setLive(true);
        }, SETTLE_MS);
      });
    });
  }, []);

  // After every render: a change of content or of where a button lies starts the count again.
  useLayoutEffect(() => {
    const places = [...(root.current?.querySelectorAll('button') ?? [])].map(placeOf);
    const now = JSON.stringify([content, places]);
    if (now === shown.current) return;
    shown.current = now;
    settle();
  });

  useEffect(() => {
    const down = () => {
      began.current = { generation: generation.current, live: liveNow.current };
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      // A held key's repeats carry no new intent: they never act.
      began.current = { generation: generation.current, live: liveNow.current && !event.repeat };
    };
    // A press ends with its click, or without one: it is not carried over to a later click.
    const ended = () => {
      began.current = null;
    };
    const visibility = () => settle();
    // The click listener runs after the page's own handlers, which run at its root.
    const listeners: [EventTarget, string, (event: never) => void, boolean][] = [
      [document, 'pointerdown', down, true],
      [document, 'keydown', key, true],
      [document, 'pointercancel', ended, true],
      [document, 'click', ended, false],
      [document, 'visibilitychange', visibility, false],
      [window, 'resize', visibility, false],
    ];
    for (const [target, type, listener, capture] of listeners) {
      target.addEventListener(type, listener as EventListener, capture);
    }
    return () => {
      for (const [target, type, listener, capture] of listeners) {
        target.removeEventListener(type, listener as EventListener, capture);
      }
      const { frame, timer } = pending.current;
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [settle]);

  const refusedRef = useRef(refused);
  refusedRef.current = refused;
  const press = useCallback(
    (action: () => void) => ({
      onClick: () => {
        // A click with no press of its own (an assistive tool) is judged as it comes.
        const start = began.current ?? { generation: generation.current, live: liveNow.current };
        if (start.live && liveNow.current && start.generation === generation.current) action();
        else refusedRef.current?.();
      },
      'aria-disabled': live ? undefined : (true as const),
    }),
    [live],
  );
  return { live, press };
}
