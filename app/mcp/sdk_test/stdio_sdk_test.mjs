// The MCP server of both programs through the MCP TypeScript SDK's own client: StdioClientTransport
// spawns the real program with KOVRIN_LIBRARY and a configuration folder of the test's own, on a
// fixture library scanned by the real `kovrin scan`. The negotiation rows the SDK cannot send (a
// newer and an unknown protocol version) and byte-exact answers are raw JSON lines written by the
// test. The call logs are read with the sqlite3 program.
//   KOVRIN_LOCAL=<kovrin_local> KOVRIN_CLI=<kovrin> node --test stdio_sdk_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const golden = JSON.parse(
  fs.readFileSync(path.join(here, "../../mcp_tools/testdata/tools_list.golden.json"), "utf8"));
const KOVRIN_LOCAL = process.env.KOVRIN_LOCAL;
const KOVRIN_CLI = process.env.KOVRIN_CLI;
assert.ok(KOVRIN_LOCAL && KOVRIN_CLI, "KOVRIN_LOCAL and KOVRIN_CLI name the programs");
const PROGRAMS = [
  { name: "kovrin_local --mcp", command: KOVRIN_LOCAL, args: ["--mcp"] },
  { name: "kovrin serve --mcp", command: KOVRIN_CLI, args: ["serve", "--mcp"] },
];

function question(id, subject, body, type = "解答题") {
  return `%%KOVRIN-META v=0.1\n%% id: ${id}\n%% type: ${type}\n%% subject: ${subject}\n` +
    `%%END-META\n\\begin{question}\n${body}\n\\end{question}\n`;
}

// A library of 110 数学, 5 物理 and 2 化学 questions, all mentioning 函数; 波动 in 2 数学, 3 物理
// and 1 化学 question. One more 数学 question is scanned, then removed and scanned again: its
// entry stays in the index as a tombstone.
function fixture() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kovrin-mcp-sdk-"));
  const lib = path.join(root, "lib");
  const put = (id, text) => {
    fs.mkdirSync(path.join(lib, "items", `${id}.q`), { recursive: true });
    fs.writeFileSync(path.join(lib, "items", `${id}.q`, "source.kvq"), text);
  };
  fs.mkdirSync(lib, { recursive: true });
  fs.writeFileSync(path.join(lib, ".kovrinlib"),
    '{"schema":"0.2","id":"lib_sdk","name":"sdk","subject":"数学","stage":"高中",' +
    '"createdAt":"2025-01-01T00:00:00Z","uuid":"0f4e5a1c-7b2d-4c3e-9a8b-112233445566",' +
    '"legacyId":null}\n');
  for (let i = 0; i < 110; i++) put(`ma-${i}`, question(`ma-${i}`, "数学", `求函数的最小值${i < 2 ? "与波动" : ""}`));
  for (let i = 0; i < 5; i++) put(`ph-${i}`, question(`ph-${i}`, "物理", `函数图像${i < 3 ? "与波动" : ""}`));
  for (let i = 0; i < 2; i++) put(`ch-${i}`, question(`ch-${i}`, "化学", `函数关系${i < 1 ? "与波动" : ""}`));
  put("gone-1", question("gone-1", "数学", "将被删除的函数题"));
  execFileSync(KOVRIN_CLI, ["scan", lib, "--json"], { stdio: "pipe" });
  fs.rmSync(path.join(lib, "items", "gone-1.q"), { recursive: true });
  execFileSync(KOVRIN_CLI, ["scan", lib, "--json"], { stdio: "pipe" });
  const config = path.join(root, "config");
  fs.mkdirSync(path.join(config, "com.kovrin.local"), { recursive: true });
  fs.writeFileSync(path.join(config, "com.kovrin.local", "mcp-settings.json"), '{"enabled": true}');
  return { root, lib, config };
}

function env(fx) {
  return { PATH: process.env.PATH, HOME: fx.root, XDG_CONFIG_HOME: fx.config, KOVRIN_LIBRARY: fx.lib };
}

