// The settings window's page, shown for "main" and any label the router does not know.
// An empty placeholder until the page itself is written.

import { openUrl } from '../opener';
import { formatAccelerator } from './hotkeyAccelerator';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [formatAccelerator, openUrl];

export default function SettingsPage() {
  return null;
}
