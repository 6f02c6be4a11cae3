#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each of them for a bounded time.
#
#   fuzz/run.sh [seconds]           fuzz every target that long (default 60 s each)
#   fuzz/run.sh --smoke [seconds]   replay every input of fuzz/regressions/, then fuzz every
#                                   target briefly (default 5 s each); what .ci/run does
#   fuzz/run.sh ... -- TARGET...    only the named targets (question, meta, json, xml, wasm)
#
# The growing corpus of each target stays in build-fuzz/corpus/<target>/. An input that
# crashes, breaks a checked property, runs longer than 10 s or needs more than 2 GB is
# written to build-fuzz/findings/<target>/ and the run fails; once the fault is mended, copy
# the input into fuzz/regressions/<target>/, where every later run replays it.
# FUZZ_CXX / FUZZ_CC name the compilers (default clang++-19 / clang-19), JOBS the build jobs
# (default 4), FUZZ_ARGS extra libFuzzer options (for example -max_len=65536).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
cxx="${FUZZ_CXX:-clang++-19}"
cc="${FUZZ_CC:-clang-19}"
jobs="${JOBS:-4}"

smoke=false
if [[ "${1:-}" == "--smoke" ]]; then
  smoke=true
  shift
fi
seconds=60
$smoke && seconds=5
if [[ $# -gt 0 && "$1" != "--" ]]; then
  seconds="$1"
  shift
fi
targets=(question meta json xml wasm)
if [[ "${1:-}" == "--" ]]; then
  shift
  [[ $# -gt 0 ]] && targets=("$@")
fi

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/bootstrap installs it)" >&2
  exit 1
fi

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DKOVRIN_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

status=0
for t in "${targets[@]}"; do
  bin="$build/bin/${t}_fuzz"
  regressions="$root/fuzz/regressions/$t"
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  seeds=()
  case "$t" in
    question | meta) seeds+=("$root/src/testdata/lint/items") ;;
    json) seeds+=("$root/fuzz/seeds/json") ;;
    xml) seeds+=("$root/fuzz/seeds/xml") ;;
    # Built from fuzz/seeds/wasm_sources/*.wat (wat2wasm) and the tests' C plug-in
    # app/wasm_runtime/testdata/echo_plugin.c (clang-14 -Oz, stripped).
    wasm) seeds+=("$root/fuzz/seeds/wasm") ;;
  esac
  [[ -d "$regressions" ]] && seeds+=("$regressions")

  # Every input that once failed, once each.
  if compgen -G "$regressions/*" >/dev/null; then
    echo "fuzz: $t: replaying $(find "$regressions" -type f | wc -l) regression inputs"
    if ! "$bin" -runs=0 -timeout=10 -rss_limit_mb=2048 "$regressions" >"$build/$t.replay.log" 2>&1; then
      tail -n 40 "$build/$t.replay.log" >&2
      echo "fuzz: $t: a regression input fails again" >&2
      status=1
      continue
    fi
  fi

  echo "fuzz: $t: fuzzing for $seconds s"
  dict=()
  [[ -f "$root/fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  # shellcheck disable=SC2086  # FUZZ_ARGS is a list of options
  # Longer seeds are cut to -max_len; FUZZ_ARGS may set another. A module needs more room than
  # a text: the C plug-in seed is about 28 KB.
  max_len=16384
  [[ "$t" == wasm ]] && max_len=32768
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" "${dict[@]}" \
      -artifact_prefix="$findings/" -print_final_stats=1 ${FUZZ_ARGS:-} \
      "$corpus" "${seeds[@]}" >"$build/$t.log" 2>&1; then
    tail -n 60 "$build/$t.log" >&2
    echo "fuzz: $t: failed; the input is in $findings/" >&2
    status=1
    continue
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+ +DONE" "$build/$t.log" | tail -n 2 || true
done
exit "$status"
