// The share notice's page.
// An empty placeholder until the page itself is written.

import { logo } from '../api';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [logo];

export default function ShareNotice() {
  return null;
}
