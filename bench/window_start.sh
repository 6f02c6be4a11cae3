#!/usr/bin/env bash
# Start-up time to first paint and idle memory of the desktop window beside a bare WebKitGTK
# program on the same page, in a display of its own. Run on demand (not in CI):
#   cmake --build build --target kovrin_shell_bench && bench/window_start.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
for p in "$build/bin/kovrin_shell_bench_app" "$build/bin/kovrin_bare_webkit"; do
  [[ -x "$p" ]] || { echo "no program at $p; build the kovrin_shell_bench target first" >&2; exit 1; }
done
exec "$root/app/shell/gui/run_gui.sh" python3 "$root/bench/window_start.py" \
  "$build/bin/kovrin_shell_bench_app" "$build/bin/kovrin_bare_webkit" "$build/ui-dist" "${1:-5}"
