#!/usr/bin/env bash
# The Typst worker path from C++ (render/typst_bench.cpp) beside the same engine steps done by
# a bare Node script (bench/typst_bare.js) and, for one page image, beside pdftoppm -r 144.
# Run on demand (not in CI):  bench/typst_bench.sh
# Targets: the warm preview round trip within 1.5x of the bare compile and export plus one
# page raster; rasterising faster than pdftoppm; each worker under 300 MB resident.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_render_bench
build/bin/kovrin_render_bench --benchmark_filter=Typst
work="${TMPDIR:-/tmp}/kovrin-typst-bench"

echo "--- bare Node engine"
best=""
for _ in 1 2 3 4 5; do
  s=$(date +%s%N); node bench/typst_bare.js cold >/dev/null; e=$(date +%s%N)
  ms=$(( (e - s) / 1000000 )); [[ -z "$best" || $ms -lt $best ]] && best=$ms
done
echo "cold start + compile \"x\" (best of 5): ${best} ms"
node bench/typst_bare.js exam "$work" 20

echo "--- pdftoppm -r 144 -png, page 1"
best=""
for _ in 1 2 3 4 5; do
  s=$(date +%s%N); pdftoppm -r 144 -png -f 1 -l 1 "$work/exam.pdf" "$work/pdftoppm" ; e=$(date +%s%N)
  ms=$(( (e - s) / 1000000 )); [[ -z "$best" || $ms -lt $best ]] && best=$ms
done
echo "pdftoppm (best of 5): ${best} ms"
