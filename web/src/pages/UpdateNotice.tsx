// The update notice: a newer version, the download's progress, a failure, or the version that was
// just installed. Native code shows the window once the first status is here (update_ready).

import { useEffect, useRef, useState } from 'react';
import { api, DOWNLOAD_URL, listen, logo } from '../api';
import { openUrl } from '../opener';
import type { UpdateStatus } from '../types';
import '../notice.css';

const noop = () => {};

// Decimal units, as download sizes are usually given.
export function formatByteSize(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)} MB`;
  if (n >= 1_000) return `${Math.round(n / 1_000)} KB`;
  return `${n} B`;
}

// The share of the package received, or null while the size is unknown.
export function downloadPercent(received: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, Math.round((received / total) * 100));
}

function Installing({ status, received, total }: { status: UpdateStatus; received: number; total: number }) {
  const percent = downloadPercent(received, total);
  const done =
    percent === null
      ? `${formatByteSize(received)} downloaded`
      : `${percent}% – ${formatByteSize(received)} of ${formatByteSize(total)}`;
  return (
    <>
      <h1>Updating to Brimlow {status.available}…</h1>
      <div className="progress" role="progressbar" aria-valuenow={percent ?? undefined}>
        <div className={percent === null ? 'indeterminate' : undefined} style={{ width: `${percent ?? 30}%` }} />
      </div>
      <p>{done}. Brimlow restarts by itself when done.</p>
    </>
  );
}

function View({ status }: { status: UpdateStatus }) {
  const dismiss = () => api.dismissUpdate().catch(noop);
  const { phase } = status;
  if (phase.phase === 'installing') {
    return <Installing status={status} received={phase.received} total={phase.total} />;
  }
  if (phase.phase === 'failed') {
    const openDownloadPage = () => {
      openUrl(DOWNLOAD_URL).catch(noop);
      dismiss();
    };
    return (
      <>
        <h1>Could not update Brimlow</h1>
        <p>{phase.error}</p>
        <div className="row">
          <button onClick={openDownloadPage}>Open download page</button>
          <button className="secondary" onClick={dismiss}>
            Close
          </button>
        </div>
      </>
    );
  }
  if (status.justUpdated) {
    return (
      <>
        <h1>Brimlow was updated to {status.currentVersion}</h1>
        <p>You are now running the latest version.</p>
        <div className="row">
          <button autoFocus onClick={dismiss}>
            OK
          </button>
        </div>
      </>
    );
  }
  if (status.available !== '') {
    return (
      <>
        <h1>Brimlow {status.available} is available</h1>
        <p>
          You have {status.currentVersion}. Updating downloads the new version, installs it and restarts Brimlow.
        </p>
        <div className="row">
          <button onClick={() => api.installUpdate().catch(noop)}>Update now</button>
          <button className="secondary" onClick={dismiss}>
            Later
          </button>
        </div>
      </>
    );
  }
  return (
    <>
      <h1>Brimlow is up to date</h1>
      <p>Version {status.currentVersion} is the latest.</p>
      <div className="row">
        <button onClick={dismiss}>OK</button>
      </div>
    </>
  );
}

export default function UpdateNotice() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const readySent = useRef(false);

  useEffect(() => {
    let gone = false;
    // An event is newer than the answer to the first question, whichever arrives first.
    let heard = false;
    const unlisten = listen<UpdateStatus>('update:status', (event) => {
      heard = true;
      setStatus(event.payload);
    });
    api.updateStatus().then((answer) => {
      if (!gone && !heard && answer) setStatus(answer);
    }, noop);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      api.dismissUpdate().catch(noop);
    };
    window.addEventListener('keydown', onKey);
    return () => {
      gone = true;
      window.removeEventListener('keydown', onKey);
      unlisten.then((remove) => remove());
    };
  }, []);

  useEffect(() => {
    if (status === null || readySent.current) return;
    readySent.current = true;
    api.updateReady().catch(noop);
  }, [status]);

  if (status === null) return null;
  return (
    <div className="update-notice">
      <img className="update-logo" src={logo} width={40} height={40} alt="" draggable={false} />
      <div className="update-body">
        <View status={status} />
      </div>
    </div>
  );
}
