// The MCP server over HTTP through the MCP TypeScript SDK's own streamable-HTTP client, with the
// token in requestInit.headers, on a fixture library scanned by the real `kovrin scan`; curl -i
// for exact status lines and headers; Python sockets for the connection limit and the head time
// limit; the sqlite3 program for the call logs. The server runs in kovrin_mcp_http_host, which
// prints its address and writes every telemetry event to standard error.
//   KOVRIN_MCP_HTTP_HOST=<host> KOVRIN_CLI=<kovrin> node --test http_sdk_test.mjs
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const golden = JSON.parse(
  fs.readFileSync(path.join(here, "../../mcp_tools/testdata/tools_list.golden.json"), "utf8"));
const HOST = process.env.KOVRIN_MCP_HTTP_HOST;
const KOVRIN_CLI = process.env.KOVRIN_CLI;
assert.ok(HOST && KOVRIN_CLI, "KOVRIN_MCP_HTTP_HOST and KOVRIN_CLI name the programs");
const TOKEN = "5f".repeat(32);

function question(id, subject, body) {
  return `%%KOVRIN-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%% subject: ${subject}\n` +
    `%%END-META\n\\begin{question}\n${body}\n\\end{question}\n`;
}

function fixture() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kovrin-mcp-http-"));
  const lib = path.join(root, "lib");
  fs.mkdirSync(lib, { recursive: true });
  fs.writeFileSync(path.join(lib, ".kovrinlib"),
    '{"schema":"0.2","id":"lib_http","name":"http","subject":"数学","stage":"高中",' +
    '"createdAt":"2025-01-01T00:00:00Z","uuid":"0f4e5a1c-7b2d-4c3e-9a8b-112233445577",' +
    '"legacyId":null}\n');
  for (let i = 0; i < 5; i++) {
    fs.mkdirSync(path.join(lib, "items", `ma-${i}.q`), { recursive: true });
    fs.writeFileSync(path.join(lib, "items", `ma-${i}.q`, "source.kvq"),
      question(`ma-${i}`, "数学", `求函数的最小值 ${i}`));
  }
  execFileSync(KOVRIN_CLI, ["scan", lib, "--json"], { stdio: "pipe" });
  return { root, lib };
}

// Starts the host; resolves with its address once it has printed it.
function serve(lib) {
  const child = spawn(HOST, [lib, TOKEN], { stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const ready = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.trim());
    });
    child.on("exit", (code) => reject(new Error(`host ended with ${code}: ${stderr}`)));
  });
  return { child, ready, stderr: () => stderr };
}

function sqlite(db, sql) {
  // The writers are workers of the server: wait for their locks rather than fail.
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, sql], { encoding: "utf8" })
    .trim().split("\n").filter(Boolean);
}

// Waits until `probe` gives a truthy value (the logs are written by workers nobody waits for);
// a probe that fails (a log whose table the worker has not made yet) is asked again.
async function until(probe, what) {
  // A minute: the probe's state comes from work nobody waits for, on a machine however loaded.
  for (const end = Date.now() + 60000; Date.now() < end;) {
    let v = null;
    try {
      v = probe();
    } catch {
      v = null;
    }
    if (v) return v;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`never came: ${typeof what === "function" ? what() : what}`);
}

function curl(args) {
  const out = execFileSync("curl", ["-s", "-i", "--max-time", "10", ...args], { encoding: "latin1" });
  const [head, ...rest] = out.split("\r\n\r\n");
  const lines = head.split("\r\n");
  return { status: lines[0], headers: lines.slice(1).map((l) => l.toLowerCase()), body: rest.join("\r\n\r\n") };
}

const fx = fixture();
const server = serve(fx.lib);
const addr = await server.ready;
const url = new URL(`http://${addr}/mcp`);
const callLog = path.join(fx.lib, ".index", "mcp-call-log.db");
after(() => {
  server.child.stdin.end();
  fs.rmSync(fx.root, { recursive: true, force: true });
});

