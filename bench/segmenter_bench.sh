#!/usr/bin/env bash
# Times the word segmenter beside python3-jieba on the same corpus (the jieba-checked texts
# of app/index/testdata/segmenter_corpus.tsv.zst), in characters per second of
# cut_for_search joined by spaces, and the segmenter's first load of its dictionary and its
# first segmentation (load and one cut), each in a fresh process. Run on demand (not in CI):  bench/segmenter_bench.sh
# Builds the opt-in target kovrin_app_bench in build/ (KOVRIN_BUILD_DIR overrides).
# KOVRIN_PYTHON names an interpreter that sees Debian's python3-jieba (default
# /usr/bin/python3; a pyenv python3 earlier on PATH does not). Exits 1 when a target is missed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOVRIN_BUILD_DIR:-$root/build}"
py="${KOVRIN_PYTHON:-/usr/bin/python3}"
corpus="$root/app/index/testdata/segmenter_corpus.tsv.zst"
loads=7

cmake --build "$build" -j4 --target kovrin_app_bench >/dev/null
bench="$build/bin/kovrin_app_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-segmenter-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Each first load in a process of its own, so the built-in data has not been touched yet.
for ((i = 0; i < loads; i++)); do
  "$bench" --benchmark_filter='^BM_FirstLoad/' --benchmark_format=json >"$work/first$i.json" 2>/dev/null
  "$bench" --benchmark_filter='^BM_FirstCut/' --benchmark_format=json >"$work/cut$i.json" 2>/dev/null
done
"$bench" --benchmark_filter='^BM_TokenizeCorpus$' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/ours.json" 2>/dev/null

# jieba on the same texts: its load, then the best and median of five passes. The output is
# compared with the fixture, so a different jieba or dictionary shows instead of passing.
zstd -dc "$corpus" | "$py" -c '
import json, logging, re, statistics, sys, time
t0 = time.perf_counter()
import jieba
jieba.setLogLevel(logging.WARNING)
jieba.initialize()
load = time.perf_counter() - t0
escapes = {"\\\\": "\\", "\\t": "\t", "\\n": "\n", "\\r": "\r"}
def unescape(s):
    return re.sub(r"\\(?:[\\tnr]|u\{([0-9a-f]+)\})",
                  lambda m: escapes.get(m.group(0)) or chr(int(m.group(1), 16)), s)
rows = [l.split("\t") for l in sys.stdin.read().split("\n")[1:] if l]
texts = [unescape(r[0]) for r in rows]
expected = [unescape(r[1]) for r in rows]
chars = sum(map(len, texts))
differ = sum(" ".join(jieba.cut_for_search(t)) != e for t, e in zip(texts, expected))
times = []
for _ in range(5):
    start = time.perf_counter()
    for t in texts:
        " ".join(jieba.cut_for_search(t))
    times.append(time.perf_counter() - start)
json.dump({"version": jieba.__version__, "texts": len(texts), "chars": chars, "load": load,
           "differ": differ, "median": chars / statistics.median(times),
           "best": chars / min(times)}, sys.stdout)
' >"$work/python.json"

python3 - "$work" "$loads" <<'PY'
import json, statistics, sys
work, loads = sys.argv[1], int(sys.argv[2])
def fresh(name):
    return [json.load(open(f"{work}/{name}{i}.json"))["benchmarks"][0]["real_time"] for i in range(loads)]
first = fresh("first")
cut = fresh("cut")
ours = {b["aggregate_name"]: b for b in json.load(open(f"{work}/ours.json"))["benchmarks"]
        if b.get("run_type") == "aggregate"}
py = json.load(open(f"{work}/python.json"))
ours_median = ours["median"]["chars/s"]
ratio = ours_median / py["median"]
load_median, load_max = statistics.median(first), max(first)
print(f"corpus: {py['texts']} texts, {py['chars']} characters (jieba {py['version']}; "
      f"{py['differ']} texts where jieba now cuts otherwise than the fixture)")
print(f"ours:   {ours_median / 1e6:8.2f} M chars/s (median of 5)")
print(f"jieba:  {py['median'] / 1e6:8.2f} M chars/s (median of 5; best {py['best'] / 1e6:.2f} M)")
print(f"speed:  {ratio:8.1f}x jieba (target >= 20x)")
print(f"first load of the dictionary: median {load_median:.2f} ms, max {load_max:.2f} ms "
      f"over {loads} fresh processes; jieba's own load: {py['load'] * 1000:.0f} ms")
cut_median, cut_max = statistics.median(cut), max(cut)
print(f"first segmentation (load and one cut): median {cut_median:.2f} ms, max {cut_max:.2f} ms "
      f"over {loads} fresh processes (target < 2 ms)")
sys.exit(0 if ratio >= 20 and cut_max < 2 and py["differ"] == 0 else 1)
PY
