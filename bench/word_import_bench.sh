#!/usr/bin/env bash
# Times the Word import of a document with many small pictures (the import's snapshot of every
# picture in word/media/), without AI, into a fresh library folder. Run on demand (not in CI):
#   bench/word_import_bench.sh [pictures]          (default 9990)
# Two documents: one whose question block shows no picture (only the snapshot is written) and
# one that shows every picture (each is also staged, bound and written beside its candidate).
# Prints the driver's line per document, best of three runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$root/build}"
pictures="${1:-9990}"
runs=3

cmake --build "$build" --target kovrin_word_import_bench >/dev/null
driver="$build/bin/kovrin_word_import_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-word-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$pictures" <<'PY'
import struct, sys, zipfile, zlib
from pathlib import Path
out, n = Path(sys.argv[1]), int(sys.argv[2])

def png(seed):
    px = bytes(((seed >> 16) & 255, (seed >> 8) & 255, seed & 255))
    raw = b"".join(b"\0" + px * 2 for _ in range(2))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

ns = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"')
kind = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"
def para(t):
    return f"<w:p><w:r><w:t>{t}</w:t></w:r></w:p>"
for name, shown in (("unshown", False), ("shown", True)):
    body = [para("\\begin{question}"), para("看图回答：图中是什么颜色？")]
    rels = []
    for i in range(1, n + 1):
        rels.append(f'<Relationship Id="rId{i}" Type="{kind}" Target="media/image{i}.png"/>')
        if shown:
            body.append(f'<w:p><w:r><w:drawing><a:blip r:embed="rId{i}"/></w:drawing></w:r></w:p>')
    body.append(para("\\end{question}"))
    with zipfile.ZipFile(out / f"{name}.docx", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/'
                   '2006/content-types"><Default Extension="png" ContentType="image/png"/></Types>')
        z.writestr("word/document.xml", f'<?xml version="1.0" encoding="UTF-8"?><w:document {ns}>'
                                        f'<w:body>{"".join(body)}</w:body></w:document>')
        z.writestr("word/_rels/document.xml.rels",
                   '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/relationships">' + "".join(rels) + "</Relationships>")
        for i in range(1, n + 1):
            z.writestr(f"word/media/image{i}.png", png(i))
PY

for name in unshown shown; do
  best=""
  for run in $(seq "$runs"); do
    lib="$work/lib-$name-$run"
    mkdir -p "$lib"
    line="$("$driver" "$lib" "$work/$name.docx")"
    seconds="$(awk '{print $(NF-1)}' <<<"$line")"
    if [[ -z "$best" ]] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best="$seconds"
      best_line="$line"
    fi
    rm -rf "$lib"
  done
  echo "$name ($pictures pictures), best of $runs: $best_line"
done