async function connect(program, fx) {
  const transport = new StdioClientTransport({
    command: program.command, args: program.args, env: env(fx), stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => { stderr += d; });
  const client = new Client({ name: "kovrin-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

// Every path under the library with the bytes of its files, the call logs of .index aside
// (they are what this server writes on every call).
function listing(lib) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      const rel = path.relative(lib, p);
      if (/^\.index\/(mcp-call-log|interface-log)\.db/.test(rel)) continue;
      if (e.isDirectory()) { out[rel + "/"] = ""; walk(p); }
      else out[rel] = fs.readFileSync(p).toString("base64");
    }
  };
  walk(lib);
  return out;
}

function sqlite(db, sql) {
  return execFileSync("sqlite3", ["-batch", "-readonly", db, sql], { encoding: "utf8" });
}

// Waits until `sql` on `db` prints `want` (the recording runs after the replies), for a minute.
async function eventually(db, sql, want) {
  const until = Date.now() + 60000;
  let got = "";
  while (Date.now() < until) {
    got = fs.existsSync(db) ? sqlite(db, sql) : "";
    if (got === want) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(got, want, sql);
}

for (const program of PROGRAMS) {
  test(`${program.name}: the six tools and their answers through the SDK client`, async () => {
    const fx = fixture();
    const { client, transport, stderr } = await connect(program, fx);
    try {
      assert.equal(client.getServerVersion().name, "kovrin");
      assert.equal(client.getInstructions(), "Kovrin MCP server - 题库 MCP 接口");
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });

      const { tools, nextCursor } = await client.listTools();
      assert.equal(nextCursor, undefined);
      assert.deepEqual(tools.map((t) => t.name),
        ["search", "get_question", "list_libraries", "lint_question", "compose_draft", "create_question"]);
      assert.deepEqual(tools, golden);

      const ids = (r) => JSON.parse(textOf(r)).map((q) => q.qid);
      const prefixes = (r) => ids(r).map((id) => id.split("-")[0]);
      // Without a subject: the subjects with most questions first, each subject's own order.
      const waves = await client.callTool({ name: "search", arguments: { query: "波动" } });
      assert.equal(waves.isError, false);
      assert.deepEqual(prefixes(waves), ["ma", "ma", "ph", "ph", "ph", "ch"]);
      assert.match(textOf(waves), /^\[\n  \{\n    "qid": /);  // pretty, two spaces
      const twenty = await client.callTool({ name: "search", arguments: { query: "函数" } });
      assert.equal(ids(twenty).length, 20);
      assert.ok(prefixes(twenty).every((p) => p === "ma"));
      const capped = await client.callTool({ name: "search", arguments: { query: "函数", limit: 500 } });
      assert.equal(ids(capped).length, 100);
      assert.ok(!ids(capped).includes("gone-1"));

      const gone = await client.callTool({ name: "get_question", arguments: { id: "gone-1" } });
      assert.equal(gone.isError, true);
      assert.equal(textOf(gone), "E-MCP-NOTFOUND: 题目 gone-1 不存在");
      const kept = await client.callTool({ name: "get_question", arguments: { id: "ph-4" } });
      assert.equal(kept.isError, false);
      assert.equal(JSON.parse(textOf(kept)).qid, "ph-4");

      const created = await client.callTool({
        name: "create_question",
        arguments: { source: "%%KOVRIN-META v=0.1\n%% type: 解答题\n%% subject: 物理\n%%END-META\n" +
          "\\begin{question}\n求电阻丝的阻值\n\\end{question}\n" },
      });
      assert.equal(created.isError, false, textOf(created));
      const qid = JSON.parse(textOf(created)).qid;
      assert.equal(qid.length, 13);
      const found = execFileSync(KOVRIN_CLI, ["search", "电阻丝", "--lib", fx.lib, "--json"],
        { encoding: "utf8", env: env(fx) });
      assert.deepEqual(JSON.parse(found), [qid]);

      const before = listing(fx.lib);
      const draft = await client.callTool({
        name: "compose_draft",
        arguments: { plan: { name: "期中", subject: "数学", totalScore: 100, variant: "student",
          groups: [{ title: "一", items: [["ma-0", 60], ["ph-0", 40]] }] } },
      });
      assert.equal(draft.isError, false, textOf(draft));
      const composed = JSON.parse(textOf(draft));
      assert.deepEqual(Object.keys(composed), ["examId", "tex"]);
      assert.equal(composed.examId.length, 13);
      assert.match(composed.tex, /\\kovrinq\{ma-0\}\{60\}/);
      assert.deepEqual(listing(fx.lib), before, "a draft stores nothing");

      // A tool that does not exist is the JSON-RPC error -32601 "tools/call".
      await assert.rejects(client.callTool({ name: "no_such_tool", arguments: { secret: "s3cr3t" } }),
        (e) => e.code === -32601 && /tools\/call/.test(e.message));
      // The connection goes on after it.
      assert.equal((await client.callTool({ name: "list_libraries" })).isError, false);
    } finally {
      await client.close();
    }
    assert.equal(stderr(), "");

    const log = path.join(fx.lib, ".index", "mcp-call-log.db");
    const want = ["search|ok", "search|ok", "search|ok", "get_question|error", "get_question|ok",
      "create_question|ok", "compose_draft|ok", "no_such_tool|method_not_found",
      "list_libraries|ok"];
    const sorted = (lines) => lines.slice().sort().join("\n") + "\n";
    await eventually(log, "select tool_name,status from mcp_calls order by tool_name,status,id;",
      sorted(want));
    const iface = path.join(fx.lib, ".index", "interface-log.db");
    await eventually(iface,
      "select source,identity,tool,input_summary,result_summary,duration_ms,status from interface_log " +
      "order by tool,status,id;",
      sorted(want.map((w) => {
        const [tool, status] = w.split("|");
        return `mcp_stdio|local|${tool}|arguments=<redacted>|status=${status}|0|${status}`;
      })));
    assert.ok(!fs.readFileSync(iface).includes("s3cr3t"), "arguments are never recorded");
  });
}

// Raw JSON lines: a child whose standard input the test writes and whose output lines it reads.
function rawSession(program, fx) {
  const child = spawn(program.command, program.args, { env: env(fx), stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  let buffered = "";
  let waiters = [];
  child.stdout.on("data", (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf("\n")) >= 0) {
      lines.push(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
    }
    waiters = waiters.filter((w) => !w());
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return {
    send: (obj) => child.stdin.write(JSON.stringify(obj) + "\n"),
    // Resolves with the first `n` lines once they are there (10 s at most).
    lines: (n) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`only ${lines.length} lines: ${lines}`)), 10000);
      const check = () => {
        if (lines.length < n) return false;
        clearTimeout(timer);
        resolve(lines.slice(0, n));
        return true;
      };
      if (!check()) waiters.push(check);
    }),
    close: () => { child.stdin.end(); return exited; },
  };
}

