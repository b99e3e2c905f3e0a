// The editor window's page.
// An empty placeholder until the page itself is written.

import { formatAccelerator } from './hotkeyAccelerator';
import { useAnnotator } from './useAnnotator';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [formatAccelerator, useAnnotator];

export default function Editor() {
  return null;
}
