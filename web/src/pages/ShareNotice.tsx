// The share notice: the outcome of the latest upload beside the control that asked for it, with
// Copy and Delete for a shared link, and below it each older link that the list of shares could
// not keep, with a Delete of its own. It goes away by itself 20 seconds after the last of a new
// outcome, an action or the pointer leaving, never while the pointer rests on it; and neither by
// itself nor on Escape while it is the only way left to delete a link (one the list of shares
// could not keep): then only Close, which forgets those links, takes it away, and a line above the
// buttons says how many it forgets. Close names the links it showed, so that one that came since is
// not forgotten unseen. A hidden window never hears the pointer leave, so hiding and every new
// outcome forget the hover; a pointer that is still there says so again as it moves. While it holds
// such links its window grows to show every one with its Delete (up to the screen's work area);
// beyond that its texts scroll above that line and a button row, which always stay in the window.
// Its buttons take a press only once what they act on has been on screen long enough to be seen
// (settledPress).

import { useCallback, useEffect, useRef, useState } from 'react';
import { api, errorMessage, listen, logo } from '../api';
import type { SharedLink, UploadOutcome } from '../types';
import '../notice.css';
import { reportControls } from './controlReport';
import { fitWindowToCard } from './noticeFit';
import { useSettledPress } from './settledPress';

export const AUTO_DISMISS_MS = 20_000;
const DAY_MS = 86_400_000;

// How long the server keeps the file, as the warning line says it.
export function retentionText(expiresAt: string, retentionDays: number, now: number): string {
  let n: number;
  if (retentionDays > 0) {
    n = retentionDays;
  } else {
    const expiry = Date.parse(expiresAt);
    n = Number.isNaN(expiry) ? 0 : Math.max(1, Math.ceil((expiry - now) / DAY_MS));
  }
  return n === 1 ? `${n} day` : `${n} days`;
}

// What Close does to the links shown that only this notice can delete: `count` of them, the
// outcome's own among them when `current`.
export function closeForgetsText(count: number, current: boolean): string {
  const what =
    count === 1
      ? current
        ? 'this link'
        : 'the earlier link'
      : current
        ? `${count === 2 ? 'both' : `all ${count}`} links, this one included`
        : `the ${count} earlier links`;
  const after = count === 1 ? 'it then stays on the server until it expires' : 'they then stay on the server until they expire';
  return `Close forgets ${what}: ${after}.`;
}

const ignore = () => {};
const NONE: readonly string[] = [];

