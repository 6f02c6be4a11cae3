// The interface's modules as a graph of their relative imports (type imports included): no two
// modules reach each other, and a back-end command is named to the shell only by the one typed
// call in ipc/invoke.ts (the shell's own facilities are "plugin:…" names).
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const src = dirname(fileURLToPath(import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.tsx?$/.test(e.name) && !/\.(test|difftest)\.tsx?$/.test(e.name) ? [path] : [];
  });
}

const files = sources(src);
const known = new Set(files);
// Each file's code without its comments (whose examples may show calls).
const text = new Map(files.map((f) => [f, readFileSync(f, "utf8").replace(/\/\*[\s\S]*?\*\/|^\s*\/\/.*$/gm, "")]));

function importsOf(file: string): string[] {
  const out: string[] = [];
  for (const m of text.get(file)!.matchAll(/(?:from|import)\s+"(\.[^"]+)"/g)) {
    const base = resolve(dirname(file), m[1]);
    const hit = [`${base}.ts`, `${base}.tsx`, join(base, "index.ts")].find((c) => known.has(c));
    if (hit) out.push(hit);
  }
  return out;
}

/** Each set of modules that reach one another (Tarjan's strongly connected components). */
function circles(): string[][] {
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const out: string[][] = [];
  const visit = (v: string) => {
    index.set(v, index.size);
    low.set(v, index.get(v)!);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v)!) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, index.get(w)!));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const component: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      component.push(relative(src, w));
    } while (w !== v);
    if (component.length > 1) out.push(component.sort());
  };
  for (const f of files) if (!index.has(f)) visit(f);
  return out;
}

describe("the interface's modules", () => {
  it("import one another without a circle", () => {
    expect(circles()).toEqual([]);
  });

  it("name a back-end command to the shell only through the typed call", () => {
    const direct = files.flatMap((f) =>
      [...text.get(f)!.matchAll(/(?:getShell\(\)|\bshell)\s*\.invoke\(\s*"([^"]+)"/g)]
        .filter((m) => !m[1].startsWith("plugin:"))
        .map((m) => `${relative(src, f)}: ${m[1]}`),
    );
    expect(direct).toEqual([]);
  });
});
