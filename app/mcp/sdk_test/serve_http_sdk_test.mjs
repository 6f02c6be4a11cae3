// `kovrin serve --http` and `kovrin serve --all` through the MCP TypeScript SDK's own clients:
// StreamableHTTPClientTransport with the token the program printed (through requestInit's
// headers), and for "--all" StdioClientTransport on the same process, on a fixture library
// scanned by the real `kovrin scan`. curl shows the status line of a wrong token.
//   KOVRIN_CLI=<kovrin> node --test serve_http_sdk_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const KOVRIN_CLI = process.env.KOVRIN_CLI;
assert.ok(KOVRIN_CLI, "KOVRIN_CLI names the program");

function question(id, body) {
  return `%%KOVRIN-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%% subject: 数学\n` +
    `%%END-META\n\\begin{question}\n${body}\n\\end{question}\n`;
}

// A library of three questions, two of them on 函数, and a configuration folder whose
// mcp-settings.json says `enabled` (or nothing, for a disabled server).
function fixture({ enabled }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kovrin-serve-http-"));
  const lib = path.join(root, "lib");
  const put = (id, text) => {
    fs.mkdirSync(path.join(lib, "items", `${id}.q`), { recursive: true });
    fs.writeFileSync(path.join(lib, "items", `${id}.q`, "source.kvq"), text);
  };
  fs.mkdirSync(lib, { recursive: true });
  fs.writeFileSync(path.join(lib, ".kovrinlib"),
    '{"schema":"0.2","id":"lib_http","name":"http","subject":"数学","stage":"高中",' +
    '"createdAt":"2025-01-01T00:00:00Z","uuid":"0f4e5a1c-7b2d-4c3e-9a8b-112233445577",' +
    '"legacyId":null}\n');
  put("fn-1", question("fn-1", "求函数的最小值"));
  put("fn-2", question("fn-2", "函数的单调性"));
  put("geo-1", question("geo-1", "三角形的面积"));
  execFileSync(KOVRIN_CLI, ["scan", lib, "--json"], { stdio: "pipe" });
  const config = path.join(root, "config");
  fs.mkdirSync(path.join(config, "com.kovrin.local"), { recursive: true });
  if (enabled) {
    fs.writeFileSync(path.join(config, "com.kovrin.local", "mcp-settings.json"), '{"enabled": true}');
  }
  return { root, lib, config };
}

function env(fx, extra = {}) {
  return { PATH: process.env.PATH, HOME: fx.root, XDG_CONFIG_HOME: fx.config, ...extra };
}

const STARTED = /^MCP HTTP server 已启动：http:\/\/(127\.0\.0\.1:\d+)\nToken：([0-9a-f]{64})\n/;

// Resolves with the address and token once `stream` has shown the first two start-up lines.
function startLines(stream, child) {
  return new Promise((resolve, reject) => {
    let text = "";
    stream.on("data", (d) => {
      text += d;
      const m = STARTED.exec(text);
      if (m) resolve({ addr: m[1], token: m[2], text: () => text });
    });
    child.on("exit", (code) => reject(new Error(`exited ${code} before starting: ${text}`)));
  });
}

async function httpClient(addr, token) {
  const transport = new StreamableHTTPClientTransport(new URL(`http://${addr}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "kovrin-http-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function curlStatus(addr, token) {
  const out = execFileSync("curl", ["-s", "-i", "-X", "POST", `http://${addr}/mcp`,
    "-H", `Authorization: Bearer ${token}`, "-H", "Content-Type: application/json",
    "-H", "Accept: application/json, text/event-stream",
    "--data", '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'], { encoding: "utf8" });
  return out.split("\r\n")[0];
}

const ids = (result) => JSON.parse(result.content[0].text).map((q) => q.qid).sort();

test("serve --http: the printed token lists the tools and searches; a wrong one gets 401", async () => {
  const fx = fixture({ enabled: false });  // the HTTP mode does not read the consent
  const child = spawn(KOVRIN_CLI, ["serve", "--http", "--lib", fx.lib], { env: env(fx) });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  try {
    const { addr, token, text } = await startLines(child.stdout, child);
    const client = await httpClient(addr, token);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 6);
    const found = await client.callTool({ name: "search", arguments: { query: "函数" } });
    assert.equal(found.isError, false);
    assert.deepEqual(ids(found), ["fn-1", "fn-2"]);
    await client.close();
    assert.equal(curlStatus(addr, "0".repeat(64)), "HTTP/1.1 401 Unauthorized");
    await assert.rejects(httpClient(addr, token.replace(/.$/, (c) => (c === "0" ? "1" : "0"))));
    assert.equal(text().replace(STARTED, ""), "Ctrl-C 退出。\n");
    assert.equal(stderr, "");
  } finally {
    child.kill("SIGINT");
  }
});

test("serve --all: the stdio session serves --lib's library beside the HTTP server", async () => {
  const fx = fixture({ enabled: true });
  const other = fs.mkdtempSync(path.join(os.tmpdir(), "kovrin-serve-other-"));
  // The inherited KOVRIN_LIBRARY is replaced by the --lib folder.
  const transport = new StdioClientTransport({
    command: KOVRIN_CLI, args: ["serve", "--all", "--lib", fx.lib],
    env: env(fx, { KOVRIN_LIBRARY: other }), stderr: "pipe",
  });
  const started = new Promise((resolve) => {
    let text = "";
    transport.stderr.on("data", (d) => {
      text += d;
      const m = STARTED.exec(text);
      if (m && text.includes("MCP stdio server 启动中（Ctrl-C 退出，同时关闭 HTTP）...\n")) {
        resolve({ addr: m[1], token: m[2] });
      }
    });
  });
  const stdio = new Client({ name: "kovrin-stdio-test", version: "1.0.0" });
  await stdio.connect(transport);
  try {
    const libraries = await stdio.callTool({ name: "list_libraries", arguments: {} });
    assert.equal(JSON.parse(libraries.content[0].text)[0].path, fx.lib);
    const { addr, token } = await started;
    const http = await httpClient(addr, token);
    assert.deepEqual(ids(await http.callTool({ name: "search", arguments: { query: "函数" } })),
      ["fn-1", "fn-2"]);
    await http.close();
  } finally {
    await stdio.close();
  }
});