export default function ShareNotice() {
  const [outcome, setOutcome] = useState<UploadOutcome | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [deleted, setDeleted] = useState(false);
  // Of the older links held for Delete: those deleted since, and what the last action on them said.
  const [deletedHeld, setDeletedHeld] = useState<ReadonlySet<string>>(new Set());
  const [heldMessage, setHeldMessage] = useState<string | null>(null);
  const readySent = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const hovered = useRef(false);
  const engaged = useRef(false);
  const busyRef = useRef(false);
  // A link shown is known nowhere else: the list of shares could not keep it.
  const onlyWayToDelete = useRef(false);
  // Counts outcomes, so that an action's result lands only on the outcome it started on.
  const generation = useRef(0);

  // `shown`: the links on view that only this notice can delete, which Close forgets.
  const dismiss = useCallback((shown: readonly string[]) => {
    hovered.current = false;
    api.dismissShare(shown).catch(ignore);
  }, []);

  const arm = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(function fire() {
      if (hovered.current) {
        timer.current = setTimeout(fire, AUTO_DISMISS_MS);
      } else if (!onlyWayToDelete.current) {
        dismiss(NONE);
      }
    }, AUTO_DISMISS_MS);
  }, [dismiss]);

  const show = useCallback(
    (next: UploadOutcome | null) => {
      generation.current += 1;
      hovered.current = false;
      setOutcome(next);
      setMessage(null);
      setDeleted(false);
      // Marks stay on the links the new outcome still lists: it may have been announced before
      // their deletion ended.
      const stillHeld = new Set((next?.held ?? []).map((link) => link.id));
      setDeletedHeld((before) => new Set([...before].filter((id) => stillHeld.has(id))));
      setHeldMessage(null);
      engaged.current = false;
      if (next) arm();
    },
    [arm],
  );

  useEffect(() => {
    let heard = false;
    let unlisten: (() => void) | undefined;
    let live = true;
    listen<UploadOutcome | null>('share:notice', ({ payload }) => {
      heard = true;
      show(payload ?? null);
    }).then((stop) => {
      if (live) unlisten = stop;
      else stop();
    });
    // An outcome announced while the fetch was under way is newer than the fetched one.
    api
      .shareNotice()
      .then((pending) => {
        if (live && !heard) show(pending ?? null);
      })
      .catch(ignore);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      if (!onlyWayToDelete.current) dismiss(NONE);
    };
    const onVisibility = () => {
      if (document.hidden) hovered.current = false;
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      live = false;
      unlisten?.();
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('visibilitychange', onVisibility);
      clearTimeout(timer.current);
    };
  }, [show, dismiss]);

  // For tests that look at the real window (debug log on): where its buttons are, told again for
  // each view and as the window shows or changes size.
  const [reporting, setReporting] = useState(false);
  useEffect(() => {
    let live = true;
    api.debugOptions().then((options) => {
      if (live) setReporting(options?.enabled === true);
    }, ignore);
    return () => {
      live = false;
    };
  }, []);

  // The window grows to show every link it alone can delete (native code decides how far).
  const card = useRef<HTMLDivElement>(null);
  const hasCard = outcome !== null;
  useEffect(() => {
    if (!hasCard || !card.current) return;
    return fitWindowToCard(card.current, (height) => void api.fitShareNotice(height).catch(ignore));
  }, [hasCard]);

  useEffect(() => {
    if (outcome && !readySent.current) {
      readySent.current = true;
      api.shareReady().catch(ignore);
    }
  }, [outcome]);

  const heldLinks = outcome?.held ?? [];
  const ownHeld =
    outcome?.kind === 'shared' && typeof outcome.historyError === 'string' && outcome.historyError !== '' && !deleted;
  const remaining = heldLinks.filter((link) => !deletedHeld.has(link.id));
  const holds = ownHeld || remaining.length > 0;
  // The links on view that only this notice can delete, its own first: what Close forgets.
  const shownHeld = [...(outcome?.kind === 'shared' && ownHeld ? [outcome.link.id] : []), ...remaining.map((link) => link.id)];

  const { live, press } = useSettledPress(card, JSON.stringify([generation.current, deleted, shownHeld]), () => {
    if (reporting) api.debugLog('share notice: a press came before its buttons settled: it did nothing').catch(ignore);
  });
  useEffect(() => {
    if (!reporting || !outcome) return;
    return reportControls('share notice', (line) => void api.debugLog(line).catch(ignore));
  }, [reporting, outcome, deleted, busy, message, deletedHeld, heldMessage, live]);
  useEffect(() => {
    const held = onlyWayToDelete.current;
    onlyWayToDelete.current = holds;
    // Nothing is left that only this notice can delete: it goes away by itself again.
    if (held && !holds) arm();
  }, [holds, arm]);

  const act = async (work: () => Promise<unknown>, done: () => void, failed = setMessage) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    arm();
    const started = generation.current;
    try {
      await work();
      if (generation.current === started) done();
    } catch (error) {
      if (generation.current === started) failed(errorMessage(error));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  // Marked deleted whatever outcome shows by then: a newer one may list the link as held.
  const deleteLink = (link: SharedLink) =>
    api.deleteShare(link.id).then(() => setDeletedHeld((before) => new Set(before).add(link.id)));

  if (!outcome) return null;

  const close = press(() => dismiss(shownHeld));
  const held = (remaining.length > 0 || heldMessage !== null) && (
    <div className="share-held">
      {remaining.length > 0 && (
        <p>
          {remaining.length === 1
            ? 'An earlier link that the list of shares could not keep can be deleted only here.'
            : 'Earlier links that the list of shares could not keep can be deleted only here.'}
        </p>
      )}
      {heldMessage !== null && <p>{heldMessage}</p>}
      {remaining.map((link) => (
        <div className="share-held-link" key={link.id}>
          <code className="share-link">{link.shareUrl}</code>
          <button
            className="secondary danger"
            aria-label={`Delete ${link.shareUrl} from server`}
            disabled={busy}
            {...press(() =>
              act(() => deleteLink(link), () => setHeldMessage(`Deleted from server: ${link.shareUrl}`), setHeldMessage),
            )}
          >
            Delete
          </button>
        </div>
      ))}
    </div>
  );

  let texts;
  let buttons;
  if (outcome.kind === 'failed') {
    const said = outcome.error.serverMessage;
    texts = (
      <>
        <h1>Could not upload</h1>
        <p>{outcome.error.message}</p>
        {typeof said === 'string' && said !== '' && (
          <p className="share-server-said">
            <span>The server said:</span> <q>{said}</q>
          </p>
        )}
        {held}
      </>
    );
    buttons = <button {...close}>Close</button>;
  } else if (deleted) {
    texts = (
      <>
        <h1>Deleted from server</h1>
        <p>The link no longer works.</p>
        {held}
      </>
    );
    buttons = <button {...close}>Close</button>;
  } else {
    const { link, retentionDays, historyError } = outcome;
    // A link the history could not keep is known to the program only until this notice is
    // closed: it can still be deleted from here, but Copy goes through the history.
    const kept = typeof historyError !== 'string' || historyError === '';
    texts = (
      <>
        <h1>Link copied</h1>
        <code className="share-link" title={link.shareUrl}>
          {link.shareUrl}
        </code>
        {message !== null ? (
          <p>{message}</p>
        ) : (
          <p className="share-warning">
            Anyone with the link can open the file.{' '}
            <strong>
              It is deleted from the server after {retentionText(link.expiresAt, retentionDays, Date.now())} at the
              latest.
            </strong>
          </p>
        )}
        {held}
        {/* Shown whole (the texts scroll), without a tooltip that would repeat it over the card. */}
        {!kept && <p className="share-not-kept">{historyError}</p>}
      </>
    );
    buttons = (
      <>
        {kept && (
          <button
            title="Copy the link again"
            disabled={busy}
            {...press(() => act(() => api.copyShareLink(link.id), () => setMessage('Copied again.')))}
          >
            Copy
          </button>
        )}
        <button
          className="secondary danger"
          disabled={busy}
          {...press(() => act(() => deleteLink(link), () => setDeleted(true)))}
        >
          {busy ? 'Working…' : 'Delete from server'}
        </button>
        <button className="secondary" {...close}>
          Close
        </button>
      </>
    );
  }

  return (
    <div
      ref={card}
      className="update-notice share-notice"
      onMouseEnter={() => {
        hovered.current = true;
      }}
      onMouseMove={() => {
        hovered.current = true;
      }}
      onMouseLeave={() => {
        hovered.current = false;
        arm();
      }}
      onMouseDown={() => {
        if (engaged.current) return;
        engaged.current = true;
        api.shareEngaged().catch(ignore);
      }}
    >
      <img className="update-logo" src={logo} width={40} height={40} alt="" draggable={false} />
      <div className="update-body">
        <div className="share-texts">{texts}</div>
        {shownHeld.length > 0 && <p className="share-forgets">{closeForgetsText(shownHeld.length, ownHeld)}</p>}
        <div className="row">{buttons}</div>
      </div>
    </div>
  );
}
