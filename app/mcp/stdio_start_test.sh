#!/usr/bin/env bash
# The start of the MCP server over standard input and output as real processes, for either
# program: the exact line on standard error and nothing on standard output for every refusal,
# exit status 1; a peer that closes after the handshake ends it with 0.
#   stdio_start_test.sh desktop <kovrin_local>      (runs "<kovrin_local> --mcp")
#   stdio_start_test.sh cli <kovrin>                (runs "<kovrin> serve --mcp")
set -uo pipefail
kind=$1
program=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kovrin-mcp-start-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
passed=0
if [[ $kind == desktop ]]; then serve=("$program" --mcp); else serve=("$program" serve --mcp); fi
config="$work/config/com.kovrin.local"
base=(env -i HOME="$work/home" XDG_CONFIG_HOME="$work/config" PATH="$PATH")
mkdir -p "$work/home" "$work/lib"

# check <name> <status> <stderr text, compared byte for byte> <stdout expected: empty|lines:N>
# <stdin file> <command...>
check() {
  local name=$1 status=$2 err=$3 out=$4 input=$5
  shift 5
  "$@" >"$work/out" 2>"$work/err" <"$input"
  local got=$? ok=1
  [[ $got -eq $status ]] || ok=0
  [[ "$(od -An -tx1 "$work/err")" == "$(printf '%s' "$err" | od -An -tx1)" ]] || ok=0
  if [[ $out == empty ]]; then
    [[ -s "$work/out" ]] && ok=0
  else
    [[ "$(wc -l <"$work/out")" -eq "${out#lines:}" ]] || ok=0
  fi
  if ((ok)); then
    passed=$((passed + 1))
  else
    echo "FAIL $kind $name: status $got, stderr [$(cat "$work/err")], stdout [$(head -c 400 "$work/out")]"
    failures=$((failures + 1))
  fi
}
# prefix <name> <stderr prefix> <command...>: status 1, stderr begins with the prefix and is one
# line, stdout empty; standard input at its end.
prefix() {
  local name=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  if [[ $got -eq 1 && "$(cat "$work/err")" == "$want"* && ! -s "$work/out" &&
        "$(wc -l <"$work/err")" -eq 1 && "$(tail -c 1 "$work/err" | od -An -tx1)" == " 0a" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL $kind $name: status $got, stderr [$(cat "$work/err")], stdout [$(cat "$work/out")]"
    failures=$((failures + 1))
  fi
}

no_library=$'未设置 KOVRIN_LIBRARY 环境变量。请在 MCP 配置中指定库路径。\n'
not_enabled=$'MCP server 未启用。请在 Kovrin 设置 > MCP 中开启。\n'
null=/dev/null

check "library unset" 1 "$no_library" empty $null "${base[@]}" "${serve[@]}"
check "library empty" 1 "$no_library" empty $null "${base[@]}" KOVRIN_LIBRARY= "${serve[@]}"
check "library not UTF-8" 1 "$no_library" empty $null "${base[@]}" KOVRIN_LIBRARY=$'/tmp/\xff\xfe' "${serve[@]}"
check "no settings file" 1 "$not_enabled" empty $null "${base[@]}" KOVRIN_LIBRARY="$work/lib" "${serve[@]}"
mkdir -p "$config"
printf '{"enabled": false}' >"$config/mcp-settings.json"
check "disabled" 1 "$not_enabled" empty $null "${base[@]}" KOVRIN_LIBRARY="$work/lib" "${serve[@]}"
printf '\xef\xbb\xbf{"enabled": true}' >"$config/mcp-settings.json"
prefix "byte order mark" "解析 mcp-settings.json 失败：" "${base[@]}" KOVRIN_LIBRARY="$work/lib" "${serve[@]}"
printf '{"enabled": true, "enabled": true}' >"$config/mcp-settings.json"
prefix "duplicate key" "解析 mcp-settings.json 失败：duplicate field \`enabled\`" "${base[@]}" KOVRIN_LIBRARY="$work/lib" "${serve[@]}"
printf '{"enabled": true}' >"$config/mcp-settings.json"
# The library is taken as it is: a folder that does not exist is no refusal of the start.
prefix "input closed before initialize" "启动 MCP server 失败：" "${base[@]}" KOVRIN_LIBRARY="$work/none" "${serve[@]}"

cat >"$work/handshake" <<'JSON'
{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
JSON
check "closed after the handshake" 0 "" lines:1 "$work/handshake" "${base[@]}" KOVRIN_LIBRARY="$work/lib" "${serve[@]}"
printf '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' >>"$work/handshake"
check "tools/list then closed" 0 "" lines:2 "$work/handshake" "${base[@]}" KOVRIN_LIBRARY="$work/lib" "${serve[@]}"

if [[ $kind == desktop ]]; then
  # Near misses select window mode: with no display it says so and ends with 101.
  for arg in --MCP -mcp; do
    "${base[@]}" KOVRIN_LIBRARY="$work/lib" "$program" "$arg" >"$work/out" 2>"$work/err" </dev/null
    got=$?
    if [[ $got -ne 101 ]] || ! grep -q "无法打开图形显示" "$work/err"; then
      echo "FAIL $kind $arg: status $got, stderr [$(cat "$work/err")]"
      failures=$((failures + 1))
    else
      passed=$((passed + 1))
    fi
  done
else
  usage=$'用法：kovrin serve --mcp | kovrin serve --http [--port P] [--bind ADDR] [--token T] | kovrin serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]\n'
  for args in "--MCP" "-mcp" "--mcp --http"; do
    # shellcheck disable=SC2086
    check "serve $args" 1 "$usage" empty $null "${base[@]}" KOVRIN_LIBRARY="$work/lib" "$program" serve $args
  done
  # Only the environment names the library: --lib and unknown arguments are not read.
  check "serve --mcp ignores --lib" 1 "$no_library" empty $null "${base[@]}" "$program" serve --mcp --lib "$work/lib" --bogus
fi
echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
