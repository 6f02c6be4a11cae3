// The size of the built front end as the desktop program embeds it: every file of the build
// output compressed with the brotli command at quality 11, and the largest modules of the
// main bundle (bytes each contributes to its chunk before minification, summed per package).
// Run on demand: npm run bench:assets  (or bench/ui_assets.sh from the repository root)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const out = mkdtempSync(join(tmpdir(), "kv-ui-assets-"));
const TOP = Number(process.env.TOP ?? 15);

function files(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

function packageOf(id) {
  const m = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(id.split(sep).join("/"));
  return m ? m[1] : `ui/${relative(root, id).split(sep).join("/").replace(/\/[^/]+$/, "")}`;
}

try {
  const result = await build({ root, logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
  let raw = 0;
  let packed = 0;
  const rows = [];
  for (const p of files(out)) {
    const data = readFileSync(p);
    const br = execFileSync("brotli", ["-c", "-q", "11", "-"], { input: data, maxBuffer: 1 << 30 });
    raw += data.length;
    packed += br.length;
    rows.push([`/${relative(out, p).split(sep).join("/")}`, data.length, br.length]);
  }
  rows.sort((a, b) => b[2] - a[2]);
  console.log(`files ${rows.length}   built ${(raw / 1024).toFixed(1)} KiB   embedded (brotli q11) ${(packed / 1024).toFixed(1)} KiB`);
  for (const [name, r, b] of rows) console.log(`  ${(b / 1024).toFixed(1).padStart(8)} KiB  (${(r / 1024).toFixed(1)} KiB built)  ${name}`);

  const perPackage = new Map();
  for (const o of outputs) {
    if (o.type !== "chunk") continue;
    for (const [id, m] of Object.entries(o.modules)) {
      const k = packageOf(id.replace(/^\0/, ""));
      perPackage.set(k, (perPackage.get(k) ?? 0) + m.renderedLength);
    }
  }
  const total = [...perPackage.values()].reduce((a, b) => a + b, 0);
  console.log(`largest modules of the bundle (before minification, ${(total / 1024).toFixed(1)} KiB in all):`);
  for (const [k, n] of [...perPackage].sort((a, b) => b[1] - a[1]).slice(0, TOP)) {
    console.log(`  ${(n / 1024).toFixed(1).padStart(8)} KiB  ${((100 * n) / total).toFixed(1).padStart(5)} %  ${k}`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
