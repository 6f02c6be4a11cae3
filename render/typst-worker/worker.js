'use strict';
// One Typst engine per process, driven by the rendering library over stdin/stdout.
//
// Every frame, both ways, is: a 4-byte little-endian length, that many bytes of JSON, then the
// binary blobs whose byte lengths the JSON lists under "blobs", back to back.
//
// The engine never reads the disk for sources or files: its workspace is a folder that cannot
// exist, and every source and file arrives as a shadow at its virtual path. Only fonts are read
// from disk, from the font files the caller lists and the system's font folders.
//
// Requests:
//   {op: "render", id, key, fonts: [paths], unmap: [vpaths], map: [vpaths] (+ one blob each),
//    main: vpath, stages: {compile, pdf?, svg?}, pdf: bool, svg: bool}
//   {op: "drop", key}     forget the engine of that font key with its shadows (no reply)
// Replies:
//   {event: "ready"} once at start
//   {event: "stage", id, stage} when a render has been read (its first stage) and when it
//                                moves to its next stage
//   {event: "done", id, ok: true, pages, blobs: [pdf?, svg?]}
//   {event: "done", id, ok: false, kind: "compile" | "export" | "panic", stage, diagnostics}

const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');

// A folder under /proc that the kernel never lets anyone create, so a path that escapes the
// shadows finds nothing on disk.
const WORKSPACE = '/proc/kovrin-void';
const MAX_FRAME = 1024 * 1024 * 1024;

const engines = new Map(); // font key -> NodeCompiler

function engineFor(key, fonts) {
  let engine = engines.get(key);
  if (!engine) {
    engine = NodeCompiler.create({ workspace: WORKSPACE, fontArgs: [{ fontPaths: fonts }] });
    engines.set(key, engine);
  }
  return engine;
}

function writeFrame(header, blobs = []) {
  header.blobs = blobs.map((b) => b.length);
  const json = Buffer.from(JSON.stringify(header), 'utf8');
  const len = Buffer.alloc(4);
  len.writeUInt32LE(json.length, 0);
  const parts = [len, json, ...blobs];
  const all = Buffer.concat(parts);
  let off = 0;
  while (off < all.length) {
    try {
      off += require('fs').writeSync(1, all, off, all.length - off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function stripWorkspace(text) {
  return String(text).split(WORKSPACE).join('');
}

function diagnosticsText(engine, err) {
  let list = [];
  try {
    list = engine.fetchDiagnostics(err) || [];
  } catch (e) {
    list = err && err.shortDiagnostics ? err.shortDiagnostics : [];
  }
  const severity = (s) => (s === 1 || s === 'error' ? 'error' : s === 2 || s === 'warning' ? 'warning' : String(s));
  const lines = list.map((d) => {
    const path = d.path ? stripWorkspace(d.path) : '';
    const r = d.range;
    const at = r && r.start ? `${path}:${r.start.line + 1}:${r.start.character + 1}` : path || '(no span)';
    let text = `${severity(d.severity)} at ${at}: ${stripWorkspace(d.message)}`;
    if (d.package) text += ` (package ${d.package})`;
    for (const t of d.trace || []) text += `\n  trace: ${stripWorkspace(typeof t === 'string' ? t : JSON.stringify(t))}`;
    for (const h of d.hints || []) text += `\n  hint: ${stripWorkspace(h)}`;
    return text;
  });
  return lines.length ? lines.join('\n') : 'error: (the engine gave no diagnostics)';
}

function render(req, blobs) {
  const id = req.id;
  let stage = req.stages.compile;
  // Says the job has been read: a worker that ends before this had not begun it, and the job
  // may go to another worker; after it, the job counts as run.
  writeFrame({ event: 'stage', id, stage });
  try {
    const engine = engineFor(req.key, req.fonts || []);
    for (const p of req.unmap || []) engine.unmapShadow(WORKSPACE + p);
    (req.map || []).forEach((p, i) => engine.mapShadow(WORKSPACE + p, blobs[i]));
    let result;
    try {
      result = engine.compile({ mainFilePath: WORKSPACE + req.main });
      if (result.hasError()) {
        const diagnostics = diagnosticsText(engine, result.takeError());
        writeFrame({ event: 'done', id, ok: false, kind: 'compile', stage, diagnostics });
        return;
      }
    } finally {
      engine.evictCache(10);
    }
    const doc = result.result;
    const out = [];
    if (req.pdf) {
      stage = req.stages.pdf;
      writeFrame({ event: 'stage', id, stage });
      try {
        out.push(engine.pdf(doc));
      } catch (e) {
        writeFrame({ event: 'done', id, ok: false, kind: 'export', stage, diagnostics: exportText(engine, e) });
        return;
      }
    }
    if (req.svg) {
      if (req.stages.svg) {
        stage = req.stages.svg;
        writeFrame({ event: 'stage', id, stage });
      }
      out.push(Buffer.from(engine.plainSvg(doc), 'utf8'));
    }
    writeFrame({ event: 'done', id, ok: true, pages: doc.numOfPages }, out);
  } catch (e) {
    writeFrame({ event: 'done', id, ok: false, kind: 'panic', stage, diagnostics: stripWorkspace(e && e.message ? e.message : e) });
  }
}

function exportText(engine, e) {
  if (e && typeof e === 'object' && 'kind' in e) return diagnosticsText(engine, e);
  return stripWorkspace(e && e.message ? e.message : e);
}

function handle(req, blobs) {
  switch (req.op) {
    case 'render':
      render(req, blobs);
      break;
    case 'drop':
      engines.delete(req.key);
      break;
    default:
      writeFrame({ event: 'done', id: req.id, ok: false, kind: 'panic', stage: 'protocol', diagnostics: `unknown op ${req.op}` });
  }
}

// Reads frames as they arrive; chunks are joined only once a whole frame (or its length) is
// in, so a large frame costs one copy.
let chunks = [];
let have = 0;
let need = 4;
process.stdin.on('data', (chunk) => {
  chunks.push(chunk);
  have += chunk.length;
  if (have < need) return;
  let pending = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, have);
  for (;;) {
    need = 4;
    if (pending.length < 4) break;
    const jsonLen = pending.readUInt32LE(0);
    if (jsonLen > MAX_FRAME) process.exit(3);
    need = 4 + jsonLen;
    if (pending.length < need) break;
    const req = JSON.parse(pending.subarray(4, 4 + jsonLen).toString('utf8'));
    const lens = req.blobs || [];
    const total = lens.reduce((a, b) => a + b, 0);
    if (total > MAX_FRAME) process.exit(3);
    need = 4 + jsonLen + total;
    if (pending.length < need) break;
    const blobs = [];
    let off = 4 + jsonLen;
    for (const n of lens) {
      blobs.push(pending.subarray(off, off + n));
      off += n;
    }
    handle(req, blobs);
    pending = pending.subarray(off);
  }
  chunks = pending.length ? [Buffer.from(pending)] : [];
  have = pending.length;
});
process.stdin.on('end', () => process.exit(0));

writeFrame({ event: 'ready' });
