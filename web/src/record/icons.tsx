// The record toolbar's icons, drawn in the current text colour.

import type { ReactNode } from 'react';

function Icon({ size = 16, children }: { size?: number; children: ReactNode }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const DiscIcon = () => (
  <Icon>
    <circle cx="8" cy="8" r="5" fill="currentColor" stroke="none" />
  </Icon>
);
export const CrossIcon = () => (
  <Icon>
    <path d="M4 4l8 8M12 4l-8 8" />
  </Icon>
);
export const ClipboardIcon = () => (
  <Icon>
    <rect x="3.5" y="3" width="9" height="11" rx="1.5" />
    <path d="M6 3V2h4v1" />
  </Icon>
);
export const UploadIcon = () => (
  <Icon>
    <path d="M4.5 12.5h-0.5a3 3 0 0 1-0.3-6A4 4 0 0 1 11.5 5.5a3 3 0 0 1 0.5 7h-0.5" />
    <path d="M8 13.5V8M6 10l2-2 2 2" />
  </Icon>
);
export const SquareIcon = () => (
  <Icon size={13}>
    <rect x="3" y="3" width="10" height="10" rx="1.5" fill="currentColor" stroke="none" />
  </Icon>
);
export const CheckIcon = () => (
  <Icon>
    <path d="M3 8.5l3.2 3L13 4.5" />
  </Icon>
);
export function MicIcon({ crossed }: { crossed: boolean }) {
  return (
    <Icon>
      <rect x="6" y="2" width="4" height="8" rx="2" />
      <path d="M3.5 7.5a4.5 4.5 0 0 0 9 0M8 12v2" />
      {crossed && <path d="M2.5 2.5l11 11" />}
    </Icon>
  );
}
