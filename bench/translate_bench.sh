#!/usr/bin/env bash
# Question translation beside the question lint, both in one process over the 10,000 questions
# that bench/lint_bench.sh generates, plus the hostile inputs of the translator tests (deep
# nesting, 10 MB on one line). Run on demand (not in CI):
#   bench/translate_bench.sh [extra Google Benchmark flags]
# Target: the translation takes at most twice the lint's time; each hostile input under 1 s.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_render_bench
build/bin/kovrin_render_bench "$@"
