// The annotation toolbar: floating beside a selection on the overlay, or docked at the top of the
// editor window.

import type { MouseEvent as ReactMouseEvent, ReactNode } from 'react';
import {
  AppWindow,
  ArrowUpRight,
  Circle,
  CloudUpload,
  Copy,
  EyeOff,
  FolderDown,
  Hash,
  Highlighter,
  Maximize2,
  Minus,
  MousePointer2,
  Pencil,
  Redo2,
  Save,
  Square,
  Trash2,
  Type,
  Undo2,
  X,
  ZoomIn,
  ZoomOut,
  type LucideIcon,
} from 'lucide-react';
import { elementRect, logo } from '../api';
import type { Anchor } from '../types';
import { PALETTE, STROKE_WIDTHS, TOOLS, type ToolId } from './tools';

const TOOL_ICONS: Record<ToolId, LucideIcon> = {
  select: MousePointer2,
  rect: Square,
  ellipse: Circle,
  arrow: ArrowUpRight,
  line: Minus,
  pen: Pencil,
  text: Type,
  highlight: Highlighter,
  number: Hash,
  blur: EyeOff,
};

const ICON = 17;
const LABELLED_ICON = 16;

export interface ToolbarProps {
  floating?: boolean;
  tool: ToolId | null;
  color: string;
  strokeLevel: number;
  zoom?: number;
  canUndo: boolean;
  canRedo: boolean;
  hasSelection: boolean;
  busy: boolean;
  onTool(tool: ToolId | null): void;
  onColor(color: string): void;
  onStroke(level: number): void;
  onUndo(): void;
  onRedo(): void;
  onDelete(): void;
  onZoom?(direction: 1 | -1): void;
  onFit?(): void;
  onEdit?(): void;
  onCopy(): void;
  onSave(): void;
  onSaveAs(): void;
  onUpload(anchor: Anchor): void;
  onClose(): void;
}

// The logo and its separator that start every floating toolbar.
export function LogoMark() {
  return (
    <>
      <img className="toolbar-logo" src={logo} alt="" aria-hidden="true" draggable={false} />
      <span className="sep" />
    </>
  );
}