// An idle connection is cut after the 30-second head limit; it is opened first and checked last.
const idle = spawn("python3", ["-c", `
import socket, time
s = socket.create_connection(("127.0.0.1", ${url.port}))
t = time.monotonic()
s.settimeout(60)
data = s.recv(1)
print(f"{time.monotonic() - t:.1f} {len(data)}")
`], { stdio: ["ignore", "pipe", "inherit"] });
const idleResult = new Promise((resolve) => {
  let out = "";
  idle.stdout.on("data", (d) => { out += d; });
  idle.on("exit", () => resolve(out.trim()));
});

test("the SDK client lists the six tools and runs search; both logs and the event record it", async () => {
  const client = new Client({ name: "sdk-http-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
  await client.connect(transport);
  assert.ok(transport.sessionId && transport.sessionId.length === 32);
  const listed = await client.listTools();
  assert.deepEqual(listed.tools, golden);
  const found = await client.callTool({ name: "search", arguments: { query: "函数" } });
  assert.equal(found.isError, false);
  const hits = JSON.parse(found.content[0].text);
  assert.equal(hits.length, 5);
  await transport.terminateSession();
  await client.close();

  await until(() => sqlite(callLog, "select tool_name,status from mcp_calls").includes("search|ok"),
    "search|ok in mcp_calls");
  const iface = await until(() => {
    const rows = sqlite(path.join(fx.lib, ".index", "interface-log.db"),
      "select source,identity,tool,input_summary,result_summary from interface_log");
    return rows.length ? rows : null;
  }, "the interface-log row");
  assert.deepEqual(iface, ["mcp_http|local|search|arguments=<redacted>|status=ok"]);
  await until(() => server.stderr().split("\n").includes(
    'event mcp.tool_called {"tool":"search","result_status":"ok"}'),
  () => `the telemetry event in: ${server.stderr()}`);
  assert.ok(!server.stderr().includes(TOKEN), "the token is never written");
});

test("a wrong token is refused with 401 before anything else", async () => {
  const client = new Client({ name: "sdk-http-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${"0".repeat(64)}` } },
  });
  await assert.rejects(client.connect(transport), (e) => /401/.test(String(e.code ?? e.message)));
  // The refusal's row is written by a worker; the next test counts rows from here.
  await until(() => Number(sqlite(callLog,
    "select count(*) from mcp_calls where tool_name='http' and status='unauthorized'")[0]) >= 1,
  "the refusal's unauthorized row");
});

test("the gate table through curl: 401, an empty body and an unauthorized row each", async () => {
  const before = sqlite(callLog, "select count(*) from mcp_calls where status='unauthorized'")[0];
  const init = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}}';
  const base = ["-X", "POST", "-H", "Content-Type: application/json",
    "-H", "Accept: application/json, text/event-stream", "--data", init];
  const cases = [
    [],
    ["-H", `Authorization: bearer ${TOKEN}`],
    ["-H", `Authorization: Bearer  ${TOKEN}`],
    ["-H", `Authorization: Bearer ${TOKEN} `],
    ["-H", `Authorization: Basic ${TOKEN}`],
    ["-H", `Authorization: Bearer ${TOKEN.slice(1)}\u00e9`],
  ];
  for (const extra of cases) {
    const r = curl([...base, ...extra, url.href]);
    assert.equal(r.status, "HTTP/1.1 401 Unauthorized", extra.join(" "));
    assert.ok(r.headers.includes("content-length: 0"), extra.join(" "));
    assert.equal(r.body, "");
  }
  await until(() => Number(sqlite(callLog,
    "select count(*) from mcp_calls where tool_name='http' and status='unauthorized'")[0]) ===
    Number(before) + cases.length, "one unauthorized row per refusal");

  const evil = curl([...base, "-H", `Authorization: Bearer ${TOKEN}`, "-H", "Host: evil.example", url.href]);
  assert.equal(evil.status, "HTTP/1.1 403 Forbidden");
  assert.equal(evil.body, "Forbidden: Host header is not allowed");
  const ok = curl([...base, "-H", `Authorization: Bearer ${TOKEN}`, url.href]);
  assert.equal(ok.status, "HTTP/1.1 200 OK");
  assert.ok(ok.headers.includes("content-type: text/event-stream"));
  assert.ok(ok.headers.some((h) => /^mcp-session-id: [0-9a-f]{32}$/.test(h)));
  assert.match(ok.body, /retry: 3000\n\n/);
});

