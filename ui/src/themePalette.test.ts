// The colour palette of the two themes as the style sheets define it: every palette variable a
// view draws with exists, the dark theme gives each light colour its own counterpart, and the
// pairs that are read together (text on its page, a strip's text on the strip) stay readable.
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL(".", import.meta.url));

function filesEnding(dir: string, ends: RegExp): string[] {
  const out: string[] = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const path = `${dir}/${e.name}`;
    if (e.isDirectory()) out.push(...filesEnding(path, ends));
    else if (ends.test(e.name) && !/\.test\.tsx?$/.test(e.name)) out.push(path);
  }
  return out;
}

const sheets = filesEnding(SRC, /\.css$/).map((p) => ({ path: p.slice(SRC.length), text: readFileSync(p, "utf8") }));
const scripts = filesEnding(SRC, /\.tsx?$/).map((p) => readFileSync(p, "utf8"));
const styles = readFileSync(`${SRC}/styles.css`, "utf8");

/** The declarations of the first rule whose selector is exactly `selector`. */
function block(selector: string): Map<string, string> {
  const at = styles.search(new RegExp(`(^|\\n)${selector.replace(/[.()]/g, "\\$&")}\\s*\\{`));
  expect(at, selector).toBeGreaterThanOrEqual(0);
  const body = styles.slice(styles.indexOf("{", at) + 1, styles.indexOf("}", at));
  const out = new Map<string, string>();
  for (const m of body.replace(/\/\*[\s\S]*?\*\//g, "").matchAll(/(--[a-z0-9-]+)\s*:\s*([^;]+);/g)) out.set(m[1], m[2].trim());
  return out;
}

const light = block(":root");
const darkOnly = block(":root.dark");
const dark = new Map([...light, ...darkOnly]);

/** A variable's colour in a theme, following `var(--other)`. */
function colour(theme: Map<string, string>, name: string): string {
  let v = theme.get(name);
  for (let i = 0; v && v.startsWith("var(") && i < 5; i++) v = theme.get(v.slice(4, -1).trim());
  if (!v || !/^#[0-9a-f]{6}$/i.test(v)) throw new Error(`${name} is no opaque colour: ${v}`);
  return v;
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("the theme palette", () => {
  it("defines every palette variable a style sheet uses", () => {
    const defined = new Set<string>();
    for (const s of sheets) for (const m of s.text.matchAll(/(--kv-[a-z0-9-]+)\s*:/g)) defined.add(m[1]);
    // The card font's variables are set from the interface.
    for (const s of scripts) for (const m of s.matchAll(/setProperty\("(--kv-[a-z0-9-]+)"/g)) defined.add(m[1]);
    const missing: string[] = [];
    for (const s of sheets) for (const m of s.text.matchAll(/var\(\s*(--kv-[a-z0-9-]+)/g)) if (!defined.has(m[1])) missing.push(`${s.path}: ${m[1]}`);
    expect(missing).toEqual([]);
  });

  it("gives every colour of the light theme its own dark value", () => {
    const kept = [...light].filter(([k, v]) => /^#/.test(v) && !darkOnly.has(k)).map(([k]) => k);
    expect(kept).toEqual([]);
  });

  // Text and what it is read on; 4.5:1 for text, 3:1 for a hint that must still be legible.
  const PAIRS: [string, string, number][] = [
    ["--kv-fg", "--kv-bg", 4.5],
    ["--kv-fg", "--kv-field-bg", 4.5],
    ["--kv-fg", "--kv-chip-bg", 4.5],
    ["--kv-text-muted", "--kv-bg", 4.5],
    ["--kv-error-fg", "--kv-bg", 4.5],
    ["--kv-ok-fg", "--kv-bg", 4.5],
    ["--kv-warn-fg", "--kv-bg", 4.5],
    ["--kv-stale-fg", "--kv-stale-bg", 4.5],
    ["--kv-error-strip-fg", "--kv-error-bg", 4.5],
    ["--kv-ok-strip-fg", "--kv-ok-bg", 4.5],
    ["--kv-mark-fg", "--kv-mark-bg", 4.5],
    ["--kv-placeholder", "--kv-field-bg", 3],
  ];
  for (const [name, theme] of [["light", light], ["dark", dark]] as const) {
    it.each(PAIRS)(`${name}: %s on %s reads at %f:1 or more`, (fg, bg, least) => {
      expect(contrast(colour(theme, fg), colour(theme, bg))).toBeGreaterThanOrEqual(least);
    });

    it(`${name}: a placeholder is fainter than typed text, so it never reads as a value`, () => {
      const field = colour(theme, "--kv-field-bg");
      expect(contrast(colour(theme, "--kv-placeholder"), field)).toBeLessThan(contrast(colour(theme, "--kv-fg"), field) / 1.5);
    });
  }

  it("a dark page is dark and its text light", () => {
    expect(luminance(colour(dark, "--kv-bg"))).toBeLessThan(0.05);
    expect(luminance(colour(dark, "--kv-field-bg"))).toBeLessThan(0.05);
    expect(luminance(colour(dark, "--kv-fg"))).toBeGreaterThan(0.6);
  });
});