function IconButton({ title, onClick, disabled, active, children }: { title: string; onClick(): void; disabled?: boolean; active?: boolean; children: ReactNode }) {
  return (
    <button type="button" className={active ? 'tool-btn active' : 'tool-btn'} title={title} aria-label={title} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

export function Toolbar(props: ToolbarProps) {
  const { floating = false, tool, color, strokeLevel, busy } = props;
  const zoom = props.zoom ?? 1;

  const tools = TOOLS.map(({ id, label, key }) => {
    const Icon = TOOL_ICONS[id];
    const active = tool === id;
    return (
      <IconButton key={id} title={`${label} (${key})`} active={active} onClick={() => props.onTool(floating && active ? null : id)}>
        <Icon size={ICON} />
      </IconButton>
    );
  });

  const custom = !PALETTE.includes(color);
  const style = (
    <>
      <div className="swatches">
        {PALETTE.map((entry) => (
          <button
            key={entry}
            type="button"
            className={entry === color ? 'swatch active' : 'swatch'}
            title={entry}
            aria-label={entry}
            style={{ background: entry }}
            onClick={() => props.onColor(entry)}
          />
        ))}
        <label className={custom ? 'swatch custom active' : 'swatch custom'} title="Custom colour">
          <input type="color" value={/^#[0-9a-f]{6}$/i.test(color) ? color : PALETTE[0]} onChange={(event) => props.onColor(event.target.value)} />
        </label>
      </div>
      <span className="sep" />
      <div className="sizes">
        {STROKE_WIDTHS.map((width, index) => {
          const level = index + 1;
          const dot = 6 + 2 * level;
          return (
            <button
              key={level}
              type="button"
              className={level === strokeLevel ? 'size-btn active' : 'size-btn'}
              title={`Stroke ${level} (${width}px) — key ${level}`}
              onClick={() => props.onStroke(level)}
            >
              <span className="dot" style={{ width: dot, height: dot }} />
            </button>
          );
        })}
      </div>
    </>
  );

  const historyGroup = (
    <>
      <IconButton title="Undo (Ctrl+Z)" disabled={!props.canUndo} onClick={props.onUndo}>
        <Undo2 size={ICON} />
      </IconButton>
      <IconButton title="Redo (Ctrl+Shift+Z)" disabled={!props.canRedo} onClick={props.onRedo}>
        <Redo2 size={ICON} />
      </IconButton>
      <IconButton title="Delete selected (Del)" disabled={!props.hasSelection} onClick={props.onDelete}>
        <Trash2 size={ICON} />
      </IconButton>
    </>
  );

  const zoomGroup = (
    <>
      <IconButton title="Zoom out" onClick={() => props.onZoom?.(-1)}>
        <ZoomOut size={ICON} />
      </IconButton>
      <span className="zoom-label">{`${Math.round(zoom * 100)}%`}</span>
      <IconButton title="Zoom in" onClick={() => props.onZoom?.(1)}>
        <ZoomIn size={ICON} />
      </IconButton>
      <IconButton title="Fit to window" onClick={() => props.onFit?.()}>
        <Maximize2 size={ICON} />
      </IconButton>
    </>
  );

  // One group, so that where a row cannot hold the labelled buttons they move on together.
  const actions = (
    <div className="toolbar-actions">
      {props.onEdit && (
        <IconButton title="Open in the editor window (Ctrl+E)" disabled={busy} onClick={props.onEdit}>
          <AppWindow size={ICON} />
        </IconButton>
      )}
      <Labelled icon={Save} text="Save" title="Save to screenshots folder (Ctrl+S)" disabled={busy} onClick={props.onSave} />
      <Labelled icon={FolderDown} text="Save as" title="Save as… (Ctrl+Shift+S)" disabled={busy} onClick={props.onSaveAs} />
      <Labelled
        icon={CloudUpload}
        text="Upload"
        title="Upload & copy link (Ctrl+Shift+U)"
        disabled={busy}
        onClick={(event) => props.onUpload(elementRect(event.currentTarget))}
      />
      <Labelled
        icon={Copy}
        text="Copy"
        primary
        title={floating ? 'Copy to clipboard and finish (Enter, Ctrl+C)' : 'Copy to clipboard (Ctrl+C)'}
        disabled={busy}
        onClick={props.onCopy}
      />
      <Labelled icon={X} text="Close" title="Close (Esc)" onClick={props.onClose} />
    </div>
  );

  // The toolbar never takes the keyboard focus nor starts a text selection.
  const keepFocus = (event: ReactMouseEvent) => event.preventDefault();

  if (floating) {
    const showStyle = tool !== null && tool !== 'select';
    return (
      <div className="toolbar floating" onMouseDown={keepFocus}>
        <div className="toolbar-row">
          <LogoMark />
          {tools}
          <span className="sep" />
          {historyGroup}
          <span className="spacer" />
          {actions}
        </div>
        {showStyle && <div className="toolbar-row">{style}</div>}
      </div>
    );
  }
  return (
    <div className="toolbar docked" onMouseDown={keepFocus}>
      <LogoMark />
      {tools}
      <span className="sep" />
      {style}
      <span className="sep" />
      {historyGroup}
      <span className="sep" />
      {zoomGroup}
      <span className="spacer" />
      {actions}
    </div>
  );
}

function Labelled({
  icon: Icon,
  text,
  title,
  primary,
  disabled,
  onClick,
}: {
  icon: LucideIcon;
  text: string;
  title: string;
  primary?: boolean;
  disabled?: boolean;
  onClick(event: ReactMouseEvent<HTMLButtonElement>): void;
}) {
  return (
    <button type="button" className={primary ? 'tool-btn wide primary' : 'tool-btn wide'} title={title} aria-label={text} disabled={disabled} onClick={onClick}>
      <Icon size={LABELLED_ICON} />
      <span className="tool-label">{text}</span>
    </button>
  );
}
