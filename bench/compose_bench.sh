#!/usr/bin/env bash
# Times `kovrin compose --out` of a 20-question plan, whole process, on a library generated as
# bench/scan_bench.sh generates it (10,000 questions by default) and scanned once: the first run
# (cold: no engine worker running, page cache as the scan left it) and the best of the next
# runs, beside the parts the time is made of: process start (`kovrin version`), compose without
# --out (index lookups and the record write), and the bare engine start with a trivial compile
# (bench/typst_bare.js cold).
# Run on demand (not in CI):  bench/compose_bench.sh [question-count]
# KOVRIN_BIN overrides the program (default: build/bin/kovrin of this checkout); RUNS the
# number of warm runs (default 5; the best counts).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
runs="${RUNS:-5}"
count="${1:-10000}"

if [[ ! -x "$bin" ]]; then
  echo "no program at $bin; build first" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-compose-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$work" "$runs" "$count" "$root" <<'PY'
import json, os, random, subprocess, sys, time

bin_path, work, runs, n, root = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.path.insert(0, os.path.join(root, "bench"))
from bench_library import generate  # noqa: E402
env = dict(os.environ, KOVRIN_EXAM_ZH=os.path.join(root, "resources", "exam-zh"))

lib = os.path.join(work, "lib")
generate(lib, n)
subprocess.run([bin_path, "scan", lib], check=True, capture_output=True)

# 20 questions spread over the library, 5 points each.
step = max(1, n // 20)
items = [[f"q{i * step:07d}", 5] for i in range(20)]
plan = {"name": "基准卷", "subject": "数学", "totalScore": 100, "variant": "student",
        "groups": [{"title": "一、选择题", "items": items}]}
plan_path = os.path.join(work, "plan.json")
with open(plan_path, "w", encoding="utf-8") as f:
    json.dump(plan, f, ensure_ascii=False)
out_pdf = os.path.join(work, "out.pdf")


def timed(args, **kw):
    start = time.perf_counter()
    r = subprocess.run(args, capture_output=True, text=True, env=env, **kw)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)} failed: {r.stderr}")
    return elapsed


compose = [bin_path, "compose", "--lib", lib, "--plan", plan_path]
cold = timed(compose + ["--out", out_pdf])
warm = min(timed(compose + ["--out", out_pdf]) for _ in range(runs))
record_only = min(timed(compose) for _ in range(runs))
start_only = min(timed([bin_path, "version"]) for _ in range(runs))
bare = min(timed(["node", os.path.join(root, "bench", "typst_bare.js"), "cold"])
           for _ in range(runs))
info = subprocess.run(["pdfinfo", out_pdf], capture_output=True, text=True).stdout.splitlines()
pages = next((l.split()[-1] for l in info if l.startswith("Pages:")), "?")
# A Typst failure falls back to XeLaTeX; the creator says which engine made the paper.
creator = next((l.split(":", 1)[1].strip() for l in info if l.startswith("Creator:")), "?")

print(f"library: {n} questions; plan: 20 questions; PDF: {pages} pages by {creator}")
print(f"  compose --out, cold          {cold * 1000:8.0f} ms")
print(f"  compose --out, again (best)  {warm * 1000:8.0f} ms")
print(f"  compose without --out        {record_only * 1000:8.0f} ms  (process, index, record)")
print(f"  kovrin version               {start_only * 1000:8.0f} ms  (process start)")
print(f"  bare engine start + compile  {bare * 1000:8.0f} ms  (node bench/typst_bare.js cold)")
print(f"  render and copy              {(warm - record_only) * 1000:8.0f} ms  (again - without --out)")
PY
