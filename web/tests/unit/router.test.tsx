import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Stand-ins that name themselves, so the test sees which view the router picked.
const { recorderGate, openRecorderGate } = vi.hoisted(() => {
  let open!: () => void;
  const gate = new Promise<void>((resolve) => (open = resolve));
  return { recorderGate: gate, openRecorderGate: () => open() };
});
const page = (name: string) => ({ default: () => <p>{name}</p> });
vi.mock('../../src/pages/Overlay', () => ({
  default: ({ monitorId }: { monitorId: number }) => <p>{`overlay ${monitorId}`}</p>,
}));
vi.mock('../../src/pages/Editor', () => page('editor page'));
vi.mock('../../src/pages/Welcome', () => page('welcome page'));
vi.mock('../../src/pages/UpdateNotice', () => page('update page'));
vi.mock('../../src/pages/ShareNotice', () => page('share page'));
vi.mock('../../src/pages/Settings', () => page('settings page'));
vi.mock('../../src/pages/Recorder', async () => {
  await recorderGate;
  return page('recorder page');
});

import { viewKey, WindowRouter } from '../../src/WindowRouter';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLElement;
let root: Root;

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  document.documentElement.removeAttribute('data-window');
});

async function route(label: string) {
  await act(async () => root.render(<WindowRouter label={label} />));
}

describe('WindowRouter', () => {
  it.each([
    ['overlay-65537', 'overlay 65537', 'overlay'],
    ['overlay-0', 'overlay 0', 'overlay'],
    ['editor', 'editor page', 'editor'],
    ['welcome', 'welcome page', 'welcome'],
    ['update', 'update page', 'update'],
    ['share', 'share page', 'share'],
    ['main', 'settings page', 'main'],
    ['some-window', 'settings page', 'some-window'],
    ['constructor', 'settings page', 'constructor'],
    ['overlay', 'settings page', 'overlay'],
  ])('shows %s as "%s" with data-window "%s"', async (label, text, key) => {
    await route(label);
    await vi.waitFor(() => expect(container.textContent).toBe(text));
    expect(document.documentElement.getAttribute('data-window')).toBe(key);
    expect(viewKey(label)).toBe(key);
  });

  it('renders the overlay in the same pass, without waiting for a module', () => {
    act(() => root.render(<WindowRouter label="overlay-12" />));
    expect(container.textContent).toBe('overlay 12');
  });

  it('leaves the window empty while a page module loads', async () => {
    await route('recorder');
    expect(document.documentElement.getAttribute('data-window')).toBe('recorder');
    expect(container.innerHTML).toBe('');
    await act(async () => openRecorderGate());
    await vi.waitFor(() => expect(container.textContent).toBe('recorder page'));
  });
});
