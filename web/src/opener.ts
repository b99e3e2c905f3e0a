// Opens an address in the user's browser through the shell, which allows only the maker's site.
// Its own module: only the settings page and the update notice load it.

import { invoke } from './ipc';

export function openUrl(url: string): Promise<void> {
  return invoke('shell:opener.open_url', { url }).then(() => undefined);
}
