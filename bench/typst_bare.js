'use strict';
// The engine steps of bench/typst_bench.sh done directly, without the rendering library:
//   node bench/typst_bare.js cold                 create the engine, compile and export "x"
//   node bench/typst_bare.js exam <dir> [runs]    first compile of the exam the C++ benchmark
//                                                 wrote to <dir>, then warm re-compiles after
//                                                 the one-question edit, alternating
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

const mode = process.argv[2];
if (mode === 'cold') {
  const c = NodeCompiler.create({ workspace: ROOT });
  c.mapShadow(ROOT + '/main.typ', Buffer.from('x'));
  const r = c.compile({ mainFilePath: ROOT + '/main.typ' });
  c.pdf(r.result);
  console.log(JSON.stringify({ done: true }));
} else {
  const dir = process.argv[3];
  const runs = Number(process.argv[4] || 20);
  const c = NodeCompiler.create({ workspace: ROOT });
  for (const [p, b] of files(path.join(dir, 'exam'))) c.mapShadow(ROOT + p, b);
  const main = ROOT + '/kovrin-spike/main.typ';
  let t = now();
  let r = c.compile({ mainFilePath: main });
  c.pdf(r.result);
  const firstPdf = now() - t;
  c.plainSvg(r.result);
  const firstAll = now() - t;
  const edits = [files(path.join(dir, 'exam-edit')), files(path.join(dir, 'exam'))];
  let pdfOnly = 0, all = 0;
  for (let i = 0; i < runs; i++) {
    for (const [p, b] of edits[i % 2]) if (p.includes('/questions/')) c.mapShadow(ROOT + p, b);
    t = now();
    r = c.compile({ mainFilePath: main });
    c.pdf(r.result);
    pdfOnly += now() - t;
    c.plainSvg(r.result);
    all += now() - t;
    c.evictCache(10);
  }
  console.log(JSON.stringify({
    pages: r.result.numOfPages,
    first_compile_pdf_ms: firstPdf, first_compile_pdf_svg_ms: firstAll,
    warm_compile_pdf_ms: pdfOnly / runs, warm_compile_pdf_svg_ms: all / runs,
    rss_mib: process.memoryUsage().rss / 1048576,
  }));
}
