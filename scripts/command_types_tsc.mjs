// Type-checks the interface against several versions of its generated command types in one
// process, for scripts/check_command_types.py.
//
//   node command_types_tsc.mjs <job.json>
//
// The job names the interface folder, the generated file and a list of runs; each run gives
// the generated file's text and what is asked of it:
//   - "clean": every diagnostic of the project (the whole of src/, tests included), as
//     `tsc --noEmit -p ui` gives them;
//   - "outside": the first error of the shipped interface (what src/main.tsx reaches) that lies
//     outside the generated file (in the run's `file` when it names one);
//   - "message": the first error of the whole project whose text holds `message`.
// It prints one JSON object per run on its own line.
//
// Only the generated file differs between runs, so every other source is parsed and bound once
// and its syntax tree shared by all programs. A "outside" or "message" run checks only the
// files that import the generated file (directly or through others), those that name the
// run's command first, and stops at the first error it asks for: a file that reaches nothing of
// the generated file has the same diagnostics with every version of it. When the generated
// file could declare anything global, every file is checked.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const job = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ui = path.resolve(job.ui);
const require = createRequire(path.join(ui, "package.json"));
const ts = require("typescript");

const generatedPath = path.join(ui, job.generated);
const configPath = path.join(ui, "tsconfig.json");
const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic(d) {
    throw new Error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
  },
});
const options = { ...config.options, noEmit: true };
const projects = {
  full: config.fileNames,
  shipped: [path.join(ui, "src/main.tsx")],
};

// The generated file's text of the run being checked; every other file comes from the disk.
let generatedText = "";
const base = ts.createCompilerHost(options, true);
const sourceCache = new Map();
const host = {
  ...base,
  fileExists: (f) => path.resolve(f) === generatedPath || base.fileExists(f),
  readFile: (f) => (path.resolve(f) === generatedPath ? generatedText : base.readFile(f)),
  getSourceFile(fileName, languageVersion, onError) {
    const text = path.resolve(fileName) === generatedPath ? generatedText : base.readFile(fileName);
    if (text === undefined) {
      onError?.(`cannot read ${fileName}`);
      return undefined;
    }
    const key = `${fileName}\0${JSON.stringify(languageVersion)}`;
    const known = sourceCache.get(key);
    if (known && known.text === text) return known.file;
    const file = ts.createSourceFile(fileName, text, languageVersion, true);
    sourceCache.set(key, { text, file });
    return file;
  },
};

const lastProgram = {};
function programFor(project) {
  const program = ts.createProgram({
    rootNames: projects[project],
    options,
    host,
    oldProgram: lastProgram[project],
  });
  lastProgram[project] = program;
  return program;
}

const formatHost = {
  getCanonicalFileName: (f) => f,
  getCurrentDirectory: () => ui,
  getNewLine: () => "\n",
};
const line = (d) => ts.formatDiagnostic(d, formatHost).trimEnd();
const isError = (d) => d.category === ts.DiagnosticCategory.Error;

function ownSources(program) {
  return program.getSourceFiles().filter((f) => !f.isDeclarationFile && !f.fileName.includes("/node_modules/"));
}

// The sources that reach the generated file through their imports, re-exports and references;
// undefined when that cannot be told.
function importersOfGenerated(program) {
  if (/\bdeclare\s+(global|module)\b/.test(generatedText)) return undefined;
  const reverse = new Map();
  for (const file of program.getSourceFiles()) {
    if (!Array.isArray(file.imports)) return undefined;
    const targets = [];
    for (const spec of file.imports) {
      const resolved = program.getResolvedModuleFromModuleSpecifier?.(spec, file);
      if (resolved === undefined && !program.getResolvedModuleFromModuleSpecifier) return undefined;
      const target = resolved?.resolvedModule?.resolvedFileName;
      if (target) targets.push(path.resolve(target));
    }
    for (const ref of file.referencedFiles) targets.push(path.resolve(path.dirname(file.fileName), ref.fileName));
    for (const t of targets) {
      if (!reverse.has(t)) reverse.set(t, new Set());
      reverse.get(t).add(path.resolve(file.fileName));
    }
  }
  const reached = new Set();
  const queue = [generatedPath];
  while (queue.length) {
    for (const importer of reverse.get(queue.pop()) ?? []) {
      if (!reached.has(importer)) {
        reached.add(importer);
        queue.push(importer);
      }
    }
  }
  return reached;
}

function clean(program) {
  const diagnostics = ts.getPreEmitDiagnostics(program).filter(isError);
  return { errors: diagnostics.length, text: diagnostics.map(line).join("\n") };
}

function find(program, run) {
  const wanted = run.want === "outside"
    ? (d) => d.file && path.resolve(d.file.fileName) !== generatedPath &&
        (!run.file || path.resolve(d.file.fileName) === path.join(ui, run.file))
    : (d) => ts.flattenDiagnosticMessageText(d.messageText, "\n").includes(run.message);
  const global = [...program.getOptionsDiagnostics(), ...program.getGlobalDiagnostics()].filter(isError);
  const seen = global.map(line);
  const hit = global.find(wanted);
  if (hit) return { found: line(hit), errors: seen.length, seen };
  const importers = importersOfGenerated(program);
  const files = ownSources(program).filter(
    (f) => importers === undefined || importers.has(path.resolve(f.fileName)) || path.resolve(f.fileName) === generatedPath);
  const named = (f) => (run.command && f.text.includes(run.command) ? 0 : 1);
  files.sort((a, b) => named(a) - named(b));
  let errors = seen.length;
  for (const file of files) {
    const diagnostics = [...program.getSyntacticDiagnostics(file), ...program.getSemanticDiagnostics(file)].filter(isError);
    errors += diagnostics.length;
    for (const d of diagnostics) {
      if (seen.length < 20) seen.push(line(d));
      if (wanted(d)) return { found: line(d), errors, seen, checked: files.length };
    }
  }
  return { found: null, errors, seen, checked: files.length };
}

for (const run of job.runs) {
  generatedText = run.text;
  const started = Date.now();
  const program = programFor(run.project);
  const result = run.want === "clean" ? clean(program) : find(program, run);
  console.log(JSON.stringify({ name: run.name, ms: Date.now() - started, ...result }));
}