test("a hundred wrong tokens at once: a hundred 401s and at most ten rows", async () => {
  const before = Number(sqlite(callLog, "select count(*) from mcp_calls")[0]);
  const answers = await Promise.all(Array.from({ length: 100 }, () =>
    fetch(url, { method: "POST", headers: { Authorization: "Bearer nope" }, body: "{}" })
      .then((r) => r.status)));
  assert.deepEqual(answers, Array(100).fill(401));
  // The rows are written by workers nobody waits for: the first is waited for, however loaded
  // the machine; then the others have a moment to come before they are counted.
  const added = () => Number(sqlite(callLog, "select count(*) from mcp_calls")[0]) - before;
  await until(() => added() >= 1, () => `a row of the refusals (rows added: ${added()})`);
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(added() <= 10 + 2, `rows added: ${added()}`);
});

test("the 129th connection is served only after one of 128 closes", async () => {
  // A server of its own, with no connection of the other tests open.
  const own = serve(fx.lib);
  const port = new URL(`http://${await own.ready}`).port;
  const out = execFileSync("python3", ["-c", `
import socket, select
port = ${port}
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(128)]
req = b"POST / HTTP/1.1\\r\\nHost: localhost\\r\\nContent-Length: 0\\r\\n\\r\\n"
held[-1].sendall(req)
select.select([held[-1]], [], [], 5)
last = held[-1].recv(100).split(b"\\r\\n")[0].decode()
extra = socket.create_connection(("127.0.0.1", port))
extra.sendall(req)
early = select.select([extra], [], [], 0.7)[0]
held[0].close()
late = select.select([extra], [], [], 5)[0]
line = extra.recv(100).split(b"\\r\\n")[0].decode() if late else ""
print(last, "|", bool(early), "|", line)
`], { encoding: "utf8" }).trim();
  own.child.stdin.end();
  assert.equal(out, "HTTP/1.1 401 Unauthorized | False | HTTP/1.1 401 Unauthorized");
});

test("an idle connection is closed after about 30 seconds", async () => {
  const [seconds, bytes] = (await idleResult).split(" ").map(Number);
  assert.equal(bytes, 0);
  assert.ok(seconds >= 25 && seconds <= 40, `closed after ${seconds} s`);
});

// The sanitizer build's runtime takes descriptors of its own, so the room left here is not what
// such a server has; the plain build runs this test.
const sanitized = Boolean(process.env.ASAN_OPTIONS);
test("an accept that fails for want of descriptors pauses and goes on once one is free", {
  skip: sanitized && "the sanitizer runtime holds descriptors of its own",
}, async () => {
  const own = serve(fx.lib);
  const port = new URL(`http://${await own.ready}`).port;
  // Leave the server room for exactly two more descriptors: new ones take the lowest free
  // numbers, and only numbers below the limit (descriptors it inherited above stay open).
  const fds = new Set(fs.readdirSync(`/proc/${own.child.pid}/fd`).map(Number));
  const room = 2;
  let limit = 0;
  for (let free = 0; free < room || fds.has(limit); limit++) if (!fds.has(limit)) free++;
  execFileSync("prlimit", ["--pid", String(own.child.pid), `--nofile=${limit}:`]);
  const out = execFileSync("python3", ["-c", `
import socket, select
port, room = ${port}, ${room}
req = b"PUT / HTTP/1.1\\r\\nHost: localhost\\r\\nAuthorization: Bearer ${TOKEN}\\r\\nContent-Length: 0\\r\\n\\r\\n"
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(room + 2)]
for s in socks: s.sendall(req)
def answered(s, t):
    return bool(select.select([s], [], [], t)[0]) and s.recv(100).startswith(b"HTTP/1.1 405")
first = [answered(s, 3) for s in socks[:room]]
early = [bool(select.select([s], [], [], 0.5)[0]) for s in socks[room:]]
for s in socks[:room]: s.close()
late = [answered(s, 5) for s in socks[room:]]
print(all(first), any(early), all(late))
`], { encoding: "utf8" }).trim();
  own.child.stdin.end();
  await new Promise((r) => own.child.on("exit", r));
  assert.equal(out, "True False True");
  assert.match(own.stderr(), /\[mcp::http_server\] accept 失败，稍后重试：Too many open files/);
});
