// Keeps keys in their place among the mouse events of a shape: a key that comes while a shape is
// drawn (pressed after the release, or during the drag) acts once the shape is committed, so the
// shape is kept as it was drawn and an action takes it in.

export class InputOrder {
  private drawing = false;
  private waiting: (() => void)[] = [];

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
  }
}
