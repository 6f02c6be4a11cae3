/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

// PDF.js draws a font that has no Unicode map of its own (the CID fonts XeLaTeX embeds for
// Chinese) only with its character maps, and the standard fonts a PDF names without embedding
// them only with their data. Both come from the pdfjs-dist package and are served from the
// program's own origin under /pdfjs/ (the viewer names the same folders).
const pdfjsDist = fileURLToPath(new URL("./node_modules/pdfjs-dist/", import.meta.url));
const pdfjsDataFolders = ["cmaps", "standard_fonts"];

function pdfjsData(): Plugin {
  return {
    name: "kovrin-pdfjs-data",
    generateBundle() {
      for (const folder of pdfjsDataFolders) {
        for (const name of readdirSync(path.join(pdfjsDist, folder))) {
          this.emitFile({ type: "asset", fileName: `pdfjs/${folder}/${name}`, source: readFileSync(path.join(pdfjsDist, folder, name)) });
        }
      }
    },
    configureServer(server) {
      server.middlewares.use("/pdfjs/", (req, res, next) => {
        const [folder, name, ...rest] = decodeURIComponent((req.url ?? "").split("?")[0]).replace(/^\//, "").split("/");
        if (rest.length > 0 || !pdfjsDataFolders.includes(folder) || !name || !readdirSync(path.join(pdfjsDist, folder)).includes(name)) return next();
        res.setHeader("Content-Type", "application/octet-stream");
        res.end(readFileSync(path.join(pdfjsDist, folder, name)));
      });
    },
  };
}

// The build output is compressed into the desktop program; the development server is the one
// the application configuration names (loopback, port 5174).
export default defineConfig({
  esbuild: { jsx: "automatic" },
  plugins: [pdfjsData()],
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
