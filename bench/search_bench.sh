#!/usr/bin/env bash
# Search latency on generated libraries of 10,000 and 100,000 questions. In process (Google
# Benchmark): per query the indexed search, the single statement it replaced and the raw
# full-text lookup of the same words (one SELECT per word, joined by INTERSECT). Whole process:
# `kovrin search` on the same libraries, start-up (a search in an empty folder) subtracted,
# beside the raw lookup run from Python with its ids printed. Run on demand (not in CI):
#   bench/search_bench.sh [extra Google Benchmark flags]
# Builds kovrin_app_bench and kovrin in build/ first. KOVRIN_BIN_BEFORE names a second program
# to time beside this one (an older build). The generated libraries take minutes to index; set
# KOVRIN_SEARCH_BENCH_DIR to a folder to keep them between runs (default: a temporary folder
# removed at the end).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_app_bench kovrin

if [[ -z "${KOVRIN_SEARCH_BENCH_DIR:-}" ]]; then
  KOVRIN_SEARCH_BENCH_DIR="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-search-bench.XXXXXX")"
  trap 'rm -rf "$KOVRIN_SEARCH_BENCH_DIR"' EXIT
fi
export KOVRIN_SEARCH_BENCH_DIR
build/bin/kovrin_app_bench --benchmark_filter='BM_Search' "$@"

python3 - "$KOVRIN_SEARCH_BENCH_DIR" build/bin/kovrin "${KOVRIN_BIN_BEFORE:-}" <<'PY'
import os, sqlite3, statistics, subprocess, sys, tempfile, time

bench_dir, programs = sys.argv[1], [p for p in sys.argv[2:] if p]
# The query words of the in-process cases, as CLI runs: alone, with a type, with a subject.
WORDS = ["函数", "三角函数", "焦点", "求", "值", "函数 单调递增", "函数 周期", "导数 斜率",
         "函数，", "量子", "周期", "数列"]
CASES = [[w] for w in WORDS] + [[w, "--type", "单选题"] for w in WORDS] + \
        [[w, "--subject", "数学"] for w in WORDS[:11]]
RUNS = 5


def timed(cmd):
    best = []
    for _ in range(RUNS):
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        best.append(time.perf_counter() - t)
    return statistics.median(best)


def raw(db, words):
    parts, args = [], []
    for w in words.split():
        if len(w) >= 3:
            parts.append("SELECT qid FROM questions WHERE questions MATCH ?")
        else:
            parts.append("SELECT qid FROM questions_jieba WHERE questions_jieba MATCH ?")
        args.append('"' + w + '"')
    sql = " INTERSECT ".join(parts)
    times = []
    with open(os.devnull, "w") as out:
        for _ in range(RUNS):
            t = time.perf_counter()
            for (qid,) in db.execute(sql, args):
                print(qid, file=out)
            times.append(time.perf_counter() - t)
    return statistics.median(times)


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


empty = tempfile.mkdtemp()
for size in (10000, 100000):
    lib = os.path.join(bench_dir, f"lib-{size}")
    if not os.path.isdir(lib):
        continue
    db = sqlite3.connect(os.path.join(lib, ".index", "lib.db"))
    raws = [raw(db, c[0]) for c in CASES]
    print(f"{size} questions, {len(CASES)} queries, whole process (start-up subtracted), ms:")
    print(f"  raw lookup + print   median {1000 * statistics.median(raws):7.1f}  "
          f"p95 {1000 * pct(raws, 0.95):7.1f}")
    for prog in programs:
        start = timed([prog, "search", "x", "--lib", empty])
        ts = [max(0.0, timed([prog, "search", *c[:1], "--lib", lib, *c[1:]]) - start)
              for c in CASES]
        ratio = [t / max(r, 1e-4) for t, r in zip(ts, raws)]
        print(f"  {prog}: median {1000 * statistics.median(ts):7.1f}  p95 "
              f"{1000 * pct(ts, 0.95):7.1f}  (start-up {1000 * start:.1f}; per query over raw: "
              f"median {statistics.median(ratio):.1f}x, max {max(ratio):.1f}x)")
PY
