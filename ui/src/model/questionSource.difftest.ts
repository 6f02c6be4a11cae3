// The interface's reader and writer of question sources against the back end's reader: every
// question file of the project's fixtures and the source shapes of the format tests must read
// the same in both, and what the writer writes must read back as the value written.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  parseQuestion,
  readAnalysis,
  readMetaForm,
  readMetaKeys,
  readMetaList,
  readMetaScalar,
  readMetaVersion,
  writeMetaForm,
} from "./questionSource";

interface Dumped {
  file: string;
  headerFound: boolean;
  closed: boolean;
  version: string | null;
  fields: Record<string, { text?: string; type?: string; list?: string[] }>;
  kind: string;
  choiceArity: string | null;
  hasQuestion: boolean;
  blanks: string[];
  judge: boolean | null;
  analysis: { type: string; label: string | null }[];
}

const dumpProgram = process.env.KOVRIN_FORMAT_DUMP;
const repoRoot = process.env.KOVRIN_REPO_ROOT;
if (!dumpProgram || !repoRoot) throw new Error("KOVRIN_FORMAT_DUMP and KOVRIN_REPO_ROOT must be set");

const work = mkdtempSync(join(tmpdir(), "kv-source-diff-"));
let serial = 0;

function dump(files: string[]): Dumped[] {
  const out = execFileSync(dumpProgram!, files, { encoding: "utf8", maxBuffer: 64 << 20 });
  return JSON.parse(out) as Dumped[];
}

function asFile(text: string): string {
  const path = join(work, `shape-${serial++}.kvq`);
  writeFileSync(path, text);
  return path;
}

const numberWord = (s: string) =>
  /^[+-]?inf(inity)?$/i.test(s) ? (s.startsWith("-") ? -Infinity : Infinity) : /^[+-]?nan$/i.test(s) ? NaN : Number(s);

// Every disagreement between the two readers on one source, as readable lines.
function disagreements(text: string, d: Dumped): string[] {
  const out: string[] = [];
  const say = (what: string, ui: unknown, be: unknown) =>
    out.push(`${what}: interface ${JSON.stringify(ui)} / back end ${JSON.stringify(be)}`);
  const uiVersion = readMetaVersion(text);
  const beVersion = uiVersion?.startsWith("v=") ? uiVersion.slice(2).trim() : undefined;
  if (d.closed && (d.version ?? undefined) !== beVersion) say("version", uiVersion, d.version);
  const keys = d.closed ? Object.keys(d.fields).filter((k) => d.fields[k].text !== "" || d.fields[k].list) : [];
  const uiKeys = readMetaKeys(text);
  for (const k of keys) if (!uiKeys.includes(k)) say(`key ${k}`, "absent", "present");
  for (const k of uiKeys) if (d.closed && !(k in d.fields)) say(`key ${k}`, "present", "absent");
  for (const k of keys) {
    const f = d.fields[k];
    if (f.list) {
      const ui = readMetaList(text, k);
      if (JSON.stringify(ui) !== JSON.stringify(f.list)) say(`list ${k}`, ui, f.list);
    } else if (f.type === "int" || f.type === "float") {
      const ui = readMetaScalar(text, k) ?? "";
      if (!Object.is(numberWord(ui), numberWord(f.text!)) && numberWord(ui) !== numberWord(f.text!))
        say(`number ${k}`, ui, f.text);
    } else if (readMetaScalar(text, k) !== f.text) {
      say(`scalar ${k}`, readMetaScalar(text, k), f.text);
    }
  }
  const q = parseQuestion(text);
  if (q.kind !== d.kind) say("kind", q.kind, d.kind);
  if ((q.choiceArity ?? null) !== d.choiceArity) say("choiceArity", q.choiceArity, d.choiceArity);
  if (q.kind !== "material" && JSON.stringify(q.blanks) !== JSON.stringify(d.blanks)) say("blanks", q.blanks, d.blanks);
  if (q.kind !== "material" && (q.judge ?? null) !== d.judge) say("judge", q.judge, d.judge);
  // The back end lists every analysis marker; the interface the complete blocks.
  const blocks = readAnalysis(text).map((b) => ({ type: b.type, label: b.label ?? null }));
  if (blocks.length > 0 && JSON.stringify(blocks) !== JSON.stringify(d.analysis)) say("analysis", blocks, d.analysis);
  // Typed view fields agree with the back end's typed values.
  const typed = (key: string) => d.fields[key];
  const diff = typed("difficulty");
  if (d.closed && diff?.type === "int" && Number(diff.text) >= 0 && Number(diff.text) <= 100 && /^\d+$/.test(readMetaScalar(text, "difficulty") ?? ""))
    if (q.difficulty !== Number(diff.text)) say("difficulty", q.difficulty, diff.text);
  const year = typed("year");
  if (d.closed && year?.type === "int" && q.year !== Number(year.text)) say("year", q.year, year.text);
  return out;
}

// Source shapes of the back end's format tests.
const metaValues = [
  "单选题", "-0012", "+7", "9223372036854775807", "+", "-", "1e3", ".5", "5.", "-2.5E-1", "1e",
  "1.2.3", ".", "inf", "-Infinity", "-0.0", "true", "false", "True", '"12"', "'true'", "C# 入门",
  "入门 # 注释", "# 注释", "'a # b' # c", '"x \\" # y" # c', "it's # c", "[1, 2]", "[a, 'b, c', d, ]",
  '["x, \\"y\\"", z]', "[a'b, c]", "[]", "[ ]", "[函数, '定义域, 值域'] # 标签", "[",
  '[a, "b, c", d]', '2024 #1', '"2024 #1"', "80.5", "120",
];
const q = (body: string, after = "") =>
  `%%KOVRIN-META v=0.1\n%% id: q1\n%%END-META\n\\begin{question}\n${body}\n\\end{question}\n${after}`;
