import { defineConfig } from 'vitest/config';

// Drives Debian's Chromium against a production build of the pages (see tests/e2e/build.ts).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/e2e/**/*.test.ts'],
    globalSetup: ['tests/e2e/build.ts'],
    // Each file drives a Chromium of its own (several processes); CTest gives this run as many
    // processor slots as it has workers (tests/web/CMakeLists.txt).
    maxWorkers: Number(process.env.BRIMLOW_E2E_WORKERS ?? 3),
    testTimeout: 120_000,
    // Polls wait for what they check; on a loaded machine an export or a page load may take seconds.
    expect: { poll: { timeout: 30_000 } },
    hookTimeout: 60_000,
  },
});
