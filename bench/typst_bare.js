'use strict';
// The engine steps of the Typst benchmarks done directly, without the rendering library, with
// the engine set up as render/typst-worker/worker.js sets it up (same workspace, same fonts):
//   node bench/typst_bare.js cold [fonts.json]    create the engine, compile and export "x"
//   node bench/typst_bare.js exam <dir> [runs]    after the same warm-up compile of "x" that the
//                                                 C++ benchmark's worker gets, the first compile
//                                                 of the exam the C++ benchmark wrote to <dir>,
//                                                 then warm re-compiles after the one-question
//                                                 edit, alternating; only the edited files are
//                                                 handed in again, as the worker path does
//   node bench/typst_bare.js request <dir> [runs] one compile request as the worker gets it:
//                                                 <dir>/request.json names the main file, the
//                                                 font files and the files under <dir>/files;
//                                                 a first compile, then `runs` timed ones
// Prints one JSON line of milliseconds.
const path = require('path');
const fs = require('fs');
const { NodeCompiler } = require(path.join(__dirname, '../render/typst-worker/node_modules/@myriaddreamin/typst-ts-node-compiler'));

const ROOT = '/proc/kovrin-void';
const now = () => Number(process.hrtime.bigint()) / 1e6;

function files(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push([p.slice(dir.length), fs.readFileSync(p)]);
    }
  };
  walk(dir);
  return out;
}

// The engine of the worker: the fonts it is handed, then the system's.
function engine(fonts) {
  return NodeCompiler.create({ workspace: ROOT, fontArgs: [{ fontPaths: fonts || [] }] });
}

// One compile as the worker runs it: compile, trim the caches, export the PDF.
function compilePdf(c, main) {
  const r = c.compile({ mainFilePath: main });
  try {
    if (r.hasError()) throw new Error('compile failed');
  } finally {
    c.evictCache(10);
  }
  return { doc: r.result, pdf: c.pdf(r.result) };
}

const mode = process.argv[2];
if (mode === 'cold') {
  const fonts = process.argv[3] ? JSON.parse(fs.readFileSync(process.argv[3], 'utf8')) : [];
  const c = engine(fonts);
  c.mapShadow(ROOT + '/kovrin-spike/main.typ', Buffer.from('x'));
  compilePdf(c, ROOT + '/kovrin-spike/main.typ');
  console.log(JSON.stringify({ done: true }));
} else if (mode === 'request') {
  const dir = process.argv[3];
  const runs = Number(process.argv[4] || 20);
  const req = JSON.parse(fs.readFileSync(path.join(dir, 'request.json'), 'utf8'));
  const c = engine(req.fonts);
  for (const p of req.files) c.mapShadow(ROOT + p, fs.readFileSync(path.join(dir, 'files', p)));
  let t = now();
  let out = compilePdf(c, ROOT + req.main);
  const first = now() - t;
  const times = [];
  for (let i = 0; i < runs; i++) {
    t = now();
    out = compilePdf(c, ROOT + req.main);
    times.push(now() - t);
  }
  console.log(JSON.stringify({ pages: out.doc.numOfPages, pdf_bytes: out.pdf.length, first_ms: first, runs_ms: times }));
} else {
  const dir = process.argv[3];
  const runs = Number(process.argv[4] || 20);
  const c = engine([]);
  const main = ROOT + '/kovrin-spike/main.typ';
  // The C++ benchmark's worker has compiled "x" before the exam comes.
  c.mapShadow(main, Buffer.from('x'));
  compilePdf(c, main);
  for (const [p, b] of files(path.join(dir, 'exam'))) c.mapShadow(ROOT + p, b);
  let t = now();
  let { doc } = compilePdf(c, main);
  const firstPdf = now() - t;
  c.plainSvg(doc);
  const firstAll = now() - t;
  // Only what differs between the two versions travels, as the worker path sends only changes.
  const versions = [new Map(files(path.join(dir, 'exam-edit'))), new Map(files(path.join(dir, 'exam')))];
  const changed = [...versions[0].keys()].filter((p) => !versions[0].get(p).equals(versions[1].get(p) || Buffer.alloc(0)));
  let pdfOnly = 0, all = 0;
  for (let i = 0; i < runs; i++) {
    t = now();
    for (const p of changed) c.mapShadow(ROOT + p, versions[i % 2].get(p));
    ({ doc } = compilePdf(c, main));
    pdfOnly += now() - t;
    c.plainSvg(doc);
    all += now() - t;
  }
  console.log(JSON.stringify({
    pages: doc.numOfPages, changed_files: changed.length,
    first_compile_pdf_ms: firstPdf, first_compile_pdf_svg_ms: firstAll,
    warm_compile_pdf_ms: pdfOnly / runs, warm_compile_pdf_svg_ms: all / runs,
    rss_mib: process.memoryUsage().rss / 1048576,
  }));
}
