#!/usr/bin/env bash
# Start-up time to first paint and idle memory of the desktop program beside a bare WebKitGTK
# program on the same page, and the hand-over time of a second start of kovrin_local to the
# first, in a display and session bus of their own. Run on demand (not in CI):
#   cmake --build build --target kovrin_local kovrin_local_test_app kovrin_shell_bench &&
#     bench/window_start.sh [runs]
# The desktop program is measured in its window-test build (kovrin_local_test_app: the same
# program, which lets WebDriver read the page's start-up marks). Needs Debian's python3 with
# python3-selenium and webkit2gtk-driver.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
for p in "$build/bin/kovrin_local_test_app" "$build/bin/kovrin_bare_webkit" \
  "$build/bin/kovrin_local"; do
  [[ -x "$p" ]] || {
    echo "no program at $p; build kovrin_local_test_app and kovrin_shell_bench first" >&2
    exit 1
  }
done
exec "$root/app/shell/gui/run_gui.sh" /usr/bin/python3 "$root/bench/window_start.py" \
  "$build/bin/kovrin_local_test_app" "$build/bin/kovrin_bare_webkit" "$build/ui-dist" "${1:-5}" \
  "$build/bin/kovrin_local"