const init = (id, version) => ({
  jsonrpc: "2.0", id, method: "initialize",
  params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "raw", version: "1" } },
});

for (const program of PROGRAMS) {
  test(`${program.name}: negotiation rows and exact answers as raw lines`, async () => {
    const fx = fixture();
    // A version newer than the SDK's is echoed, and ping is no request of it.
    let s = rawSession(program, fx);
    s.send(init(1, "2026-07-28"));
    s.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    s.send({ jsonrpc: "2.0", id: 2, method: "ping" });
    s.send({ jsonrpc: "2.0", id: 3, method: "tools/list", params: { cursor: "x" } });
    let [first, ping, list] = await s.lines(3);
    const announced = JSON.parse(first);
    assert.equal(announced.result.protocolVersion, "2026-07-28");
    assert.equal(ping, '{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"ping"}}');
    // The catalogue as the golden has it, byte for byte, members in its order.
    assert.equal(list, JSON.stringify({ jsonrpc: "2.0", id: 3, result: { tools: golden } }));
    assert.equal(await s.close(), 0);

    // An unknown version is answered with the server's own; ping answers empty.
    s = rawSession(program, fx);
    s.send(init("a", "1999-01-01"));
    s.send({ jsonrpc: "2.0", id: "b", method: "ping" });
    s.send({ jsonrpc: "2.0", id: "c", method: "resources/read", params: { uri: "x" } });
    [first, ping, list] = await s.lines(3);
    assert.equal(first, JSON.stringify({ jsonrpc: "2.0", id: "a", result: {
      protocolVersion: "2025-11-25", capabilities: { tools: {} },
      serverInfo: { name: "kovrin", version: announced.result.serverInfo.version },
      instructions: "Kovrin MCP server - 题库 MCP 接口" } }));
    assert.equal(ping, '{"jsonrpc":"2.0","id":"b","result":{}}');
    assert.equal(list, '{"jsonrpc":"2.0","id":"c","error":{"code":-32601,"message":"resources/read"}}');
    assert.equal(await s.close(), 0);

    for (const version of ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"]) {
      s = rawSession(program, fx);
      s.send(init(9, version));
      const [answer] = await s.lines(1);
      assert.equal(JSON.parse(answer).result.protocolVersion, version);
      assert.equal(await s.close(), 0);
    }
  });

  test(`${program.name}: a ping sent behind a long search is answered first`, async () => {
    const fx = fixture();
    const s = rawSession(program, fx);
    s.send(init(1, "2025-11-25"));
    s.send({ jsonrpc: "2.0", method: "notifications/initialized" });
    // Two hundred words, each looked up in the index, on every subject.
    const words = Array.from({ length: 200 }, (_, i) => `函数${i}`).join(" ");
    s.send({ jsonrpc: "2.0", id: "search", method: "tools/call",
      params: { name: "search", arguments: { query: words, limit: 100 } } });
    s.send({ jsonrpc: "2.0", id: "ping", method: "ping" });
    const [, second, third] = await s.lines(3);
    assert.equal(second, '{"jsonrpc":"2.0","id":"ping","result":{}}');
    assert.equal(JSON.parse(third).id, "search");
    assert.equal(await s.close(), 0);
  });
}
