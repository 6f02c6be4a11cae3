#!/usr/bin/env bash
# The MCP server over HTTP beside the same server over standard input and output, per call, on a
# generated library of 5,000 questions (bench/bench_library.py, scanned by `kovrin scan`): one
# MCP SDK client calls search for KOVRIN_BENCH_SECONDS (10) seconds, paced at 40 calls per second
# (under the HTTP limit of 50 per second), once through the streamable-HTTP transport of
# `kovrin serve --http` and once through standard input and output (`kovrin serve --mcp`), the
# two interleaved for ROUNDS (3) rounds; the medians of the rounds' median and p99 per call, the
# load average per round, and the HTTP server's resident memory after the warm-up, after a
# quarter of the calls, at the end, and with 16 sessions open at once.
# Run on demand (not in CI):
#   bench/mcp_http_bench.sh
# Builds kovrin in build/ first. KOVRIN_MCP_BENCH_DIR keeps the generated library between runs
# (default: a temporary folder removed at the end).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin >/dev/null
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

rounds="${ROUNDS:-3}"
: >"$work/rounds.jsonl"
for ((r = 1; r <= rounds; r++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  http=$(KOVRIN_BENCH_TRANSPORT=http KOVRIN_CLI="$root/build/bin/kovrin" KOVRIN_LIBRARY="$lib" \
    HOME="$work" KOVRIN_APP_CONFIG_DIR="$work/config" node app/mcp/sdk_test/transport_bench.mjs)
  stdio=$(KOVRIN_BENCH_TRANSPORT=stdio KOVRIN_CLI="$root/build/bin/kovrin" KOVRIN_LIBRARY="$lib" \
    HOME="$work" KOVRIN_APP_CONFIG_DIR="$work/config" node app/mcp/sdk_test/transport_bench.mjs)
  printf '{"load": %s, "http": %s, "stdio": %s}\n' "$load" "$http" "$stdio" >>"$work/rounds.jsonl"
done
python3 - "$work/rounds.jsonl" <<'PY'
import json, statistics, sys
rounds = [json.loads(l) for l in open(sys.argv[1])]
h0 = rounds[0]["http"]
print(f"5,000 questions, search for {h0['calls'] / 40:.0f} s at 40 calls per second ({h0['calls']} calls)"
      " per round, microseconds per call:")
for i, r in enumerate(rounds, 1):
    h, s = r["http"], r["stdio"]
    print(f"  round {i} (load {r['load']:5.1f}): http median {h['median_us']:8.1f} p99 {h['p99_us']:8.1f}"
          f"   stdio median {s['median_us']:8.1f} p99 {s['p99_us']:8.1f}")
med = lambda t, k: statistics.median(r[t][k] for r in rounds)
print(f"  medians of {len(rounds)} rounds (load {statistics.median(r['load'] for r in rounds):.1f}):")
for t in ("http", "stdio"):
    print(f"    {t:5}: median {med(t, 'median_us'):8.1f}  p99 {med(t, 'p99_us'):8.1f}")
print(f"  HTTP over stdio: median {med('http', 'median_us') / med('stdio', 'median_us'):.2f}x, "
      f"p99 {med('http', 'p99_us') / med('stdio', 'p99_us'):.2f}x (target: within 1.3x)")
print(f"  kovrin serve --http memory: {med('http', 'rss_start_kb'):.0f} kB after the warm-up, "
      f"{med('http', 'rss_quarter_kb'):.0f} kB after a quarter of the calls, "
      f"{med('http', 'rss_end_kb'):.0f} kB at the end, "
      f"{med('http', 'rss_sessions_kb'):.0f} kB with {h0['sessions']} sessions open")
PY
