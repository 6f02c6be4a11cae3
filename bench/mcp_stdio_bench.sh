#!/usr/bin/env bash
# The MCP server over standard input and output against the work it does, per call, on a
# generated library of 5,000 questions (bench/bench_library.py, scanned by `kovrin scan`):
#  - MCP: 1,000 sequential search calls through the MCP SDK's client (app/mcp/sdk_test), the
#    server being `kovrin_local --mcp`, each timed from the call to its parsed result;
#  - the anchor, in one process: the MCP search tool itself as the server runs it (the index
#    read through the handles it keeps), the same queries 1,000 times without any transport;
#  - beside it, for the record, the same tool opening the index for every call, and the same tool
#    with its thread asleep for a millisecond before each call, as a server's thread waits for
#    its client: the same work once the processor has gone idle between calls, which calls back to
#    back do not pay and a server does;
#  - the floor of the transport and the client: the same SDK client against a stand-in server
#    (bench/mcp_stand_in_server.py) that answers each call with the real server's reply for its
#    query exactly the round's median tool time after the call arrived, and does nothing else.
#    What the client itself costs grows when it waits between replies (its processor time per
#    call is shown), so this is what any server would measure that spent only the tool's time.
#    The stand-in spends that time computing, as a server does; KOVRIN_MCP_BENCH_SLEEPING_FLOOR=1
#    adds, for the record, the same stand-in asleep for the time instead.
# Beside the times, the server's context switches (voluntary and not), its threads' moves between
# processors per call and how many of its threads switched at least once per ten calls, with each
# such thread's switches per call, read from /proc of the server's process around the timed calls
# (the stand-in's too). A thread that waits for the disk (the recording's flushes) switches each
# time too.
# The sides run interleaved, ROUNDS rounds (default 5), in a rotating order (each round starts
# with the next side), and each round's ratios are taken from that round's own figures; their
# medians are printed with their range. The load average is shown per round. Run on demand (not
# in CI):
#   bench/mcp_stdio_bench.sh
# Builds kovrin, kovrin_local and kovrin_app_bench in build/ first. KOVRIN_MCP_BENCH_DIR keeps
# the generated library between runs (default: a temporary folder removed at the end);
# KOVRIN_BENCH_CPUS (a taskset list such as 2-5) runs every side on those processors;
# KOVRIN_MCP_BENCH_SERVER names another server program to measure (default:
# build/bin/kovrin_local of this checkout), run with --mcp; KOVRIN_MCP_BENCH_OTHER names a second
# one (another build, say the one before a change) that then runs as a side of its own in the same
# rounds, so that the two compare under the same load.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin kovrin_local kovrin_app_bench >/dev/null
[[ -d app/mcp/sdk_test/node_modules ]] || scripts/bootstrap >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-mcp-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dir="${KOVRIN_MCP_BENCH_DIR:-$work}"
lib="$dir/lib-5000"
if [[ ! -d "$lib" ]]; then
  python3 -c "import sys; sys.path.insert(0, 'bench'); import bench_library; bench_library.generate('$lib', 5000)"
  build/bin/kovrin scan "$lib" --json >/dev/null
fi
mkdir -p "$work/config/com.kovrin.local"
printf '{"enabled": true}' >"$work/config/com.kovrin.local/mcp-settings.json"

pin=()
[[ -n "${KOVRIN_BENCH_CPUS:-}" ]] && pin=(taskset -c "$KOVRIN_BENCH_CPUS")
server="${KOVRIN_MCP_BENCH_SERVER:-$root/build/bin/kovrin_local}"
rounds="${ROUNDS:-5}"
sides=(mcp direct floor)
[[ -n "${KOVRIN_MCP_BENCH_SLEEPING_FLOOR:-}" ]] && sides+=(sleeping)
[[ -n "${KOVRIN_MCP_BENCH_OTHER:-}" ]] && sides+=(other)

