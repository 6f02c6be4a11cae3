#!/usr/bin/env bash
# The first synchronisation of 10,000 questions between two devices through the fake cloud (the
# push run of device A, then the pull run of device B into an empty library) beside `rsync -a`
# of A's folder (app/sync_commands/first_sync_bench.cpp says what each step is), ROUNDS rounds
# (default 3), each round all three in turn; the medians of the rounds, with the fake cloud's
# own processor time shown and taken out, and the load average per round.
# Run on demand (not in CI):  bench/sync_bench.sh
# KOVRIN_SYNC_BENCH_QUESTIONS changes the count; rsync comes with `scripts/bootstrap --bench`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
command -v rsync >/dev/null || { echo "missing rsync (scripts/bootstrap --bench)" >&2; exit 1; }
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_app_bench >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-sync-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rounds="${ROUNDS:-3}"
: >"$work/rounds.jsonl"
for ((r = 1; r <= rounds; r++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  TMPDIR="$work" build/bin/kovrin_app_bench --benchmark_filter='FirstSync' \
    --benchmark_format=json >"$work/run.json" 2>/dev/null
  python3 - "$work/run.json" "$load" >>"$work/rounds.jsonl" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit(b.get("error_message", "the benchmark failed"))
keys = ("rsync_s", "push_s", "pull_s", "fake_push_s", "fake_pull_s", "ratio", "ratio_without_fake")
print(json.dumps({"load": float(sys.argv[2]), **{k: b[k] for k in keys}}))
PY
done
python3 - "$work/rounds.jsonl" <<'PY'
import json, statistics, sys
rounds = [json.loads(l) for l in open(sys.argv[1])]
print("first push and pull of the library beside rsync -a of its folder, seconds:")
for i, r in enumerate(rounds, 1):
    print(f"  round {i} (load {r['load']:5.1f}): push {r['push_s']:6.2f} (fake {r['fake_push_s']:5.2f})"
          f"  pull {r['pull_s']:6.2f} (fake {r['fake_pull_s']:5.2f})  rsync {r['rsync_s']:6.2f}"
          f"  {r['ratio']:.2f}x, {r['ratio_without_fake']:.2f}x without the fake")
med = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
print(f"  medians of {len(rounds)} rounds (load {med['load']:.1f}): push {med['push_s']:.2f} s, "
      f"pull {med['pull_s']:.2f} s, rsync -a {med['rsync_s']:.2f} s; the fake's own processor time "
      f"{med['fake_push_s']:.2f} s + {med['fake_pull_s']:.2f} s")
print(f"  push + pull over rsync -a: {med['ratio']:.2f}x, {med['ratio_without_fake']:.2f}x without the fake's time")
PY
