import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    // CTest gives this run as many processor slots as it has workers (tests/web/CMakeLists.txt);
    // a worker that cannot start within vitest's minute on a crowded machine fails the run.
    maxWorkers: process.env.BRIMLOW_UNIT_WORKERS ? Number(process.env.BRIMLOW_UNIT_WORKERS) : undefined,
    restoreMocks: true,
    unstubGlobals: true,
  },
});
