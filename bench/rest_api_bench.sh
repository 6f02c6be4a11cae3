#!/usr/bin/env bash
# The local REST API under many closed-loop clients, with their own tokens beside one shared token
# and beside the search tool under the same concurrency, with thousands of tokens stored, and the
# server's memory over the phases (bench/rest_api_bench.py says what it measures). Run on demand
# (not in CI):
#   bench/rest_api_bench.sh
# Builds kovrin_rest_api_host in build/ first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j3 --target kovrin_rest_api_host >/dev/null
exec python3 bench/rest_api_bench.py build/bin/kovrin_rest_api_host
