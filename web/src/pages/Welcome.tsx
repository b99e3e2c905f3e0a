// The first-run message in the "welcome" window. Native code shows the window once the page has
// its shortcut (or gave up on it), and stores that it was seen when the page dismisses it.

import { useEffect, useState } from 'react';
import { api, logo } from '../api';
import '../notice.css';
import { formatAccelerator } from './hotkeyAccelerator';

export default function Welcome() {
  const [hotkey, setHotkey] = useState('');

  useEffect(() => {
    let live = true;
    api
      .getSettings()
      .then((settings) => {
        if (live && typeof settings?.hotkey === 'string') setHotkey(settings.hotkey);
      })
      .catch(() => undefined)
      .finally(() => {
        if (live) api.welcomeReady().catch(() => undefined);
      });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Enter' && event.key !== 'Escape') return;
      event.preventDefault();
      // A failed dismissal leaves the window open; there is nothing more to show.
      api.dismissWelcome().catch(() => undefined);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const shortcut = formatAccelerator(hotkey);
  return (
    <div className="welcome">
      <img className="welcome-logo" src={logo} width={96} height={96} alt="" draggable={false} />
      <h1>Welcome to Brimlow</h1>
      <p>
        Brimlow runs in the <strong>system tray</strong>. Look for the B icon <strong>next to the clock</strong> — there is
        no taskbar entry and no main window.
      </p>
      <p>
        Press <kbd>{shortcut || 'the shortcut'}</kbd> anywhere to capture a region, or click the B icon for full-screen
        capture and Settings.
      </p>
      <p className="welcome-note">This message is shown only once.</p>
      <button
        type="button"
        className="welcome-ok"
        autoFocus
        onClick={() => {
          api.dismissWelcome().catch(() => undefined);
        }}
      >
        OK
      </button>
    </div>
  );
}
