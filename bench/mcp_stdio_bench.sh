#!/usr/bin/env bash
# The MCP server over standard input and output against the search it serves, per call, on a
# generated library of 5,000 questions (bench/bench_library.py, scanned by `kovrin scan`):
#  - MCP: 1,000 sequential search calls through the MCP SDK's client (app/mcp/sdk_test), the
#    server being `kovrin_local --mcp`, each timed from the call to its parsed result;
#  - in one process, the same queries 1,000 times: the search of `kovrin search --json` called
#    directly in a loop, and the MCP search tool called directly (no transport).
# Run on demand (not in CI):
#   bench/mcp_stdio_bench.sh
# Builds kovrin, kovrin_local and kovrin_app_bench in build/ first. KOVRIN_MCP_BENCH_DIR keeps
# the generated library between runs (default: a temporary folder removed at the end).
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

echo "5,000 questions, 1,000 sequential search calls, microseconds per call:"
mcp=$(KOVRIN_MCP_PROGRAM="$root/build/bin/kovrin_local" KOVRIN_MCP_ARGS="--mcp" KOVRIN_LIBRARY="$lib" \
  HOME="$work" XDG_CONFIG_HOME="$work/config" node app/mcp/sdk_test/search_bench.mjs)
KOVRIN_MCP_BENCH_LIB="$lib" build/bin/kovrin_app_bench --benchmark_filter='McpBench' \
  --benchmark_format=json >"$work/direct.json" 2>/dev/null
python3 - "$mcp" "$work/direct.json" <<'PY'
import json, sys
mcp = json.loads(sys.argv[1])
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
cli = runs["BM_McpBench_CliSearch"]["real_time"]
tool = runs["BM_McpBench_SearchTool"]["real_time"]
print(f"  MCP over stdio (SDK client, kovrin_local --mcp): mean {mcp['mean_us']:8.1f}  "
      f"median {mcp['median_us']:8.1f}  p95 {mcp['p95_us']:8.1f}  "
      f"({mcp['questions_per_call']:.1f} questions with their text per call)")
print(f"  kovrin search's search, direct loop:            mean {cli:8.1f}  "
      f"({runs['BM_McpBench_CliSearch'].get('ids_per_call', 0):.1f} ids per call)")
print(f"  the MCP search tool, direct loop:               mean {tool:8.1f}")
print(f"  MCP over the direct search: {mcp['mean_us'] / cli:.2f}x; over the tool alone: "
      f"{mcp['mean_us'] / tool:.2f}x (target: within 1.5x of the direct search)")
PY
