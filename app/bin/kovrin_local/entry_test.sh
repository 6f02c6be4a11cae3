#!/usr/bin/env bash
# The desktop program's MCP mode on the real program: the exact line on standard error, nothing
# on standard output, exit status 1; and what selects window mode.
#   entry_test.sh <kovrin_local>
set -uo pipefail
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kovrin-entry-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
passed=0

# expect <name> <status> <stderr> <command...>: runs the command with no display.
expect() {
  local name=$1 status=$2 err=$3
  shift 3
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  if [[ $got -ne $status || "$(cat "$work/err")" != "$err" || -s "$work/out" ]]; then
    echo "FAIL $name: status $got, stderr [$(cat "$work/err")], stdout [$(cat "$work/out")]"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

no_library="未设置 KOVRIN_LIBRARY 环境变量。请在 MCP 配置中指定库路径。"
not_enabled="MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。"
base=(env -i HOME="$work/home" XDG_CONFIG_HOME="$work/config" PATH="$PATH")

expect "unset" 1 "$no_library" "${base[@]}" "$program" --mcp
expect "empty" 1 "$no_library" "${base[@]}" KOVRIN_LIBRARY= "$program" --mcp
expect "last of several" 1 "$no_library" "${base[@]}" "$program" a b --mcp
expect "no settings file" 1 "$not_enabled" "${base[@]}" KOVRIN_LIBRARY="$work/lib" "$program" x --mcp
mkdir -p "$work/config/com.kovrin.local"
echo '{"enabled":false}' >"$work/config/com.kovrin.local/mcp-settings.json"
expect "disabled" 1 "$not_enabled" "${base[@]}" KOVRIN_LIBRARY="$work/lib" "$program" --mcp
# Window mode for every near miss: with no display it says so and ends with 101.
for arg in --MCP -mcp --mcp=1; do
  "${base[@]}" KOVRIN_LIBRARY="$work/lib" "$program" "$arg" >"$work/out" 2>"$work/err" </dev/null
  got=$?
  if [[ $got -ne 101 ]] || ! grep -q "无法打开图形显示" "$work/err"; then
    echo "FAIL $arg: status $got, stderr [$(cat "$work/err")]"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
