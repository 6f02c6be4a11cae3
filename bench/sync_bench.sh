#!/usr/bin/env bash
# The pull of a sync round through the fake cloud beside moving the library's files by hand and
# indexing them (`rsync -a`, then `kovrin scan`), each row with its anchor in the same round, the
# two in a rotating order, a ratio per round and the medians of those ratios
# (app/sync_commands/first_sync_bench.cpp says what each step is):
#   - the first pull of 10,000 questions, and the first push + pull, beside rsync -a of the
#     library's folder into an empty one followed by kovrin scan of it;
#   - a pull of 1,000 changes into a library of 1,000, 10,000 and 50,000 questions beside
#     rsync -a of the changed folder onto a copy followed by kovrin scan of the copy.
# ROUNDS rounds (default 3); the load average is shown per round, the fake cloud's own
# processor time beside the sync steps.
# Run on demand (not in CI):  bench/sync_bench.sh [benchmark filter, default 'FirstSync|PullOfChanges']
# KOVRIN_SYNC_BENCH_QUESTIONS changes the first sync's count, KOVRIN_SYNC_BENCH_CHANGES the
# changes pulled; rsync comes with `scripts/bootstrap --bench`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
command -v rsync >/dev/null || { echo "missing rsync (scripts/bootstrap --bench)" >&2; exit 1; }
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_app_bench kovrin >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-sync-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
: >"$work/rounds.jsonl"
TMPDIR="$work" KOVRIN_BIN="$root/build/bin/kovrin" KOVRIN_SYNC_BENCH_ROUNDS="${ROUNDS:-3}" \
  KOVRIN_SYNC_BENCH_LOG="$work/rounds.jsonl" \
  build/bin/kovrin_app_bench --benchmark_filter="${1:-FirstSync|PullOfChanges}" \
  --benchmark_format=json >"$work/run.json" 2>"$work/run.err" || { cat "$work/run.err" >&2; exit 1; }
python3 - "$work/run.json" "$work/rounds.jsonl" <<'PY'
import json, statistics, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit(f"{b['name']}: {b.get('error_message', 'the benchmark failed')}")
rows = {}
for line in open(sys.argv[2]):
    r = json.loads(line)
    rows.setdefault((r["row"], int(r["questions"])), []).append(r)
med = lambda rs, k: statistics.median(r[k] for r in rs)
for (row, n), rs in rows.items():
    if row == "first":
        print(f"first sync of {n} questions beside rsync -a of the folder + kovrin scan, seconds:")
        for r in rs:
            print(f"  round {int(r['round'])} (load {r['load']:5.1f}): push {r['push_s']:6.2f} "
                  f"(fake {r['fake_push_s']:4.2f})  pull {r['pull_s']:6.2f} (fake {r['fake_pull_s']:4.2f})"
                  f"  rsync {r['rsync_s']:5.2f} + scan {r['scan_s']:5.2f}  pull {r['pull_ratio']:5.2f}x"
                  f"  push + pull {r['push_pull_ratio']:5.2f}x")
        print(f"  medians of {len(rs)} rounds (load {med(rs, 'load'):.1f}): pull {med(rs, 'pull_s'):.2f} s, "
              f"push {med(rs, 'push_s'):.2f} s, anchor rsync {med(rs, 'rsync_s'):.2f} + scan {med(rs, 'scan_s'):.2f} s;"
              f" ratios: first pull {med(rs, 'pull_ratio'):.2f}x (goal <= 2x), "
              f"first push + pull {med(rs, 'push_pull_ratio'):.2f}x (goal <= 3x)")
    else:
        c = int(rs[0]["changes"])
        print(f"a pull of {c} changes into {n} questions beside rsync -a of the changed folder onto the copy + kovrin scan, seconds:")
        for r in rs:
            print(f"  round {int(r['round'])} (load {r['load']:5.1f}): pull {r['pull_s']:6.2f} "
                  f"(fake {r['fake_pull_s']:4.2f}, {r['pull_ms_per_change']:.2f} ms a change)"
                  f"  rsync {r['rsync_s']:5.2f} + scan {r['scan_s']:5.2f}  {r['pull_ratio']:5.2f}x")
        print(f"  medians of {len(rs)} rounds (load {med(rs, 'load'):.1f}): pull {med(rs, 'pull_s'):.2f} s "
              f"({med(rs, 'pull_ms_per_change'):.2f} ms a change), anchor rsync {med(rs, 'rsync_s'):.2f} + "
              f"scan {med(rs, 'scan_s'):.2f} s; ratio {med(rs, 'pull_ratio'):.2f}x (goal <= 2x)")
PY
