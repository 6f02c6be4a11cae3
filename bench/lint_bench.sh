#!/usr/bin/env bash
# Times `kovrin lint` over 10,000 generated question files beside `cat` of the same files.
# Run on demand (not in CI):  bench/lint_bench.sh [file-count]
# Uses hyperfine when installed, else a loop over `date +%s%N`. KOVRIN_BIN overrides the
# program (default: build/bin/kovrin of this checkout).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
count="${1:-10000}"
runs=10

if [[ ! -x "$bin" ]]; then
  echo "no program at $bin; build first" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-lint-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
lib="$work/lib"

# A library-shaped tree: items/<id>.q/source.kvq, choice, fill-in and worked questions mixed.
python3 - "$lib" "$count" <<'PY'
import os, sys
lib, n = sys.argv[1], int(sys.argv[2])
kinds = [
    ("单选题", "[B]",
     "下列函数中，在区间 $(0,+\\infty)$ 上单调递增的是 \\paren\n"
     "\\begin{choices}\n\\item $y=-x$\n\\item* $y=x^2$\n\\item $y=\\frac{1}{x}$\n"
     "\\item $y=-x^2$\n\\end{choices}\n"),
    ("填空题", "[3, 4]",
     "已知直角三角形两直角边之和为 7，面积为 6，则两直角边分别为 \\fillin[3] 和 \\fillin[4]。\n"),
    ("解答题", None,
     "已知数列 $\\{a_n\\}$ 满足 $a_1=1$，$a_{n+1}=2a_n+1$。\n"
     "\\begin{problem}\n求 $a_2, a_3$ 的值；\n\\end{problem}\n"
     "\\begin{problem}\n求数列的通项公式。\n\\end{problem}\n"),
]
for i in range(n):
    qid = f"q-{i:06d}"
    typ, ans, body = kinds[i % len(kinds)]
    d = os.path.join(lib, "items", f"{qid}.q")
    os.makedirs(d, exist_ok=True)
    meta = ["%%KOVRIN-META v=0.1", f"%% id: {qid}", f"%% type: {typ}", "%% subject: 数学",
            "%% difficulty: 40", "%% tags: [函数, 数列]"]
    if ans:
        meta.append(f"%% answer: {ans}")
    meta.append("%%END-META")
    text = "\n".join(meta) + "\n\\begin{question}\n" + body + "\\end{question}\n" \
        "\\begin{solution}\n略。\n\\end{solution}\n"
    with open(os.path.join(d, "source.kvq"), "w", encoding="utf-8") as f:
        f.write(text)
PY

lint_cmd="'$bin' lint '$lib' >/dev/null"
cat_cmd="find '$lib' -name '*.kvq' -print0 | xargs -0 cat >/dev/null"

# Findings do not matter here, only the time; check once that the run reached every file.
scanned="$("$bin" lint "$lib" | tail -n 1 | grep -o '扫描 [0-9]* 个文件' || true)"
echo "lint over $count files: ${scanned:-?}"

mean_seconds() {  # command -> mean wall seconds over $runs runs
  local cmd="$1"
  if command -v hyperfine >/dev/null 2>&1; then
    local json="$work/hf.json"
    hyperfine --warmup 2 --runs "$runs" --export-json "$json" "$cmd" >/dev/null 2>&1
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$json"
  else
    bash -c "$cmd"; bash -c "$cmd"
    local total=0 start end
    for ((r = 0; r < runs; r++)); do
      start=$(date +%s%N); bash -c "$cmd"; end=$(date +%s%N)
      total=$((total + end - start))
    done
    python3 -c "print($total / $runs / 1e9)"
  fi
}

lint_s="$(mean_seconds "$lint_cmd")"
cat_s="$(mean_seconds "$cat_cmd")"
python3 - "$count" "$lint_s" "$cat_s" <<'PY'
import sys
n, lint_s, cat_s = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"kovrin lint: {lint_s*1000:8.1f} ms  {n/lint_s:10.0f} files/s")
print(f"cat:         {cat_s*1000:8.1f} ms  {n/cat_s:10.0f} files/s")
print(f"ratio lint/cat: {lint_s/cat_s:.2f}x (target <= 3x)")
PY
