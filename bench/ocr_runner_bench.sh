#!/usr/bin/env bash
# The OCR job runner's own overhead: a PAGES-page PDF (default 100) with a warm page cache and an
# instant chat fake on 127.0.0.1, through the whole runner, beside the same page groups sent
# straight through the AI split, the candidate building and the staging (no job database, locks,
# leases or checkpoints). Reports time per page group and peak memory (GNU time) of both, medians
# of RUNS alternating runs (default 5). Run on demand (not in CI):
#   bench/ocr_runner_bench.sh [pages]
# Target: the runner's own part, (runner - direct) / runner, under 10 %.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
pages="${1:-100}"
runs="${RUNS:-5}"

cmake --build "$build" --target kovrin_ocr_runner_bench >/dev/null
driver="$build/bin/kovrin_ocr_runner_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-ocr-runner-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The PDF: one hand-written page repeated by qpdf.
printf '%s' '%PDF-1.4
1 0 obj
<< /Type /Catalog /Pages 2 0 R >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R] /Count 1 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>
endobj
trailer
<< /Root 1 0 R >>
%%EOF
' > "$work/one.pdf"
qpdf --empty --pages $(for _ in $(seq "$pages"); do printf '%s 1 ' "$work/one.pdf"; done) -- "$work/doc.pdf" 2>/dev/null || true
echo "document: $(qpdf --show-npages "$work/doc.pdf") pages"

# The two modes alternate, so that a busy machine slows both alike; the medians count.
: >"$work/runner.txt"
: >"$work/direct.txt"
for _ in $(seq "$runs"); do
  for mode in runner direct; do
    line="$(/usr/bin/time -f 'peak_kib=%M user_s=%U sys_s=%S' "$driver" "$mode" "$pages" "$work" 2>"$work/time")"
    echo "$line $(grep -o 'peak_kib=.*' "$work/time")" >>"$work/$mode.txt"
  done
done
median() {  # field name, file
  sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
for mode in runner direct; do
  printf '%s: groups=%s per_group_ms=%s total_ms=%s peak_kib=%s user_s=%s sys_s=%s (median of %s)\n' \
    "$mode" "$(median groups "$work/$mode.txt")" "$(median per_group_ms "$work/$mode.txt")" \
    "$(median total_ms "$work/$mode.txt")" "$(median peak_kib "$work/$mode.txt")" \
    "$(median user_s "$work/$mode.txt")" "$(median sys_s "$work/$mode.txt")" "$runs"
done
r="$(median total_ms "$work/runner.txt")"
d="$(median total_ms "$work/direct.txt")"
awk -v r="$r" -v d="$d" 'BEGIN { printf "runner overhead (wall): %.1f ms of %.1f ms = %.1f %% (target < 10 %%)\n", r - d, r, 100 * (r - d) / r }'
# The wall times are dominated by the staging's fsyncs and swing with the machine's load; the
# runner's own user CPU (its locks, leases and statements) is the steadier figure.
ru="$(median user_s "$work/runner.txt")"
du="$(median user_s "$work/direct.txt")"
awk -v ru="$ru" -v du="$du" -v r="$r" 'BEGIN { printf "runner overhead (user CPU): %.0f ms = %.1f %% of the runner wall time\n", 1000 * (ru - du), 100000 * (ru - du) / r }'
