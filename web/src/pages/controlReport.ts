// For tests that drive a page with the real mouse and keyboard (debug log on): where each control
// is, told by its name rather than by a place that moves with the layout, and what a text field
// holds when the focus leaves it.

type Log = (message: string) => void;

const CONTROLS = 'input, select, textarea, button';

// A control's name as a user reads it: its own label, the label it sits in, or its text.
function controlName(element: Element): string {
  const own = element.getAttribute('aria-label') ?? element.getAttribute('title');
  if (own) return own.trim();
  if (element instanceof HTMLButtonElement) return (element.textContent ?? '').trim();
  const label = element.closest('label');
  const caption = label?.querySelector('span') ?? label;
  return (caption?.textContent ?? '').trim();
}

function isText(element: EventTarget | null): element is HTMLInputElement | HTMLTextAreaElement {
  return element instanceof HTMLTextAreaElement || (element instanceof HTMLInputElement && element.type === 'text');
}

// Whether part of the control lies outside what a scrolling box around it, or the window, shows:
// the user would have to scroll to click it all.
function clipped(element: Element, rect: DOMRect): boolean {
  const outside = (left: number, top: number, right: number, bottom: number) =>
    rect.left < left - 0.5 || rect.top < top - 0.5 || rect.right > right + 0.5 || rect.bottom > bottom + 0.5;
  if (outside(0, 0, innerWidth, innerHeight)) return true;
  for (let box = element.parentElement; box; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const at = box.getBoundingClientRect();
    const left = at.left + box.clientLeft;
    const top = at.top + box.clientTop;
    if (outside(left, top, left + box.clientWidth, top + box.clientHeight)) return true;
  }
  return false;
}

// Logs "<page>: control "<name>" at x y width height" (CSS pixels of the viewport, " disabled"
// after a disabled one, " inert" after one that takes no press yet, then " clipped" after one not
// wholly in view) now and after each scroll or
// new layout; and "<page>: field "<name>" left holding
// "<text>"" as a text field loses the focus. Returns what stops it.
export function reportControls(page: string, log: Log): () => void {
  const report = () => {
    for (const element of document.querySelectorAll(CONTROLS)) {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      const disabled = (element as HTMLButtonElement).disabled ? ' disabled' : '';
      const inert = element.getAttribute('aria-disabled') === 'true' ? ' inert' : '';
      const hidden = clipped(element, rect) ? ' clipped' : '';
      const at = [rect.x, rect.y, rect.width, rect.height].map(Math.round).join(' ');
      log(`${page}: control ${JSON.stringify(controlName(element))} at ${at}${disabled}${inert}${hidden}`);
    }
  };
  let timer: ReturnType<typeof setTimeout> | null = null;
  const scrolled = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      report();
    }, 150);
  };
  const left = (event: FocusEvent) => {
    if (!isText(event.target)) return;
    log(`${page}: field ${JSON.stringify(controlName(event.target))} left holding ${JSON.stringify(event.target.value)}`);
  };
  // Once the page has rendered what it has just taken.
  scrolled();
  // Laid out anew when the page shows, or its window changes size.
  addEventListener('scroll', scrolled, true);
  addEventListener('resize', scrolled);
  document.addEventListener('visibilitychange', scrolled);
  document.addEventListener('focusout', left, true);
  return () => {
    if (timer !== null) clearTimeout(timer);
    removeEventListener('scroll', scrolled, true);
    removeEventListener('resize', scrolled);
    document.removeEventListener('visibilitychange', scrolled);
    document.removeEventListener('focusout', left, true);
  };
}
