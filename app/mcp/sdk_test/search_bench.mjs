// The MCP side of bench/mcp_stdio_bench.sh: 1,000 sequential search calls through the MCP SDK's
// client over standard input and output, each timed from the call to its parsed result, on the
// program and library the environment names (the configuration folder enables the server).
//   KOVRIN_MCP_PROGRAM=<program> KOVRIN_MCP_ARGS="--mcp" KOVRIN_LIBRARY=<lib> \
//   XDG_CONFIG_HOME=<config> node search_bench.mjs
// KOVRIN_MCP_RECORD=<file> also writes the result of each query, as the server gave it, to that
// file (for bench/mcp_stand_in_server.py). Beside the times it reports the processor time the
// client itself spent per call and, from /proc of the server's process, what the timed calls cost
// its threads: their voluntary and involuntary context switches and their moves between
// processors per call, and how many of its threads switched at least once per ten calls, with
// each such thread's switches per call.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// The same words as the in-process side, in the same order.
const QUERIES = ["函数", "三角形", "等差数列", "求", "最大值", "函数 区间", "细胞", "牛顿第二定律",
  "汽车 功率", "材料"];
const CALLS = 1000;

const transport = new StdioClientTransport({
  command: process.env.KOVRIN_MCP_PROGRAM,
  args: (process.env.KOVRIN_MCP_ARGS || "--mcp").split(" "),
  env: { PATH: process.env.PATH, HOME: process.env.HOME, KOVRIN_LIBRARY: process.env.KOVRIN_LIBRARY,
    XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME },
});
const client = new Client({ name: "kovrin-bench", version: "1.0.0" });
await client.connect(transport);
// One call first, so that the server's first opening of the index is not counted.
await client.callTool({ name: "search", arguments: { query: QUERIES[0] } });

// Per thread of the server: [voluntary, involuntary, migrations]. A thread that ends between two
// readings takes its counts with it; the server's threads outlive the calls.
const threadCounts = (pid) => {
  const counts = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
      const sched = readFileSync(`/proc/${pid}/task/${tid}/sched`, "utf8");
      const field = (text, name) =>
        Number(new RegExp(`^${name}\\s*:\\s*(\\d+)`, "m").exec(text)?.[1] ?? 0);
      counts.set(tid, [field(status, "voluntary_ctxt_switches"),
        field(status, "nonvoluntary_ctxt_switches"), field(sched, "se\\.nr_migrations")]);
    } catch {
      // The thread ended meanwhile.
    }
  }
  return counts;
};
const pid = transport.pid;
const switchesBefore = threadCounts(pid);
const times = [];
const recorded = {};
let questions = 0;
const cpuBefore = process.cpuUsage();
for (let i = 0; i < CALLS; i++) {
  const query = QUERIES[i % QUERIES.length];
  const t = process.hrtime.bigint();
  const r = await client.callTool({ name: "search", arguments: { query } });
  times.push(Number(process.hrtime.bigint() - t) / 1000);
  if (r.isError) throw new Error(r.content[0].text);
  questions += JSON.parse(r.content[0].text).length;
  if (i < QUERIES.length) recorded[query] = r;
}
const cpu = process.cpuUsage(cpuBefore);
const switchesAfter = threadCounts(pid);
const server = { voluntary: 0, involuntary: 0, migrations: 0, threads: switchesAfter.size,
  busy_threads: 0, per_thread: [] };
for (const [tid, after] of switchesAfter) {
  const before = switchesBefore.get(tid) ?? [0, 0, 0];
  const [v, n, m] = after.map((x, i) => x - before[i]);
  server.voluntary += v;
  server.involuntary += n;
  server.migrations += m;
  if (v + n >= CALLS / 10) {
    server.busy_threads += 1;
    server.per_thread.push(Math.round((v + n) / CALLS * 100) / 100);
  }
}
server.per_thread.sort((a, b) => b - a);
await client.close();
if (process.env.KOVRIN_MCP_RECORD) writeFileSync(process.env.KOVRIN_MCP_RECORD, JSON.stringify(recorded));
times.sort((a, b) => a - b);
const mean = times.reduce((a, b) => a + b, 0) / times.length;
const at = (p) => times[Math.min(times.length - 1, Math.round(p * (times.length - 1)))];
console.log(JSON.stringify({ calls: CALLS, mean_us: mean, median_us: at(0.5), p95_us: at(0.95),
  questions_per_call: questions / CALLS, client_cpu_us: (cpu.user + cpu.system) / CALLS,
  server_voluntary_switches: server.voluntary / CALLS,
  server_involuntary_switches: server.involuntary / CALLS,
  server_migrations: server.migrations / CALLS, server_threads: server.threads,
  server_busy_threads: server.busy_threads, server_busy_thread_switches: server.per_thread }));
