/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The build output is compressed into the desktop program; the development server is the one
// the application configuration names (loopback, port 5174).
export default defineConfig({
  esbuild: { jsx: "automatic" },
  server: { host: "127.0.0.1", port: 5174, strictPort: true },
  build: {
    emptyOutDir: true,
    // Every asset is a file of its own: the window's policy admits no inline script, and the
    // asset table carries each file's hash.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  // The suite runs beside the C++ tests, which load the machine heavily: a test that drives a
  // long scroll or typesets hundreds of formulas may need more than vitest's 5 s there.
  test: { testTimeout: 30_000 },
});
