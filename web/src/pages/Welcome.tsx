// The welcome window's page.
// An empty placeholder until the page itself is written.

import { logo } from '../api';
import { hotkeyAccelerator } from './hotkeyAccelerator';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [hotkeyAccelerator, logo];

export default function Welcome() {
  return null;
}
