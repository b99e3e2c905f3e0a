// Every window loads the same page; its label picks the view. The overlay is part of the entry
// script so it shows at once; every other page is its own module, loaded on first render.

import { lazy, Suspense, useLayoutEffect } from 'react';
import Overlay from './pages/Overlay';

const OVERLAY_PREFIX = 'overlay-';

const Editor = lazy(() => import('./pages/Editor'));
const Welcome = lazy(() => import('./pages/Welcome'));
const Recorder = lazy(() => import('./pages/Recorder'));
const UpdateNotice = lazy(() => import('./pages/UpdateNotice'));
const ShareNotice = lazy(() => import('./pages/ShareNotice'));
const SettingsPage = lazy(() => import('./pages/Settings'));

// "overlay" for every overlay window, else the label itself; also the html element's data-window.
export function viewKey(label: string): string {
  return label.startsWith(OVERLAY_PREFIX) ? 'overlay' : label;
}

function LazyView({ view }: { view: string }) {
  switch (view) {
    case 'editor':
      return <Editor />;
    case 'welcome':
      return <Welcome />;
    case 'recorder':
      return <Recorder />;
    case 'update':
      return <UpdateNotice />;
    case 'share':
      return <ShareNotice />;
    default:
      return <SettingsPage />;
  }
}

export function WindowRouter({ label }: { label: string }) {
  const view = viewKey(label);
  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-window', view);
  }, [view]);

  if (label.startsWith(OVERLAY_PREFIX)) return <Overlay monitorId={Number(label.slice(OVERLAY_PREFIX.length))} />;
  // The window stays empty until the page module is there: no text, no spinner.
  return (
    <Suspense fallback={null}>
      <LazyView view={view} />
    </Suspense>
  );
}