const sol = "\\begin{solution}s\\end{solution}\n";
const bodyShapes = [
  q("\\begin{choices}\\item* a \\item b\\end{choices}"),
  q("\\begin{choices}\\item* a \\item* b\\end{choices}"),
  q("\\begin{choices}\\item a \\item b\\end{choices}"),
  q("\\begin{choices} \\end{choices} \\paren[\\true]"),
  q("\\begin{problem}x\\end{problem}\\begin{choices}\\item* a\\end{choices}"),
  q("判断 \\paren[\\false]"),
  q("判断 \\paren[ \\true ]"),
  q("\\paren[] 判断"),
  q("填 \\fillin[3]"),
  q("填 \\fillin*"),
  q("a \\fillin[1] b \\fillin c \\fillin*[ x\r\ny ] d"),
  q("\\fillin[open \\fillin[2]"),
  q("\\fillin[never closed"),
  q("值域 \\fillin[$[0,+\\infty)$]，\\fillin [$\\sqrt[3]{8}$]，\\fillin*[{$(0,1]$}]"),
  q("\\fillin[$[0,1)$] 在 $(1,2]$ 上 \\fillin[$(0,1]$]"),
  q("\\text{\\fillin[$[0,1)$]} 末] \\fillin[a}]"),
  q("判断 \\paren[\\true] 在 $[0,1)$ 上"),
  q("解答", sol),
  q("plain"),
  "no question " + sol,
  "% \\begin{question}\\fillin\\end{question}\n",
  q("% \\paren[\\true]\n\\fillin"),
  q("50\\% \\fillin[x]"),
  q("x", "% " + sol),
  q("x", "\\iffalse %%ANALYSIS:text:讲解\n内容\n\\fi\n\n\\iffalse %%ANALYSIS:video\nv.mp4\n\\fi\n"),
  "%%KOVRIN-META v=0.1\r\n%% id: q1\r\n%% tags: [a, b]\r\n%%END-META\r\n\\begin{question}\r\n\\fillin[1]\r\n\\end{question}\r\n",
  "%%KOVRIN-META\n%% id: a\nbody\n",
  "%%KOVRIN-META v=\n%% id: a\n%%END-META\n",
  "%%KOVRIN-META v=0.2\n%%\n%% source: %%\u200BEND-META x\n%%END-META\n",
];

describe("the interface and the back end read question sources alike", () => {
  it("on every question file of the project's fixtures", () => {
    const listed = execFileSync("git", ["ls-files", "*.kvq"], { cwd: repoRoot, encoding: "utf8" })
      .split("\n")
      .filter(Boolean)
      .map((f) => join(repoRoot!, f));
    expect(listed.length).toBeGreaterThan(20);
    const dumped = dump(listed);
    const problems: string[] = [];
    dumped.forEach((d, i) => {
      for (const line of disagreements(readFileSync(listed[i], "utf8"), d)) problems.push(`${d.file}: ${line}`);
    });
    expect(problems).toEqual([]);
  });

  it("on the source shapes of the format tests", () => {
    const texts = [
      ...metaValues.map((v) => `%%KOVRIN-META v=0.1\n%% k: ${v}\n%%END-META\n`),
      ...bodyShapes,
    ];
    const dumped = dump(texts.map(asFile));
    const problems: string[] = [];
    dumped.forEach((d, i) => {
      for (const line of disagreements(texts[i], d)) problems.push(`${JSON.stringify(texts[i])}: ${line}`);
    });
    expect(problems).toEqual([]);
  });
});

describe("what the interface writes, the back end reads back", () => {
  const scalars = [
    "2024 #1", "C# 入门", "#开头", " 前后空白 ", 'say "hi"', "a\\b", "反斜杠结尾\\", "两行\n文本",
    "含 %%END-META 标记", "含 %%KOVRIN-META 标记", "'单引号'", '"双引号"', "制表\t#号", "普通",
  ];
  const items = ["a", "b, c", "x#y", '"q', "end\\", "", "含 %%END-META", "汉字 空格"];
  const sources = {
    lf: "%%KOVRIN-META v=0.1\n%% id: q1\n%% custom: keep\n%%END-META\n\\begin{question}\n题\n\\end{question}\n",
    crlf: "%%KOVRIN-META v=0.1\r\n%% id: q1\r\n%%END-META\r\n\\begin{question}\r\n题\r\n\\end{question}\r\n",
    none: "\\begin{question}\n题\n\\end{question}\n",
  };

  it.each(Object.entries(sources))("a %s source: scalars, lists and extra keys", (name, source) => {
    const written = scalars.map((v) => {
      const form = readMetaForm(source);
      return writeMetaForm(source, {
        ...form,
        id: "q1",
        source: v,
        tags: items,
        _extra: { ...form._extra, note: v },
      });
    });
    const dumped = dump(written.map(asFile));
    dumped.forEach((d, i) => {
      const want = scalars[i].replace(/\n/g, " ");
      expect(d.closed, written[i]).toBe(true);
      expect(d.fields.source?.text, written[i]).toBe(want);
      expect(d.fields.note?.text, written[i]).toBe(want);
      expect(d.fields.tags?.list, written[i]).toEqual(items);
      expect(d.fields.id?.text).toBe("q1");
      if (name === "lf") expect(d.fields.custom?.text).toBe("keep");
      expect(d.kind).toBe("unknown");
      expect(d.hasQuestion).toBe(true);
    });
  });
});
