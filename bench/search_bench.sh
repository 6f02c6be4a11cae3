#!/usr/bin/env bash
# Search latency on generated libraries of 10,000 and 100,000 questions, beside the same SQL
# statements stepped directly through SQLite (the floor). Run on demand (not in CI):
#   bench/search_bench.sh [extra Google Benchmark flags]
# Builds the kovrin_app_bench target in build/ first. The generated libraries take minutes to
# index; set KOVRIN_SEARCH_BENCH_DIR to a folder to keep them between runs (default: a
# temporary folder removed at the end).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j6 --target kovrin_app_bench

if [[ -z "${KOVRIN_SEARCH_BENCH_DIR:-}" ]]; then
  KOVRIN_SEARCH_BENCH_DIR="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-search-bench.XXXXXX")"
  trap 'rm -rf "$KOVRIN_SEARCH_BENCH_DIR"' EXIT
fi
export KOVRIN_SEARCH_BENCH_DIR
build/bin/kovrin_app_bench --benchmark_filter='BM_Search' "$@"
