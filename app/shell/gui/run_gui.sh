#!/usr/bin/env bash
# Runs one GUI test in a display and session bus of its own, with a fresh HOME and XDG folders:
#   run_gui.sh <python3> <test.py> <program> <artefact folder> [test names...]
set -euo pipefail
py=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/kovrin-gui-XXXXXX")
# WebKit's helper processes may still be writing their caches for a moment after the program.
cleanup() {
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && return; sleep 0.5; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$work/run"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
# Every answer is compared with the result its command declares (see reply_check.hpp).
export KOVRIN_CHECK_REPLIES=1
unset WAYLAND_DISPLAY DISPLAY
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
dbus-run-session -- xvfb-run -a -s '-screen 0 1600x1000x24' "$py" "$@"
