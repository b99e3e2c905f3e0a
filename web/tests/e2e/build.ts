// Builds the pages into a private folder for the browser test, so the test never races with the
// program's build over web/dist. BRIMLOW_WEB_DIST names an existing build to test instead.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build } from 'vite';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    distDir: string;
  }
}

export default async function setup(project: TestProject) {
  const given = process.env.BRIMLOW_WEB_DIST;
  if (given) {
    project.provide('distDir', resolve(given));
    return;
  }
  const outDir = await mkdtemp(join(tmpdir(), 'brimlow-web-e2e-'));
  await build({
    root: resolve(import.meta.dirname, '../..'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  project.provide('distDir', outDir);
  return () => rm(outDir, { recursive: true, force: true });
}
