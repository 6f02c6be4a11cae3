// The SDK side of bench/mcp_http_bench.sh: one client calling search for KOVRIN_BENCH_SECONDS
// (10) seconds, paced at 40 calls per second (under the HTTP server's limit of 50), over HTTP
// (`kovrin serve --http`) or over standard input and output (`kovrin serve --mcp`); each call
// timed from the call to its parsed result. Over HTTP the server's resident memory is read after
// the warm-up, after a quarter of the calls and at the end, and then once more with
// KOVRIN_BENCH_SESSIONS (16) sessions open at once, each of them having searched.
//   KOVRIN_BENCH_TRANSPORT=http KOVRIN_CLI=<kovrin> KOVRIN_LIBRARY=<lib> node transport_bench.mjs
//   KOVRIN_BENCH_TRANSPORT=stdio KOVRIN_CLI=<kovrin> KOVRIN_LIBRARY=<lib> XDG_CONFIG_HOME=<config> ...
import fs from "node:fs";
import { spawn } from "node:child_process";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const QUERIES = ["函数", "三角形", "等差数列", "求", "最大值", "函数 区间", "细胞", "牛顿第二定律",
  "汽车 功率", "材料"];
const SECONDS = Number(process.env.KOVRIN_BENCH_SECONDS || 10);
const RATE = 40;
const TOKEN = "7a".repeat(32);
const mode = process.env.KOVRIN_BENCH_TRANSPORT;

const rss = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
};

let transport;
let host;
const SESSIONS = Number(process.env.KOVRIN_BENCH_SESSIONS || 16);
let url;
if (mode === "http") {
  host = spawn(process.env.KOVRIN_CLI,
    ["serve", "--http", "--lib", process.env.KOVRIN_LIBRARY, "--token", TOKEN],
    { stdio: ["ignore", "pipe", "ignore"] });
  // "MCP HTTP server 已启动：http://127.0.0.1:<port>" is the first line.
  const addr = await new Promise((resolve, reject) => {
    let out = "";
    host.on("exit", (code) => reject(new Error(`kovrin serve --http ended with ${code}`)));
    host.stdout.on("data", (d) => {
      out += d;
      const m = /http:\/\/(\S+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
  });
  url = new URL(`http://${addr}/mcp`);
  const httpTransport = () => new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
  transport = httpTransport();
  transport.make = httpTransport;
} else {
  transport = new StdioClientTransport({
    command: process.env.KOVRIN_CLI, args: ["serve", "--mcp"],
    env: { PATH: process.env.PATH, HOME: process.env.HOME, KOVRIN_LIBRARY: process.env.KOVRIN_LIBRARY,
      XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME, KOVRIN_APP_CONFIG_DIR: process.env.KOVRIN_APP_CONFIG_DIR },
  });
}
const client = new Client({ name: "kovrin-bench", version: "1.0.0" });
await client.connect(transport);
// Warm-up: the server's first opening of the index is not counted.
for (let i = 0; i < 20; i++)
  await client.callTool({ name: "search", arguments: { query: QUERIES[i % QUERIES.length] } });
const rssStart = host ? rss(host.pid) : 0;
let rssQuarter = 0;
const times = [];
const start = performance.now();
const calls = SECONDS * RATE;
for (let i = 0; i < calls; i++) {
  const due = start + (i * 1000) / RATE;
  const wait = due - performance.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  const t = process.hrtime.bigint();
  const r = await client.callTool({ name: "search", arguments: { query: QUERIES[i % QUERIES.length] } });
  times.push(Number(process.hrtime.bigint() - t) / 1000);
  if (r.isError) throw new Error(r.content[0].text);
  JSON.parse(r.content[0].text);
  if (host && i === Math.floor(calls / 4)) rssQuarter = rss(host.pid);
}
const rssEnd = host ? rss(host.pid) : 0;
// More sessions open at once, each having searched a few times: what each one costs the server.
let rssSessions = 0;
const others = [];
if (mode === "http") {
  for (let n = 1; n < SESSIONS; n++) {
    const t = transport.make();
    const c = new Client({ name: `kovrin-bench-${n}`, version: "1.0.0" });
    await c.connect(t);
    for (let i = 0; i < 5; i++) {
      // Paced as the timed calls are, under the server's limit.
      await new Promise((r) => setTimeout(r, 1000 / RATE));
      await c.callTool({ name: "search", arguments: { query: QUERIES[(n + i) % QUERIES.length] } });
    }
    others.push([c, t]);
  }
  rssSessions = rss(host.pid);
  for (const [c, t] of others) {
    await t.terminateSession();
    await c.close();
  }
  await transport.terminateSession();
}
await client.close();
if (host) host.kill("SIGTERM");
times.sort((a, b) => a - b);
const at = (p) => times[Math.min(times.length - 1, Math.round(p * (times.length - 1)))];
console.log(JSON.stringify({ transport: mode, calls, median_us: at(0.5), p99_us: at(0.99),
  rss_start_kb: rssStart, rss_quarter_kb: rssQuarter, rss_end_kb: rssEnd,
  sessions: mode === "http" ? SESSIONS : 1, rss_sessions_kb: rssSessions }));