# $1: the server program (default: the one measured).
run_mcp() {
  KOVRIN_MCP_PROGRAM="${1:-$server}" KOVRIN_MCP_ARGS="--mcp" \
    KOVRIN_LIBRARY="$lib" HOME="$work" XDG_CONFIG_HOME="$work/config" \
    KOVRIN_MCP_RECORD="$work/replies.json" "${pin[@]}" node app/mcp/sdk_test/search_bench.mjs
}
run_direct() {
  KOVRIN_MCP_BENCH_LIB="$lib" "${pin[@]}" build/bin/kovrin_app_bench \
    --benchmark_filter='McpBench' --benchmark_format=json 2>/dev/null
}
tool_median() {
  python3 -c 'import json, sys
print(round(next(b["median_us"] for b in json.load(sys.stdin)["benchmarks"]
                 if b["name"].startswith("BM_McpBench_SearchTool/"))))'
}
# $1: busy or sleep; the tool time is the latest the in-process side measured.
run_floor() {
  KOVRIN_MCP_PROGRAM=env \
    KOVRIN_MCP_ARGS="DELAY_US=$tool_us DELAY_MODE=$1 python3 $root/bench/mcp_stand_in_server.py $work/replies.json" \
    "${pin[@]}" node app/mcp/sdk_test/search_bench.mjs
}

# Before the rounds: the replies the stand-in gives, and a first tool time for a floor that runs
# before the round's own in-process side.
run_mcp >/dev/null
tool_us=$(run_direct | tool_median)
: >"$work/rounds.jsonl"
for ((r = 0; r < rounds; r++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  order=()
  for ((i = 0; i < ${#sides[@]}; i++)); do order+=("${sides[(r + i) % ${#sides[@]}]}"); done
  printf '{"load": %s, "order": "%s"' "$load" "${order[*]}" >"$work/round.json"
  for side in "${order[@]}"; do
    case "$side" in
      mcp) printf ', "mcp": %s' "$(run_mcp)" >>"$work/round.json" ;;
      direct)
        run_direct >"$work/direct.json"
        tool_us=$(tool_median <"$work/direct.json")
        printf ', "direct": %s' "$(cat "$work/direct.json")" >>"$work/round.json"
        ;;
      floor) printf ', "floor": %s' "$(run_floor busy)" >>"$work/round.json" ;;
      sleeping) printf ', "sleeping": %s' "$(run_floor sleep)" >>"$work/round.json" ;;
      other) printf ', "other": %s' "$(run_mcp "$KOVRIN_MCP_BENCH_OTHER")" >>"$work/round.json" ;;
    esac
  done
  echo '}' >>"$work/round.json"
  python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))))' "$work/round.json" \
    >>"$work/rounds.jsonl"
done
python3 - "$work/rounds.jsonl" <<'PY'
import json, statistics, sys

rounds = []
for line in open(sys.argv[1]):
    raw = json.loads(line)
    runs = {b["name"].split("/")[0]: b for b in raw["direct"]["benchmarks"]}
    r = {"load": raw["load"], "order": raw["order"], "mcp": raw["mcp"], "floor": raw["floor"],
         "sleeping": raw.get("sleeping"), "other": raw.get("other"),
         "tool": runs["BM_McpBench_SearchTool"]["median_us"],
         "opening": runs["BM_McpBench_SearchToolOpeningTheIndex"]["median_us"],
         "paused": runs["BM_McpBench_SearchToolAfterAPause"]["median_us"]}
    r["ratios"] = {"mcp/tool": r["mcp"]["median_us"] / r["tool"],
                   "mcp/tool after a pause": r["mcp"]["median_us"] / r["paused"],
                   "tool after a pause/tool": r["paused"] / r["tool"],
                   "floor/tool": r["floor"]["median_us"] / r["tool"],
                   "mcp/floor": r["mcp"]["median_us"] / r["floor"]["median_us"]}
    if r["sleeping"]:
        r["ratios"]["sleeping floor/floor"] = r["sleeping"]["median_us"] / r["floor"]["median_us"]
    if r["other"]:
        r["ratios"]["other server/tool"] = r["other"]["median_us"] / r["tool"]
        r["ratios"]["mcp/other server"] = r["mcp"]["median_us"] / r["other"]["median_us"]
    rounds.append(r)


