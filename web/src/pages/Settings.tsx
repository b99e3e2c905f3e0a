// The settings window's page, shown for "main" and any label the router does not know. Edits stay
// in the page until Save settings sends them together; native code normalises, checks, registers
// the shortcuts and answers with the stored record. Unsaved edits are also kept natively as a
// draft, so a page that loads again (its process renewed, or crashed) shows them still.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { api, chooseFolder, errorMessage, getCurrentWindow, listen } from '../api';
import '../notice.css';
import { openUrl } from '../opener';
import type { AfterCapture, AudioInput, PlatformInfo, Settings, SharedLink, UpdateStatus } from '../types';
import { reportControls } from './controlReport';
import { HotkeyField } from './HotkeyField';
import { useSettledPress } from './settledPress';
import './settings.css';
import {
  chooseMicrophone,
  microphoneOptions,
  readMicrophones,
  readSettings,
  readSharedLinks,
  readUpdateStatus,
  savePatch,
  shareLinkMeta,
  updateLine,
  withDraft,
} from './settingsText';

// The URL opener travels with this page's module (the asset table lists it beside the page).
export const needs = [openUrl];

const DEFAULT_UPLOAD_SERVER = 'https://share.brimlow.app';
const DEFAULT_SHARE_HOST = 'share.brimlow.app';
const DEFAULT_PREFIX = 'Brimlow';
const OK_MS = 4000;
const ERROR_MS = 8000;

const AFTER_CAPTURE: [AfterCapture, string][] = [
  ['editor', 'Annotate on screen (toolbar next to the selection)'],
  ['clipboard', 'Copy to clipboard immediately'],
  ['save', 'Save to folder immediately'],
  ['upload', 'Upload and copy the link immediately'],
];

interface Status {
  kind: 'ok' | 'error';
  text: string;
}

const ignore = () => undefined;

