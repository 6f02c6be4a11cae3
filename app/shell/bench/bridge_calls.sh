#!/usr/bin/env bash
# Round trip of page calls through the shell's bridge beside a bare WebKitGTK reply handler, in
# a display of its own. Run on demand (not in CI):
#   cmake --build build --target kovrin_shell_bench && app/shell/bench/bridge_calls.sh [runs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${BUILD:-$root/build}"
for p in "$build/bin/kovrin_shell_bridge_bench_app" "$build/bin/kovrin_bare_webkit"; do
  [[ -x "$p" ]] || { echo "no program at $p; build the kovrin_shell_bench target first" >&2; exit 1; }
done
exec "$root/app/shell/gui/run_gui.sh" python3 "$here/bridge_calls.py" \
  "$build/bin/kovrin_shell_bridge_bench_app" "$build/bin/kovrin_bare_webkit" "$build/ui-dist" \
  "${1:-5}"