def switches(run):
    each = ", ".join(f"{x:.2f}" for x in run["server_busy_thread_switches"])
    return (f"{run['server_voluntary_switches']:.2f} + {run['server_involuntary_switches']:.2f}"
            f" switches, {run['server_migrations']:.2f} moves, {run['server_busy_threads']} of"
            f" {run['server_threads']} threads switching: {each}")


print("5,000 questions, 1,000 sequential search calls per side and round, median microseconds per"
      " call (context switches voluntary + involuntary and moves between processors per call):")
for i, r in enumerate(rounds, 1):
    print(f"  round {i} (load {r['load']:5.1f}; order {r['order']}):")
    print(f"    MCP over stdio {r['mcp']['median_us']:8.1f}  ({switches(r['mcp'])})")
    print(f"    the tool {r['tool']:8.1f}  the tool opening the index {r['opening']:8.1f}"
          f"  the tool after a pause {r['paused']:8.1f}")
    print(f"    the floor {r['floor']['median_us']:8.1f}  ({switches(r['floor'])})")
    if r["sleeping"]:
        print(f"    the floor asleep {r['sleeping']['median_us']:8.1f}  ({switches(r['sleeping'])})")
    if r["other"]:
        print(f"    the other server {r['other']['median_us']:8.1f}  ({switches(r['other'])})")
    print("    " + "  ".join(f"{k} {v:.2f}x" for k, v in r["ratios"].items()))


def med(values):
    return statistics.median(values)


print(f"  medians of {len(rounds)} rounds (load {med(r['load'] for r in rounds):.1f},"
      f" {rounds[0]['mcp']['questions_per_call']:.1f} questions with their text per call):")
print(f"    MCP over stdio (SDK client, the server with --mcp): {med(r['mcp']['median_us'] for r in rounds):8.1f}"
      f"  (p95 {med(r['mcp']['p95_us'] for r in rounds):.1f})")
if rounds[0]["other"]:
    print(f"    MCP over stdio, the other server: {med(r['other']['median_us'] for r in rounds):8.1f}")
print(f"    the search tool in process, as the server runs it: {med(r['tool'] for r in rounds):8.1f}")
print(f"    the search tool opening the index for the call:    {med(r['opening'] for r in rounds):8.1f}")
print(f"    the search tool after a pause of a millisecond:    {med(r['paused'] for r in rounds):8.1f}")
print(f"    the floor: the client against a stand-in computing for the tool's time:"
      f" {med(r['floor']['median_us'] for r in rounds):8.1f}")
print(f"    the client's own processor time per call: {med(r['mcp']['client_cpu_us'] for r in rounds):.1f}"
      f" against the server, {med(r['floor']['client_cpu_us'] for r in rounds):.1f} against the stand-in")
for name, key in (("server", "mcp"), ("stand-in", "floor")) + ((("other server", "other"),)
                                                             if rounds[0]["other"] else ()):
    print(f"    the {name}'s context switches per call:"
          f" {med(r[key]['server_voluntary_switches'] for r in rounds):.2f} voluntary,"
          f" {med(r[key]['server_involuntary_switches'] for r in rounds):.2f} involuntary;"
          f" moves between processors {med(r[key]['server_migrations'] for r in rounds):.2f};"
          f" threads switching at least once per ten calls"
          f" {med(r[key]['server_busy_threads'] for r in rounds)}")
print("  per-round ratios, median (lowest-highest):")
for k in rounds[0]["ratios"]:
    values = [r["ratios"][k] for r in rounds]
    target = " (target: within 1.3x)" if k == "mcp/tool" else ""
    print(f"    {k}: {med(values):.2f}x ({min(values):.2f}-{max(values):.2f}){target}")
PY