export default function SettingsPage() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [update, setUpdate] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [links, setLinks] = useState<SharedLink[]>([]);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [mics, setMics] = useState<AudioInput[]>([]);

  // What async replies must judge at their arrival, not when their request left.
  const live = useRef({
    settings: null as Settings | null,
    dirty: false,
    saving: false,
    // Bumped by every edit and every save: a settings reply older than the last one is stale.
    generation: 0,
    // Keys edited while a save is in flight, laid over the saved record when it comes back.
    editsDuringSave: {} as Partial<Settings>,
    // Every key edited since the last save: the draft kept natively.
    edits: {} as Partial<Settings>,
  });
  const statusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The list is newest first and refreshes by itself: a row that arrives or goes moves the others
  // under a resting pointer, so its buttons wait until the rows have been seen where they are.
  const shareList = useRef<HTMLUListElement>(null);
  const { press } = useSettledPress(shareList, JSON.stringify(links.map((link) => link.id)));

  const show = (kind: Status['kind'], text: string, ms = kind === 'error' ? ERROR_MS : OK_MS) => {
    clearTimeout(statusTimer.current);
    setStatus({ kind, text });
    statusTimer.current = setTimeout(() => setStatus(null), ms);
  };
  const fail = (error: unknown) => show('error', errorMessage(error));

  const takeSettings = (next: Settings) => {
    live.current.settings = next;
    setSettings(next);
  };
  const markDirty = (value: boolean) => {
    live.current.dirty = value;
    setDirty(value);
  };
  const keepEdits = (edits: Partial<Settings>) => {
    live.current.edits = edits;
    getCurrentWindow()
      .keepDraft(Object.keys(edits).length > 0 ? edits : null).catch((error) =>
      api.debugLog(`settings page: the draft was not kept: ${errorMessage(error)}`).catch(ignore),
    );
  };

  const edit = (patch: Partial<Settings>) => {
    const current = live.current.settings;
    if (!current) return;
    live.current.generation += 1;
    if (live.current.saving) Object.assign(live.current.editsDuringSave, patch);
    takeSettings({ ...current, ...patch });
    markDirty(true);
    keepEdits({ ...live.current.edits, ...patch });
  };

  useEffect(() => {
    let mounted = true;
    let stopReport: (() => void) | null = null;
    const refreshPlatform = () =>
      api
        .platformInfo()
        .then((info) => mounted && setPlatform(info))
        .catch((error) => api.debugLog(`settings page: platform_info failed: ${errorMessage(error)}`).catch(ignore));
    const refreshLinks = () =>
      api
        .shareHistory()
        .then((answer) => mounted && setLinks(readSharedLinks(answer)))
        .catch(ignore);
    const refreshMics = () =>
      api
        .audioInputs()
        .then((answer) => mounted && setMics(readMicrophones(answer)))
        .catch(ignore);
    const refreshSettings = () => {
      const asked = live.current.generation;
      api
        .getSettings()
        .then((answer) => {
          const state = live.current;
          // Unsaved or in-flight edits are never overwritten, nor is a newer record.
          if (!mounted || state.dirty || state.saving || state.generation !== asked) return;
          const read = readSettings(answer);
          if (typeof read !== 'string') takeSettings(read);
        })
        .catch(ignore);
    };

    // The draft of an earlier load of this page, if it left unsaved edits.
    const draft = getCurrentWindow()
      .draft()
      .catch(() => null);
    api
      .getSettings()
      .then(async (answer) => {
        const read = readSettings(answer);
        if (typeof read === 'string') throw read;
        const kept = withDraft(read, await draft);
        if (mounted && !live.current.settings) {
          takeSettings(kept.settings);
          const restored = Object.keys(kept.edits).length;
          if (restored > 0) {
            live.current.edits = kept.edits;
            markDirty(true);
            api.debugLog(`settings page: ${restored} unsaved edit(s) restored`).catch(ignore);
          }
        }
        // For tests that drive the window: the fields are there now, and where.
        api
          .debugOptions()
          .then((options) => {
            if (options?.enabled !== true || !mounted) return;
            stopReport = reportControls('settings page', (message) => void api.debugLog(message).catch(ignore));
            api.debugLog('settings page ready').catch(ignore);
          })
          .catch(ignore);
      })
      .catch((error) => mounted && show('error', errorMessage(error), OK_MS));
    refreshPlatform();
    refreshLinks();
    refreshMics();
    api
      .updateStatus()
      .then((answer) => {
        const read = readUpdateStatus(answer);
        if (mounted && read) setUpdate(read);
      })
      .catch(ignore);

    const unlisten = [
      listen<unknown>('capture-error', (event) => show('error', String(event.payload))),
      listen<unknown>('capture-done', (event) => {
        const done = event.payload;
        show('ok', done === 'clipboard' ? 'Copied to clipboard' : done === 'link' ? 'Link copied' : `Saved to ${String(done)}`);
      }),
      listen<unknown>('update:status', (event) => {
        const read = readUpdateStatus(event.payload);
        if (read) setUpdate(read);
      }),
      listen('share:history', () => void refreshLinks()),
    ];
    const onFocus = () => {
      refreshPlatform();
      refreshLinks();
      refreshMics();
      refreshSettings();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      mounted = false;
      stopReport?.();
      window.removeEventListener('focus', onFocus);
      for (const off of unlisten) void off.then((stop) => stop());
      clearTimeout(statusTimer.current);
    };
    // The page lives as long as its window: start-up runs once.
  }, []);

  const save = async () => {
    const state = live.current;
    if (!state.settings || !state.dirty || state.saving) return;
    state.saving = true;
    state.editsDuringSave = {};
    setSaving(true);
    try {
      const read = readSettings(await api.updateSettings(savePatch(state.settings)));
      if (typeof read === 'string') throw read;
      const later = state.editsDuringSave;
      state.generation += 1;
      takeSettings({ ...read, ...later });
      markDirty(Object.keys(later).length > 0);
      keepEdits({ ...later });
      show('ok', 'Settings saved');
    } catch (error) {
      // The user's values stay, still unsaved, to be corrected and saved again.
      fail(error);
    } finally {
      state.saving = false;
      state.editsDuringSave = {};
      setSaving(false);
    }
  };

  const chooseSaveDir = () => {
    const current = live.current.settings?.saveDir ?? '';
    chooseFolder(current.trim() !== '' ? { defaultPath: current } : {})
      .then((path) => {
        if (typeof path === 'string' && path !== '') edit({ saveDir: path });
      })
      .catch(fail);
  };

  const resetSaveDir = () => {
    api
      .defaultSaveDir()
      .then((path) => {
        if (typeof path !== 'string') throw 'the default folder answer is not a text';
        edit({ saveDir: path });
      })
      .catch(fail);
  };

  const checkNow = () => {
    setChecking(true);
    api
      .checkForUpdates()
      .then((answer) => {
        const read = readUpdateStatus(answer);
        if (!read) throw 'the update check answered no status';
        setUpdate(read);
        show('ok', read.available ? `Brimlow ${read.available} is available` : 'Brimlow is up to date');
      })
      .catch(fail)
      .finally(() => setChecking(false));
  };

  const resetInstallId = () => {
    api
      .resetInstallId()
      .then((answer) => {
        const installId = typeof answer?.installId === 'string' ? answer.installId : '';
        const current = live.current.settings;
        // Not an edit: the id is stored already, so the page does not become dirty.
        if (current) takeSettings({ ...current, installId });
        show('ok', 'Install ID reset; the next upload registers a new one');
      })
      .catch(fail);
  };

  const copyLink = (id: string) => {
    api
      .copyShareLink(id)
      .then(() => show('ok', 'Link copied'))
      .catch(fail);
  };

  const deleteLink = (id: string) => {
    setDeleting(id);
    api
      .deleteShare(id)
      .then(() => {
        setLinks((list) => list.filter((link) => link.id !== id));
        show('ok', 'Deleted from server');
      })
      .catch(fail)
      .finally(() => setDeleting(null));
  };

  if (!settings) {
    return (
      <div className="settings loading">
        Loading…
        {status && <div className={`status ${status.kind}`}>{status.text}</div>}
      </div>
    );
  }

  const installing = update?.phase.phase === 'installing';
  const micChoices = microphoneOptions(mics, settings.micDevice, settings.micDeviceName);

  return (
    <div className="settings">
      <header className="settings-header">
        <h1>Brimlow</h1>
        <p>
          Runs in the <strong>system tray</strong>. Press the shortcut anywhere to capture.
        </p>
      </header>

      <Card title="Shortcuts">
        <Field label="Capture region">
          <HotkeyField value={settings.hotkey} onChange={(hotkey) => edit({ hotkey })} placeholder="Click and press keys" />
        </Field>
        <Field label="Capture full screen">
          <HotkeyField value={settings.fullscreenHotkey} onChange={(fullscreenHotkey) => edit({ fullscreenHotkey })} placeholder="Disabled" />
        </Field>
        <Field label="Record region">
          <HotkeyField value={settings.recordHotkey} onChange={(recordHotkey) => edit({ recordHotkey })} placeholder="Disabled" />
        </Field>
        <p className="hint">
          Click a field, then press the key combination. Backspace clears it. The record shortcut also stops a running recording.
        </p>
      </Card>

      <Card title="After capturing">
        <div className="radio-group" role="radiogroup" aria-label="After capturing">
          {AFTER_CAPTURE.map(([value, label]) => (
            <label className="radio" key={value}>
              <input
                type="radio"
                name="afterCapture"
                value={value}
                checked={settings.afterCapture === value}
                onChange={() => edit({ afterCapture: value })}
              />
              {label}
            </label>
          ))}
        </div>
      </Card>

      <Card title="Saving">
        <Field label="Folder">
          <div className="row grow">
            <input type="text" value={settings.saveDir} title={settings.saveDir} onChange={(e) => edit({ saveDir: e.target.value })} spellCheck={false} />
            <button type="button" className="secondary" onClick={chooseSaveDir}>
              Choose…
            </button>
            <button type="button" className="ghost" title="Reset to default" onClick={resetSaveDir}>
              Reset
            </button>
          </div>
        </Field>
        <Field label="File name prefix">
          <input
            type="text"
            value={settings.filePrefix}
            placeholder={DEFAULT_PREFIX}
            onChange={(e) => edit({ filePrefix: e.target.value })}
            spellCheck={false}
          />
        </Field>
        <label className="checkbox">
          <input type="checkbox" checked={settings.copyOnSave} onChange={(e) => edit({ copyOnSave: e.target.checked })} />
          Also copy to clipboard when saving
        </label>
        <p className="hint">
          Files are named <code>{(settings.filePrefix || DEFAULT_PREFIX) + '_YYYY-MM-DD_HH-mm-ss.png'}</code>; screen recordings go to
          the same folder as <code>.mp4</code>.
        </p>
      </Card>

      {platform && (
        <Card title="Recording">
          <label className="checkbox">
            <input type="checkbox" checked={settings.mic} onChange={(e) => edit({ mic: e.target.checked })} />
            Record the microphone
          </label>
          <Field label="Microphone">
            <select
              value={settings.micDevice}
              disabled={!settings.mic}
              onChange={(e) => edit(chooseMicrophone(e.target.value, mics, live.current.settings ?? settings))}
            >
              {micChoices.map((option, index) => (
                <option key={`${index}:${option.value}`} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </Field>
          {settings.mic && mics.length === 0 && (
            <p className="hint">No microphone is connected; recordings have no sound until one is.</p>
          )}
          <p className="hint">
            The Record bar has a microphone button, so the sound can be switched off (or on) for the next take without coming here. The
            microphone is read through PulseAudio (PipeWire serves it too); the input level is your desktop's sound setting.
          </p>
          <Field label="ffmpeg">
            <input
              type="text"
              value={settings.ffmpegPath}
              placeholder="Built-in recorder"
              onChange={(e) => edit({ ffmpegPath: e.target.value })}
              spellCheck={false}
            />
          </Field>
          <p className="hint">
            X11 sessions record with the built-in recorder (X11 screen grabs, H.264). Enter the full path of <code>ffmpeg</code> to
            record with ffmpeg instead; an installed ffmpeg also steps in when the built-in recorder is unavailable.
          </p>
        </Card>
      )}

      <Card title="Share">
        <Field label="Upload server">
          <input
            type="text"
            value={settings.uploadServer}
            placeholder={DEFAULT_UPLOAD_SERVER}
            onChange={(e) => edit({ uploadServer: e.target.value })}
            spellCheck={false}
          />
        </Field>
        <Field label="Install ID">
          <div className="row grow">
            <input type="text" readOnly value={settings.installId} placeholder="Not registered yet" />
            <button type="button" className="ghost" disabled={settings.installId === ''} onClick={resetInstallId}>
              Reset install ID
            </button>
          </div>
        </Field>
        <p className="hint">
          <em>Upload &amp; copy link</em> sends a capture to this server, which keeps it for a limited time (60 days and 15 MB per file on{' '}
          {DEFAULT_SHARE_HOST}) and answers with a link that goes to the clipboard. Nothing is uploaded unless you ask. The install ID
          is a random token the server hands out to hold off spam; there are no accounts.
        </p>
        <h3>Shared links</h3>
        {links.length === 0 ? (
          <p className="hint">No links yet. Links you make appear here so you can copy them again or delete the file.</p>
        ) : (
          <ul className="share-list" ref={shareList}>
            {links.map((link) => (
              <li key={link.id}>
                <div className="share-entry">
                  <code className="share-link" title={link.shareUrl}>
                    {link.shareUrl}
                  </code>
                  <span className="share-meta">{shareLinkMeta(link)}</span>
                </div>
                <button type="button" className="ghost" {...press(() => copyLink(link.id))}>
                  Copy
                </button>
                <button
                  type="button"
                  className="ghost danger"
                  disabled={deleting !== null}
                  {...press(() => deleteLink(link.id))}
                >
                  {deleting === link.id ? 'Deleting…' : 'Delete'}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Card>

      <Card title="System">
        <label className="checkbox">
          <input type="checkbox" checked={settings.autostart} onChange={(e) => edit({ autostart: e.target.checked })} />
          Launch at login
        </label>
        <label className="checkbox">
          <input type="checkbox" checked={settings.cliTriggers} onChange={(e) => edit({ cliTriggers: e.target.checked })} />
          Allow command-line triggers
        </label>
        <p className="hint">
          Lets <code>brimlow --capture</code>, <code>--capture-full</code>, <code>--record</code> and <code>--record-full</code> start a
          capture (for shortcuts bound in your desktop environment). Off by default: with it on, any program on this computer can make
          Brimlow take a screenshot for it.
        </p>
      </Card>

      <Card title="Updates">
        <label className="checkbox">
          <input type="checkbox" checked={settings.checkUpdates} onChange={(e) => edit({ checkUpdates: e.target.checked })} />
          Check for updates automatically (once a day)
        </label>
        <label className="checkbox">
          <input
            type="checkbox"
            checked={settings.autoUpdate}
            disabled={!settings.checkUpdates}
            onChange={(e) => edit({ autoUpdate: e.target.checked })}
          />
          Install updates automatically
        </label>
        <p className="hint">
          A new version is announced next to the <strong>tray</strong> icon and in its menu. With automatic installs on, it is downloaded
          and installed right away and Brimlow restarts by itself.
        </p>
        <div className="row update-row">
          <span className="update-line">{updateLine(update)}</span>
          {update?.available && (
            <button type="button" disabled={installing} onClick={() => api.installUpdate().catch(fail)}>
              {installing ? 'Updating…' : `Update to ${update.available}`}
            </button>
          )}
          <button type="button" className="secondary" disabled={checking || installing} onClick={checkNow}>
            {checking ? 'Checking…' : 'Check now'}
          </button>
        </div>
      </Card>

      <footer className="settings-footer">
        <div className={`status ${status?.kind ?? ''}`} role="status">
          {status?.text}
        </div>
        <div className="row">
          <button type="button" className="secondary" onClick={() => api.startCapture().catch(fail)}>
            Capture now
          </button>
          <button type="button" className="secondary" onClick={() => api.startRecordRegion().catch(fail)}>
            Record region
          </button>
          <button type="button" disabled={!dirty || saving} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save settings'}
          </button>
        </div>
        <div className="row footer-links">
          <button type="button" className="ghost" onClick={() => api.openSaveDir().catch(fail)}>
            Open screenshots folder
          </button>
          <button type="button" className="ghost danger" onClick={() => api.quit().catch(fail)}>
            Quit Brimlow
          </button>
        </div>
      </footer>
    </div>
  );
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="card">
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
    </label>
  );
}
