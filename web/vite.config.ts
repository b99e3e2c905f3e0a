import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell embeds every file of dist/ and serves it at app://localhost/, so the build is
// shaped for that: one stylesheet, the logo as a file, and named chunks for the shared modules.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The logo is referenced by path from several pages; inlining would drop its asset.
    assetsInlineLimit: 0,
    // Page modules bring no stylesheet of their own: all rules live in the entry's index.css.
    cssCodeSplit: false,
    // Chunk preloads need no polyfill in WebKit, and its fetch fallback would break the policy's
    // connect-src, which allows only the IPC channel.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // One chunk per shared module, holding that module alone: what it imports from the entry
        // stays in the entry.
        codeSplitting: {
          groups: [
            // The annotation engine with the canvas library it draws with, and the action guard,
            // shared by the editor window and the in-place editor.
            {
              name: 'useAnnotator',
              test: /[\\/](src[\\/]annotate[\\/](useAnnotator|useActionGuard)\.ts|src[\\/]annotate[\\/]engine[\\/].*|node_modules[\\/](konva|react-konva|react-reconciler|its-fine)[\\/].*)$/,
              includeDependenciesRecursively: false,
            },
            { name: 'hotkey', test: /[\\/]src[\\/]pages[\\/]hotkeyAccelerator\.ts$/, includeDependenciesRecursively: false },
            // The URL-opener client, under the chunk name the shell's asset table lists.
            { name: 'dist-js', test: /[\\/]src[\\/]opener\.ts$/, includeDependenciesRecursively: false },
          ],
        },
        // The single stylesheet is the entry's: index-<hash>.css.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
});
