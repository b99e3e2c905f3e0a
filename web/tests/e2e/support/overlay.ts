// What the overlay tests share: a session as native code sends it, the native side an overlay page
// calls on start, event delivery and the calls a page made.

import type { Page } from 'playwright-core';
import { commandOf, type IpcHandler, type IpcReply, type Window } from '../harness';

export interface OverlayShape {
  id: number;
  view: { width: number; height: number };
  image: { width: number; height: number };
  scale: number;
  mode: 'screenshot' | 'record';
}

export const overlayInfo = (shape: OverlayShape, session: number) => ({
  id: shape.id,
  name: 'DP-1',
  x: 0,
  y: 0,
  width: shape.view.width,
  height: shape.view.height,
  scale: shape.scale,
  primary: true,
  imageWidth: shape.image.width,
  imageHeight: shape.image.height,
  session,
  preselectFull: false,
  mode: shape.mode,
});

// No session yet, debugging off, the given settings; `more` answers further commands.
export function overlayNativeSide(settingsJson: string, more: Record<string, () => IpcReply | Promise<IpcReply>> = {}): IpcHandler {
  return (command) => {
    if (more[command]) return more[command]();
    switch (command) {
      case 'overlay_info':
        return { status: 500, body: '"no capture session"' };
      case 'debug_options':
        return { body: '{"enabled":false,"dumpDir":null,"autoSelect":null,"autoAction":null}' };
      case 'get_settings':
        return { body: settingsJson };
      default:
        return undefined;
    }
  };
}

export const deliver = (page: Page, name: string, payload: unknown, target: string | null) =>
  page.evaluate(([name, target, json]) => window.__BRIMLOW_IPC__!.deliver(name, target, json), [name, target, JSON.stringify(payload)] as const);

export const callsOf = (win: Window, command: string) => win.ipcCalls.filter((call) => commandOf(call) === command).map((call) => call.body);
