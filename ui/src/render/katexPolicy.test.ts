// KaTeX runs under the window's content-security policy: its code needs no eval (the policy has
// no 'unsafe-eval') and its fonts are files of the package, which the build emits as assets of
// the page's own origin (font-src 'self').
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";

const require = createRequire(import.meta.url);
const dist = join(dirname(require.resolve("katex/package.json")), "dist");

describe("KaTeX under the window's policy", () => {
  it("evaluates no strings as code", () => {
    for (const file of ["katex.mjs", "katex.min.js"]) {
      const code = readFileSync(join(dist, file), "utf8");
      expect(code, file).not.toMatch(/\bnew Function\s*\(|\beval\s*\(/);
    }
  });

  it("loads every font of its style sheet from a file of the package", () => {
    const css = readFileSync(join(dist, "katex.min.css"), "utf8");
    const urls = [...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1].replace(/["']/g, ""));
    expect(urls.length).toBe(60);
    for (const url of urls) {
      expect(url.startsWith("data:") || url.startsWith("http"), url).toBe(false);
      expect(existsSync(join(dist, url)), url).toBe(true);
    }
  });
});
