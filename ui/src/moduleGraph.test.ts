// The interface's modules as a graph of their relative imports (type imports included): no two
// modules reach each other, no folder imports from a folder above it, and a back-end command is
// named to the shell only by the one typed call in ipc/invoke.ts (the shell's own facilities are
// "plugin:…" names).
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

// The folders of src in layers, from the entry down to the texts: a module imports from its own
// folder or from a folder of a lower layer, never from one above it nor from another folder of
// its own layer. A folder's sub-folders belong to it.
const LAYERS: readonly (readonly string[])[] = [
  // the entry (main.tsx)
  ["."],
  // the application shell: its providers and start-up, the settings dialog
  ["app"],
  // the window's frame: the workspace, its sidebar and toolbar, the library dialogs
  ["frame"],
  // the screens the frame shows
  ["browser", "composer", "screens", "sync"],
  // the question editor, which the screens open
  ["editor"],
  ["ai"],
  ["render"],
  // what every screen takes: the back end's facade, toasts, storage, the controllers' base
  ["shared"],
  ["model"],
  ["ipc"],
  ["i18n"],
];

/** The top folder under src of a path relative to it ("." for a file of src itself). */
function folderOf(rel: string): string {
  const parts = rel.split("/");
  return parts.length > 1 ? parts[0] : ".";
}

/** The imports among `edges` (pairs of paths relative to src) that go to a folder of the same or
 *  a higher layer, and the folders that have no layer, each as a line of text. */
function layerViolations(edges: readonly (readonly [string, string])[], layers: readonly (readonly string[])[] = LAYERS): string[] {
  const layer = new Map(layers.flatMap((folders, i) => folders.map((f) => [f, i] as const)));
  const out: string[] = [];
  const unlayered = new Set<string>();
  for (const [from, to] of edges) {
    const a = folderOf(from);
    const b = folderOf(to);
    for (const f of [a, b]) if (!layer.has(f)) unlayered.add(f);
    if (a === b || !layer.has(a) || !layer.has(b)) continue;
    if (layer.get(b)! <= layer.get(a)!) out.push(`${from} -> ${to}`);
  }
  return [...[...unlayered].sort().map((f) => `${f}/ has no layer`), ...out];
}

describe("the interface's modules", () => {
  it("import one another without a circle", () => {
    expect(circles()).toEqual([]);
  });

  it("import only from their own folder or a folder of a lower layer", () => {
    const edges = files.flatMap((f) => importsOf(f).map((t) => [relative(src, f), relative(src, t)] as const));
    expect(edges.length).toBeGreaterThan(100);
    expect(layerViolations(edges)).toEqual([]);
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

describe("the layer check", () => {
  const layers = [["app"], ["browser", "composer"], ["shared"]];
  it.each([
    ["a downward import", ["app/AppShell.tsx", "browser/List.tsx"], []],
    ["an import two layers down", ["app/AppShell.tsx", "shared/toasts.tsx"], []],
    ["an import within a folder, sub-folders included", ["browser/chat/Chat.tsx", "browser/List.tsx"], []],
    ["an upward import", ["shared/toasts.tsx", "app/AppShell.tsx"], ["shared/toasts.tsx -> app/AppShell.tsx"]],
    ["an upward import from a sub-folder", ["browser/chat/Chat.tsx", "app/settings/Tab.tsx"], ["browser/chat/Chat.tsx -> app/settings/Tab.tsx"]],
    ["an import across one layer", ["composer/Composer.tsx", "browser/List.tsx"], ["composer/Composer.tsx -> browser/List.tsx"]],
    ["a folder without a layer", ["app/AppShell.tsx", "widgets/Button.tsx"], ["widgets/ has no layer"]],
    ["a file of src itself without a layer", ["main.tsx", "app/AppShell.tsx"], ["./ has no layer"]],
  ] as const)("%s", (_name, edge, want) => {
    expect(layerViolations([edge], layers)).toEqual(want);
  });
});
