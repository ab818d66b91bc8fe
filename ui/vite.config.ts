import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The version the about section shows: the project's, as the build passes it.
const version =
  process.env.GYM_APP_VERSION ?? (JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version as string);

// The build output is turned into the asset table compiled into the executable,
// so the CMake build chooses where it goes (GYM_UI_OUT_DIR).
export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify(version) },
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: process.env.GYM_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
  server: { port: 1430, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts', 'src/**/*.test.tsx'] },
});
