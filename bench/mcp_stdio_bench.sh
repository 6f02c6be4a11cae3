#!/usr/bin/env bash
# The MCP server over standard input and output against the work it does, per call, on a
# generated library of 5,000 questions (bench/bench_library.py, scanned by `kovrin scan`):
#  - MCP: 1,000 sequential search calls through the MCP SDK's client (app/mcp/sdk_test), the
#    server being `kovrin_local --mcp`, each timed from the call to its parsed result;
#  - the anchor, in one process: the MCP search tool itself as the server runs it (the index
#    read through the handles it keeps), the same queries 1,000 times without any transport;
#  - beside it, for the record, the same tool opening the index for every call;
#  - the floor of the transport and the client: the same SDK client against a stand-in server
#    (bench/mcp_stand_in_server.py) that answers each call with the real server's reply for its
#    query exactly the round's median tool time after the call arrived, and does nothing else.
#    What the client itself costs grows when it waits between replies (its processor time per
#    call is shown), so this is what any server would measure that spent only the tool's time.
# The four run interleaved, ROUNDS rounds (default 5) of each, and the medians of the rounds'
# median call times are compared; the load average is shown per round. Run on demand (not in
# CI):
#   bench/mcp_stdio_bench.sh
# Builds kovrin, kovrin_local and kovrin_app_bench in build/ first. KOVRIN_MCP_BENCH_DIR keeps
# the generated library between runs (default: a temporary folder removed at the end);
# KOVRIN_BENCH_CPUS (a taskset list such as 2-5) runs both sides on those processors.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin kovrin_local kovrin_app_bench >/dev/null
[[ -d app/mcp/sdk_test/node_modules ]] || scripts/bootstrap >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-mcp-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dir="${KOVRIN_MCP_BENCH_DIR:-$work}"
lib="$dir/lib-5000"
if [[ ! -d "$lib" ]]; then
  python3 -c "import sys; sys.path.insert(0, 'bench'); import bench_library; bench_library.generate('$lib', 5000)"
  build/bin/kovrin scan "$lib" --json >/dev/null
fi
mkdir -p "$work/config/com.kovrin.local"
printf '{"enabled": true}' >"$work/config/com.kovrin.local/mcp-settings.json"

pin=()
[[ -n "${KOVRIN_BENCH_CPUS:-}" ]] && pin=(taskset -c "$KOVRIN_BENCH_CPUS")
rounds="${ROUNDS:-5}"
: >"$work/rounds.jsonl"
for ((r = 1; r <= rounds; r++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  mcp=$(KOVRIN_MCP_PROGRAM="$root/build/bin/kovrin_local" KOVRIN_MCP_ARGS="--mcp" \
    KOVRIN_LIBRARY="$lib" HOME="$work" XDG_CONFIG_HOME="$work/config" \
    KOVRIN_MCP_RECORD="$work/replies.json" "${pin[@]}" node app/mcp/sdk_test/search_bench.mjs)
  KOVRIN_MCP_BENCH_LIB="$lib" "${pin[@]}" build/bin/kovrin_app_bench \
    --benchmark_filter='McpBench' --benchmark_format=json >"$work/direct.json" 2>/dev/null
  tool_us=$(python3 -c 'import json, sys
print(round(next(b["median_us"] for b in json.load(open(sys.argv[1]))["benchmarks"]
                 if b["name"].startswith("BM_McpBench_SearchTool/"))))' "$work/direct.json")
  floor=$(KOVRIN_MCP_PROGRAM=env KOVRIN_MCP_ARGS="DELAY_US=$tool_us python3 $root/bench/mcp_stand_in_server.py $work/replies.json" \
    "${pin[@]}" node app/mcp/sdk_test/search_bench.mjs)
  python3 - "$mcp" "$work/direct.json" "$load" "$floor" >>"$work/rounds.jsonl" <<'PY'
import json, sys
mcp = json.loads(sys.argv[1])
floor = json.loads(sys.argv[4])
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
print(json.dumps({"load": float(sys.argv[3]), "mcp": mcp["median_us"], "mcp_p95": mcp["p95_us"],
                  "questions": mcp["questions_per_call"], "mcp_client_cpu": mcp["client_cpu_us"],
                  "tool": runs["BM_McpBench_SearchTool"]["median_us"],
                  "opening": runs["BM_McpBench_SearchToolOpeningTheIndex"]["median_us"],
                  "floor": floor["median_us"], "floor_client_cpu": floor["client_cpu_us"]}))
PY
done
python3 - "$work/rounds.jsonl" <<'PY'
import json, statistics, sys
rounds = [json.loads(l) for l in open(sys.argv[1])]
print("5,000 questions, 1,000 sequential search calls per round, median microseconds per call:")
for i, r in enumerate(rounds, 1):
    print(f"  round {i} (load {r['load']:5.1f}): MCP over stdio {r['mcp']:8.1f}  the tool {r['tool']:8.1f}"
          f"  the tool opening the index {r['opening']:8.1f}  the floor {r['floor']:8.1f}"
          f"  ({r['mcp'] / r['tool']:.2f}x; the floor {r['floor'] / r['tool']:.2f}x)")
med = {k: statistics.median(r[k] for r in rounds)
       for k in ("mcp", "tool", "opening", "load", "mcp_p95", "floor", "mcp_client_cpu",
                 "floor_client_cpu")}
print(f"  medians of {len(rounds)} rounds (load {med['load']:.1f}, {rounds[0]['questions']:.1f} questions with"
      f" their text per call):")
print(f"    MCP over stdio (SDK client, kovrin_local --mcp): {med['mcp']:8.1f}  (p95 {med['mcp_p95']:.1f})")
print(f"    the search tool in process, as the server runs it: {med['tool']:8.1f}")
print(f"    the search tool opening the index for the call:    {med['opening']:8.1f}")
print(f"    the floor: the client against a stand-in answering after the tool's time: {med['floor']:8.1f}")
print(f"    the client's own processor time per call: {med['mcp_client_cpu']:.1f} against the server,"
      f" {med['floor_client_cpu']:.1f} against the stand-in")
print(f"  MCP over the tool in process: {med['mcp'] / med['tool']:.2f}x (target: within 1.3x);"
      f" the floor over the tool: {med['floor'] / med['tool']:.2f}x; MCP over the floor:"
      f" {med['mcp'] / med['floor']:.2f}x")
PY
