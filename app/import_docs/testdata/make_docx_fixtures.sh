#!/usr/bin/env bash
# Remakes the Word fixtures of app/import_docs/testdata/ with real producers: python3-docx
# writes the source documents, LibreOffice (headless) rewrites them as its own .docx and as a
# legacy .doc, pandoc turns LaTeX math into Office Math. Run from anywhere; needs the packages
# that scripts/bootstrap installs (libreoffice-writer-nogui, libreoffice-math-nogui, pandoc,
# python3-docx).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import struct, sys, zlib
from pathlib import Path
from docx import Document
from docx.shared import Cm

out = Path(sys.argv[1])

def png(width, height, rgb):
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

(out / "red.png").write_bytes(png(8, 8, (255, 0, 0)))

d = Document()
d.add_paragraph("1. 下列哪个数是质数？")
t = d.add_table(rows=2, cols=2)
for (i, j), text in {(0, 0): "甲", (0, 1): "乙", (1, 0): "3", (1, 1): "4"}.items():
    t.cell(i, j).text = text
d.add_paragraph("如图所示：")
d.add_picture(str(out / "red.png"), width=Cm(1))
d.add_paragraph("答案：B")
d.save(out / "table_picture.docx")
PY

# LibreOffice writes its own package (relationships, media names, drawing markup).
mkdir -p "$work/lo"
soffice --headless --norestore -env:UserInstallation="file://$work/profile" \
  --convert-to docx --outdir "$work/lo" "$work/table_picture.docx" >/dev/null 2>&1
cp "$work/lo/table_picture.docx" "$here/lo_table_picture.docx"
soffice --headless --norestore -env:UserInstallation="file://$work/profile" \
  --convert-to doc --outdir "$work/lo" "$work/table_picture.docx" >/dev/null 2>&1
cp "$work/lo/table_picture.doc" "$here/legacy.doc"

# The same package with a relationships part that breaks off inside its first element.
/usr/bin/python3 - "$here/lo_table_picture.docx" "$here/broken_rels.docx" <<'PY'
import sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        data = zin.read(info.filename)
        if info.filename == "word/_rels/document.xml.rels":
            data = data[: data.index(b"<Relationship ")] + b"<Relationship Id=\"rId2\" Target=\"media/x.png"
        zout.writestr(info, data)
PY

printf '%s\n' 'Math: $x^2$ $\frac12$ $\sqrt[3]{x}$ $\sum_{i=1}^n i$' >"$work/math.md"
pandoc "$work/math.md" -o "$here/pandoc_math.docx"
# LibreOffice's own Office Math (it needs libreoffice-math-nogui, else formulas are dropped).
soffice --headless --norestore -env:UserInstallation="file://$work/profile" \
  --convert-to docx --outdir "$work/lo" "$here/pandoc_math.docx" >/dev/null 2>&1
cp "$work/lo/pandoc_math.docx" "$here/lo_math.docx"
echo "fixtures written to $here"
