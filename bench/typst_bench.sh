#!/usr/bin/env bash
# The Typst worker path from C++ (render/typst_bench.cpp) beside the bare tools doing the same
# work: the engine alone in Node (bench/typst_bare.js, which sets the engine up as the worker
# does, gets the same warm-up and is handed only the files the worker would be handed), and
# pdftoppm -r 144 for page images.
# Run on demand (not in CI):  bench/typst_bench.sh
# Targets: the warm preview round trip within 1.5x of its bare floor (the engine's compile, PDF
# and plain SVG of the edit, plus pdftoppm's raw images of the pages the round trip rasterised);
# rasterising a page no slower than pdftoppm rasterises one (its process start and PDF parsing
# left out, as the path opens the PDF once; with and without the PNG encoding); each worker
# under 300 MB resident.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_render_bench
work="${TMPDIR:-/tmp}/kovrin-typst-bench"
mkdir -p "$work"
build/bin/kovrin_render_bench --benchmark_filter=Typst --benchmark_out="$work/path.json" \
  --benchmark_out_format=json

# The worker's environment, built from nothing (its clock freezing aside): the engine finds the
# same system fonts and no user ones.
bare_home="$work/bare-home"
mkdir -p "$bare_home"
bare_node() {
  env -i HOME="$bare_home" XDG_CACHE_HOME="$bare_home" XDG_DATA_HOME="$bare_home" \
    XDG_CONFIG_HOME="$bare_home" PATH=/usr/bin:/bin LANG=C.UTF-8 TZ=UTC node "$@"
}
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# Shell timings are means of 5, as the C++ figures are means of their iterations.
echo "--- bare Node engine"
sum=0
for _ in 1 2 3 4 5; do
  s=$(date +%s%N); bare_node bench/typst_bare.js cold >/dev/null; sum=$(( sum + $(ms_since "$s") ))
done
echo "cold start + compile \"x\" (mean of 5): $(( sum / 5 )) ms"
echo "$(( sum / 5 ))" >"$work/bare-cold.txt"
bare_node bench/typst_bare.js exam "$work" 20 | tee "$work/bare-exam.json"

echo "--- pdftoppm -r 144, PNG and raw PPM"
# Page 1 once, and page 1 ten times over in one document: the difference is what pdftoppm
# spends on one page image, its start and the parsing of the file left out.
qpdf --empty --pages "$work/exam.pdf" 1 -- "$work/page1.pdf"
qpdf --empty --pages "$work/exam.pdf" 1,1,1,1,1,1,1,1,1,1 -- "$work/page1x10.pdf"
mean_of_5() {
  local sum=0 s
  for _ in 1 2 3 4 5; do
    rm -f "$work"/pdftoppm-*
    s=$(date +%s%N); pdftoppm -r 144 "$@" "$work/pdftoppm"; sum=$(( sum + $(ms_since "$s") ))
  done
  rm -f "$work"/pdftoppm-*
  echo $(( sum / 5 ))
}
one=$(mean_of_5 -png "$work/page1.pdf")
ten=$(mean_of_5 -png "$work/page1x10.pdf")
one_raw=$(mean_of_5 "$work/page1.pdf")
ten_raw=$(mean_of_5 "$work/page1x10.pdf")
echo "pdftoppm -png, one page, start included (mean of 5): ${one} ms; ten times over: ${ten} ms"
echo "pdftoppm (PPM), one page, start included (mean of 5): ${one_raw} ms; ten times over: ${ten_raw} ms"

python3 - "$work" "$one" "$ten" "$one_raw" "$ten_raw" <<'EOF'
import json, sys
work, one, ten, one_raw, ten_raw = sys.argv[1], *map(float, sys.argv[2:6])
path = {b["name"].split("/")[0]: b for b in json.load(open(f"{work}/path.json"))["benchmarks"]}
bare = json.load(open(f"{work}/bare-exam.json"))
cold = float(open(f"{work}/bare-cold.txt").read())
per_page = (ten - one) / 9
per_page_raw = (ten_raw - one_raw) / 9
def ms(name):
    b = path[name]
    return b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
warm = path["BM_TypstWarmPreviewAfterEdit"]
refreshed = warm.get("refreshed_pages", 1)
first = path["BM_TypstFirstPreview"]
pages = first.get("pages", bare["pages"])
rows = [
    ("cold worker start + \"x\"", ms("BM_TypstColdWorkerStart"), cold),
    ("first preview (all pages rasterised)", ms("BM_TypstFirstPreview"),
     bare["first_compile_pdf_svg_ms"] + pages * per_page_raw),
    (f"warm preview after an edit ({refreshed:g} page(s) rasterised)",
     ms("BM_TypstWarmPreviewAfterEdit"),
     bare["warm_compile_pdf_svg_ms"] + refreshed * per_page_raw),
    ("one page image at 144 dpi (PNG)", ms("BM_TypstRasterisePage"), per_page),
    ("one page at 144 dpi, no PNG (pdftoppm: PPM)", ms("BM_TypstRasterisePageWithoutPng"),
     per_page_raw),
]
print("--- the path beside its bare floor")
print(f"{'step':48} {'path ms':>9} {'bare ms':>9} {'ratio':>6}")
for name, p, b in rows:
    print(f"{name:48} {p:9.1f} {b:9.1f} {p / b if b > 0 else float('nan'):6.2f}")
print(f"(bare floor: the engine alone in Node, changed files {bare['changed_files']}, plus "
      f"pdftoppm's raw page images for the previews; pdftoppm {per_page:.1f} ms a PNG page, "
      f"{per_page_raw:.1f} ms a PPM page, its start and parsing left out; the path writes PNG "
      f"at compression level 1, pdftoppm at its default)")
EOF
