// The built entry page, element by element, as Vite writes it into the embedded assets.
import { Window } from "happy-dom";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";

const root = fileURLToPath(new URL("..", import.meta.url));

// The build's own output when the suite runs beside it (ctest names the folder the program
// embeds), else a build of its own in memory.
function filesOfFolder(dir: string): Map<string, string | Uint8Array> {
  const files = new Map<string, string | Uint8Array>();
  const walk = (sub: string) => {
    for (const e of readdirSync(`${dir}${sub}`, { withFileTypes: true })) {
      const name = `${sub}/${e.name}`;
      if (e.isDirectory()) walk(name);
      else files.set(name, /\.(html|m?js|css)$/.test(e.name) ? readFileSync(`${dir}${name}`, "utf8") : readFileSync(`${dir}${name}`));
    }
  };
  walk("");
  return files;
}

async function builtFiles(): Promise<Map<string, string | Uint8Array>> {
  const dist = process.env.KOVRIN_UI_DIST;
  if (dist) return filesOfFolder(dist);
  const out = (await build({ root, logLevel: "silent", build: { write: false } })) as Rollup.RollupOutput | Rollup.RollupOutput[];
  const files = new Map<string, string | Uint8Array>();
  for (const o of Array.isArray(out) ? out : [out]) {
    for (const f of o.output) files.set(`/${f.fileName}`, f.type === "chunk" ? f.code : f.source);
  }
  return files;
}

const files = await builtFiles();
const html = String(files.get("/index.html"));
// happy-dom parses as a browser does; its types stand in for the DOM library's.
const doc = new new Window().DOMParser().parseFromString(html, "text/html") as unknown as Document;

function describeElement(el: Element): string {
  const attrs = [...el.attributes].map((a) => `${a.name}=${a.value}`);
  return [el.tagName.toLowerCase(), ...attrs].join(" ");
}

describe("the entry page", () => {
  it("is UTF-8 and in Chinese", () => {
    expect(html.startsWith("<!doctype html>")).toBe(true);
    expect(doc.documentElement.getAttribute("lang")).toBe("zh");
  });

  it("has exactly the head the page needs, in order", () => {
    const head = [...doc.head.children].map(describeElement);
    const script = /^\/assets\/index-[\w-]+\.js$/;
    const style = /^\/assets\/index-[\w-]+\.css$/;
    expect(head).toHaveLength(6);
    expect(head[0]).toBe("meta charset=UTF-8");
    expect(head[1]).toBe("meta name=viewport content=width=device-width, initial-scale=1.0");
    expect(head[2]).toBe("link rel=icon type=image/svg+xml href=/icon.svg");
    expect(head[3]).toBe("title");
    expect(doc.title).toBe("Kovrin");
    const [s, l] = [doc.head.children[4], doc.head.children[5]];
    expect([s.tagName, s.getAttribute("type"), s.hasAttribute("crossorigin")]).toEqual(["SCRIPT", "module", true]);
    expect(s.getAttribute("src")).toMatch(script);
    expect([l.tagName, l.getAttribute("rel"), l.hasAttribute("crossorigin")]).toEqual(["LINK", "stylesheet", true]);
    expect(l.getAttribute("href")).toMatch(style);
    // Both are served from the same build.
    expect(files.has(s.getAttribute("src")!)).toBe(true);
    expect(files.has(l.getAttribute("href")!)).toBe(true);
  });

  it("has a body with only an empty #root", () => {
    expect([...doc.body.children].map(describeElement)).toEqual(["div id=root"]);
    expect(doc.body.children[0].childNodes.length).toBe(0);
  });

  it("carries no inline script, no event-handler attribute and no policy of its own", () => {
    for (const s of doc.querySelectorAll("script")) {
      expect(s.getAttribute("src")).toBeTruthy();
      expect(s.textContent?.trim()).toBe("");
    }
    for (const el of doc.querySelectorAll("*")) {
      expect([...el.attributes].filter((a) => a.name.startsWith("on"))).toEqual([]);
    }
    expect(doc.querySelector("meta[http-equiv]")).toBeNull();
  });

  it("the scripts need nothing the policy refuses: no eval, no code built from strings", () => {
    const scripts = [...files].filter(([name]) => /\.m?js$/.test(name));
    expect(scripts.length).toBeGreaterThan(0);
    for (const [name, code] of scripts) {
      expect([name, /(^|[^\w$.])eval\s*\(|new Function\s*\(/.test(String(code))]).toEqual([name, false]);
    }
  });

  it("the icon it names is a file of the build", () => {
    expect(existsSync(`${root}public/icon.svg`)).toBe(true);
  });

  it("no interface source hands a text to the HTML parser", () => {
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        const p = `${dir}/${e.name}`;
        if (e.isDirectory()) walk(p);
        else if (/\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name)) {
          if (/dangerouslySetInnerHTML\s*[=:{]|\.(inner|outer)HTML\s*=|insertAdjacentHTML|document\.write/.test(readFileSync(p, "utf8"))) offenders.push(p);
        }
      }
    };
    walk(`${root}src`);
    expect(offenders).toEqual([]);
  });
});
