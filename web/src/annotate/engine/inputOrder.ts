// Keeps keys in their place among the mouse events of a shape. The browser hands keys and mouse
// events over in separate queues: on a busy page a key pressed after a shape was drawn can come
// while the shape's drag is still under way, or even before its press. Such a key acts once the
// shape is committed, and the shape is drawn with the tool it was begun with.

import type { ToolId } from '../tools';

export class InputOrder {
  private drawing = false;
  private waiting: (() => void)[] = [];
  // The last tool key: when it was made, and the tool before it.
  private toolKey: { at: number; before: ToolId | null } | null = null;

  // A tool key made at `at` changed the tool from `before`.
  toolKeyTaken(at: number | undefined, before: ToolId | null): void {
    if (at !== undefined && Number.isFinite(at)) this.toolKey = { at, before };
  }

  // The tool a press made at `at` draws with: the tool before a tool key made after the press.
  toolForPress(at: number | undefined, current: ToolId | null): ToolId | null {
    const key = this.toolKey;
    if (!key || at === undefined || !Number.isFinite(at) || at >= key.at) return current;
    return key.before;
  }

  // A shape's drag began.
  shapeStarted(): void {
    this.drawing = true;
  }

  // The shape being drawn was committed or dropped: what waited for it runs, in order.
  shapeEnded(): void {
    this.drawing = false;
    const steps = this.waiting;
    this.waiting = [];
    for (const step of steps) step();
  }

  // Runs `step` now, or once the shape being drawn is committed. True when it waits.
  afterShape(step: () => void): boolean {
    if (!this.drawing) return false;
    this.waiting.push(step);
    return true;
  }

  reset(): void {
    this.drawing = false;
    this.waiting = [];
    this.toolKey = null;
  }
}
