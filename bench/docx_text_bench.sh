#!/usr/bin/env bash
# Times reading the text of a 300-page LibreOffice-made .docx (paragraphs, tables, formulas,
# pictures) beside the bare streaming parse of its main part by libxml2:
#   unzip -p doc.docx word/document.xml | xmllint --stream --noout -
# and reports the peak memory of both (GNU time). Run on demand (not in CI):
#   bench/docx_text_bench.sh [pages]
# The document is made by pandoc (Office Math from LaTeX) and rewritten by LibreOffice.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
pages="${1:-300}"
runs=5

cmake --build "$build" --target kovrin_docx_text >/dev/null
driver="$build/bin/kovrin_docx_text"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-docx-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$pages" <<'PY'
import struct, sys, zlib
from pathlib import Path
out, pages = Path(sys.argv[1]), int(sys.argv[2])

def png(seed):
    w = h = 32
    raw = b"".join(b"\0" + b"".join(bytes(((x * seed) % 256, (y * 7) % 256, seed % 256))
                                    for x in range(w)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

lines = []
for p in range(pages):
    (out / f"fig{p}.png").write_bytes(png(p + 1))
    lines.append(f"# 第 {p + 1} 页\n")
    for q in range(8):
        n = p * 8 + q + 1
        # LibreOffice loads every formula as an object of its own, slowly: two per question.
        formula = ["$x^{2}+%d$" % q, "$\\frac{%d}{2}$" % q, "$\\sqrt[3]{x}$",
                   "$\\sum_{i=1}^{n} i$"]
        lines.append(f"{n}. 已知函数 {formula[q % 4]}，求其在区间上的最大值与最小值，并说明单调性，"
                     f"再比较 {formula[(q + 1) % 4]} 与零的大小关系，写出完整的推理过程。"
                     "设计意图：考查函数性质与运算能力，难度中等，建议用时五分钟。\n")
    lines.append("| 选项 | 内容 | 分值 |\n|---|---|---|\n| A | 一 | 1 |\n| B | 二 | 2 |\n| C | 三 | 3 |\n")
    lines.append(f"![图 {p + 1}](fig{p}.png)\n")
    lines.append("\\newpage\n")
(out / "doc.md").write_text("\n".join(lines), encoding="utf-8")
PY
(cd "$work" && pandoc doc.md -o pandoc.docx)
mkdir -p "$work/lo"
soffice --headless --norestore -env:UserInstallation="file://$work/profile" \
  --convert-to docx --outdir "$work/lo" "$work/pandoc.docx" >/dev/null 2>&1
doc="$work/lo/pandoc.docx"
echo "document: $(stat -c %s "$doc") bytes, word/document.xml $(unzip -p "$doc" word/document.xml | wc -c) bytes"
"$driver" "$doc"

time_ms() {
  local best=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    bash -c "$1" >/dev/null
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    if [[ -z "$best" || "$ms" -lt "$best" ]]; then best="$ms"; fi
  done
  echo "$best"
}
peak_kb() { /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }

ours="'$driver' '$doc'"
bare="unzip -p '$doc' word/document.xml | xmllint --stream --noout -"
t_ours=$(time_ms "$ours")
t_bare=$(time_ms "$bare")
echo "kovrin text (guard + parse + text): best of $runs ${t_ours} ms, peak $(peak_kb "$ours") kB"
echo "unzip | xmllint --stream:           best of $runs ${t_bare} ms, peak $(peak_kb "$bare") kB"
awk -v a="$t_ours" -v b="$t_bare" 'BEGIN { if (b > 0) printf "ratio %.2f (target: within 2)\n", a / b }'
