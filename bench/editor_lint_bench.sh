#!/usr/bin/env bash
# Keystroke-to-lint-marks latency of the question editor on a 2,000-line source in the real
# window, beside `kovrin lint` of the same text. Run on demand (not in CI), after a build:
#   bench/editor_lint_bench.sh
# Target: marks within the 200 ms debounce plus twice the command line's lint time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
export KOVRIN_CLI="$build/bin/kovrin" KOVRIN_WHOLE_PROGRAM="$build/bin/kovrin_local_test_app_full"
export KOVRIN_EDITOR_BENCH=1
mkdir -p "$build/gui-artifacts"
exec "$root/app/shell/gui/run_gui.sh" /usr/bin/python3 "$root/app/shell/gui/editor_test.py" \
  "$build/bin/kovrin_local_test_app" "$build/gui-artifacts" \
  EditorWindowTest.bench_keystroke_to_lint_marks
