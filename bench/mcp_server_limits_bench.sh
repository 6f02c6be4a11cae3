#!/usr/bin/env bash
# What hostile or heavy input costs the MCP servers (bench/mcp_server_limits_bench.py says what
# it measures): 128 clients without the token sending 4 MiB bodies over HTTP, 10,000 piped search
# calls and one 256 MiB line into `kovrin_local --mcp`. Run on demand (not in CI):
#   bench/mcp_server_limits_bench.sh [http] [calls] [line]
# Builds kovrin, kovrin_local and kovrin_mcp_http_host in build/ first (BUILD=<folder> to use
# another build folder). KOVRIN_MCP_BENCH_DIR keeps the generated library between runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${BUILD:-build}"
[[ "$build" == /* ]] || build="$root/$build"
cmake -S . -B "$build" -G Ninja -Wno-dev >/dev/null
cmake --build "$build" -j4 --target kovrin kovrin_local kovrin_mcp_http_host >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-mcp-limits-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dir="${KOVRIN_MCP_BENCH_DIR:-$work}"
lib="$dir/lib-1000"
if [[ ! -d "$lib" ]]; then
  python3 -c "import sys; sys.path.insert(0, 'bench'); import bench_library; bench_library.generate('$lib', 1000)"
  "$build"/bin/kovrin scan "$lib" --json >/dev/null
fi
[[ "$lib" == "$work/lib-1000" ]] || ln -s "$lib" "$work/lib-1000"
mkdir -p "$work/config/com.kovrin.local"
printf '{"enabled": true}' >"$work/config/com.kovrin.local/mcp-settings.json"
python3 bench/mcp_server_limits_bench.py "$build" "$work" "$@"
