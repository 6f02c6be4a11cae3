#!/usr/bin/env bash
# The MCP server over HTTP beside the same server over standard input and output, per call, on a
# generated library of 5,000 questions (bench/bench_library.py, scanned by `kovrin scan`): one
# MCP SDK client calls search for 10 s, paced at 40 calls per second (under the HTTP limit of
# 50 per second), once through the streamable-HTTP transport (kovrin_mcp_http_host) and once
# through standard input and output (`kovrin serve --mcp`); the median and p99 per call, and
# the HTTP server's resident memory after the warm-up, after a quarter of the calls and at the end.
# Run on demand (not in CI):
#   bench/mcp_http_bench.sh
# Builds kovrin and kovrin_mcp_http_host in build/ first. KOVRIN_MCP_BENCH_DIR keeps the
# generated library between runs (default: a temporary folder removed at the end).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin kovrin_mcp_http_host >/dev/null
[[ -d app/mcp/sdk_test/node_modules ]] || scripts/bootstrap >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-mcp-http-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dir="${KOVRIN_MCP_BENCH_DIR:-$work}"
lib="$dir/lib-5000"
if [[ ! -d "$lib" ]]; then
  python3 -c "import sys; sys.path.insert(0, 'bench'); import bench_library; bench_library.generate('$lib', 5000)"
  build/bin/kovrin scan "$lib" --json >/dev/null
fi
mkdir -p "$work/config"
printf '{"enabled": true}' >"$work/config/mcp-settings.json"

http=$(KOVRIN_BENCH_TRANSPORT=http KOVRIN_MCP_HTTP_HOST="$root/build/bin/kovrin_mcp_http_host" \
  KOVRIN_LIBRARY="$lib" node app/mcp/sdk_test/transport_bench.mjs)
stdio=$(KOVRIN_BENCH_TRANSPORT=stdio KOVRIN_CLI="$root/build/bin/kovrin" KOVRIN_LIBRARY="$lib" \
  HOME="$work" KOVRIN_APP_CONFIG_DIR="$work/config" node app/mcp/sdk_test/transport_bench.mjs)
python3 - "$http" "$stdio" <<'PY'
import json, sys
h, s = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"5,000 questions, search for 10 s at 40 calls per second ({h['calls']} calls), microseconds per call:")
for r in (h, s):
    print(f"  {r['transport']:5}: median {r['median_us']:8.1f}  p99 {r['p99_us']:8.1f}")
print(f"  HTTP over stdio: median {h['median_us'] / s['median_us']:.2f}x, p99 {h['p99_us'] / s['p99_us']:.2f}x"
      " (target: within 1.3x)")
print(f"  HTTP server memory: {h['rss_start_kb']} kB after the warm-up, {h['rss_quarter_kb']} kB"
      f" after a quarter of the calls, {h['rss_end_kb']} kB at the end")
PY
