// The share notice's window takes the height its card needs to show every text without scrolling:
// the page measures it and native code sizes the window, within the screen's work area, and only
// while the notice holds links that it alone can delete (otherwise it keeps its base size).

// The window height at which `card` shows all its texts without scrolling: the card as laid out
// up to the end of its last row (any room left below that is not needed), plus what its texts
// scroll, plus the card's margins. None before the card has its parts.
export function neededHeight(card: HTMLElement): number | null {
  const body = card.querySelector('.update-body');
  const texts = card.querySelector('.share-texts');
  const last = body?.lastElementChild;
  if (!texts || !last) return null;
  const style = getComputedStyle(card);
  const px = (value: string) => Number.parseFloat(value) || 0;
  const top = card.getBoundingClientRect().top - px(style.marginTop);
  const bottom = last.getBoundingClientRect().bottom + px(style.paddingBottom) + px(style.borderBottomWidth) + px(style.marginBottom);
  return Math.ceil(bottom - top + texts.scrollHeight - texts.clientHeight);
}

// Asks for the needed height whenever it differs from the window's: once laid out, as the card's
// content changes and as the window changes size. The same height is not asked again while the
// window stays as it was (native code may have kept it smaller). Returns what stops it.
export function fitWindowToCard(card: HTMLElement, ask: (height: number) => void): () => void {
  let asked = '';
  let pending = false;
  let live = true;
  const measure = () => {
    pending = false;
    if (!live) return;
    const needed = neededHeight(card);
    if (needed === null || Math.abs(needed - innerHeight) < 1) return;
    const key = `${needed} at ${innerHeight}`;
    if (key === asked) return;
    asked = key;
    ask(needed);
  };
  // Once the changes of this turn are in (reading the layout lays it out); not on an animation
  // frame, which a hidden window does not draw.
  const later = () => {
    if (pending) return;
    pending = true;
    queueMicrotask(measure);
  };
  later();
  const observer = new MutationObserver(later);
  observer.observe(card, { childList: true, subtree: true, characterData: true });
  addEventListener('resize', later);
  void document.fonts?.ready.then(later);
  return () => {
    live = false;
    observer.disconnect();
    removeEventListener('resize', later);
  };
}
