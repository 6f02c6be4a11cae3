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
# removed at the end). Last, the longest queries the search takes, on the 100,000-question
# library with a question of 2 MB added.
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
        for c, t, r, q in sorted(zip(CASES, ts, raws, ratio), key=lambda x: -x[3]):
            if q > 2:
                print(f"    over 2x: {' '.join(c):24s} {1000 * t:7.1f} ms against {1000 * r:7.1f}")
PY

# The longest queries the search takes (2,000 characters, 200 words), whole process, on the
# 100,000-question library after a question of 2 MB was added to it (one file, then a scan:
# the library keeps it for later runs).
python3 - "$KOVRIN_SEARCH_BENCH_DIR/lib-100000" build/bin/kovrin <<'PY'
import os, random, subprocess, sys, time

lib, prog = sys.argv[1], sys.argv[2]
if not os.path.isdir(lib):
    sys.exit(0)
SENTENCES = ["已知函数在区间上单调递增，求参数的取值范围。", "三角函数的图像与性质，求其周期。",
             "等差数列的前若干项和为定值，求通项公式。", "抛物线的焦点在坐标轴上，求其标准方程。",
             "牛顿第二定律指出物体加速度与合外力成正比。", "光合作用的场所是叶绿体。"]
cycle = "".join(SENTENCES)
big_dir = os.path.join(lib, "big.q")
if not os.path.isdir(big_dir):
    os.makedirs(big_dir)
    body = cycle * (2 * 1024 * 1024 // len(cycle.encode()) + 1)
    with open(os.path.join(big_dir, "source.kvq"), "w", encoding="utf-8") as f:
        f.write("%%KOVRIN-META v=0.1\n%% id: big2mb\n%% type: 解答题\n%% subject: 数学\n"
                "%%END-META\n\\begin{question}\n" + body + "\n\\end{question}\n")
    subprocess.run([prog, "scan", lib, "--json"], check=True, stdout=subprocess.DEVNULL)

rnd = random.Random(3)
chars = sorted(set(cycle) - set("，。"))
pairs = []
while len(pairs) < 200:
    w = rnd.choice(chars) + rnd.choice(chars)
    if w not in pairs:
        pairs.append(w)
text = cycle * 20
CASES = {
    "one word of 2000 characters the 2 MB question holds": [text[:2000]],
    "one word of 2000 characters (函数 x1000)": ["函数" * 1000],
    "200 distinct two-character words": [" ".join(pairs)],
    "200 one-character words": [" ".join(text[:200])],
    "200 words of nine characters": [" ".join(text[i * 7:i * 7 + 9] for i in range(200))],
    "函数 (the 2 MB question holds it 100,000 times)": ["函数"],
}
print("100000 questions and one of 2 MB, the longest queries, whole process, best of 3, ms:")
for name, args in CASES.items():
    best = None
    for _ in range(3):
        t = time.perf_counter()
        r = subprocess.run([prog, "search", args[0], "--lib", lib], capture_output=True)
        el = time.perf_counter() - t
        best = el if best is None else min(best, el)
    print(f"  {1000 * best:8.1f}  exit {r.returncode}, {len(r.stdout.split())} ids  {name}")
PY
