// The update notice's page.
// An empty placeholder until the page itself is written.

import { logo } from '../api';
import { openUrl } from '../opener';

// What the finished page uses, kept in its import graph so the build splits and preloads it alike.
export const needs = [logo, openUrl];

export default function UpdateNotice() {
  return null;
}
