#!/usr/bin/env python3
"""Writes the Word documents of the Word import's tests into the folder given (python3-docx):

    shown_unused.docx  one question block showing image1.png; image2.jpeg embedded but unused
    plain.docx         two numbered questions without question blocks, for AI structuring
    no_document.docx   the same package without word/document.xml
    windows.docx       three numbered questions: image1.png after the first, image2.png after
                       the second and again after the third
"""
import struct, sys, zipfile, zlib
from pathlib import Path
from docx import Document

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)


def png(rgb):
    raw = b"".join(b"\0" + bytes(rgb) * 4 for _ in range(4))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


(out / "pic.png").write_bytes(png((0, 128, 255)))
d = Document()
d.add_paragraph("\\begin{question}")
d.add_paragraph("看图回答：图中是什么颜色？")
d.add_picture(str(out / "pic.png"))
d.add_paragraph("\\end{question}")
d.save(out / "shown.docx")
with zipfile.ZipFile(out / "shown.docx") as zin, \
        zipfile.ZipFile(out / "shown_unused.docx", "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        zout.writestr(info, zin.read(info.filename))
    zout.writestr("word/media/image2.jpeg", b"\xff\xd8\xff\xe0 not shown")
with zipfile.ZipFile(out / "shown.docx") as zin, \
        zipfile.ZipFile(out / "no_document.docx", "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        if info.filename != "word/document.xml":
            zout.writestr(info, zin.read(info.filename))

d = Document()
d.add_paragraph("1. 第一题的题干")
d.add_paragraph("2. 第二题的题干")
d.save(out / "plain.docx")

(out / "a.png").write_bytes(png((255, 0, 0)))
(out / "b.png").write_bytes(png((0, 255, 0)))
d = Document()
d.add_paragraph("1. 甲题的题干")
d.add_picture(str(out / "a.png"))
d.add_paragraph("2. 乙题的题干")
d.add_picture(str(out / "b.png"))
d.add_paragraph("3. 丙题的题干")
d.add_picture(str(out / "b.png"))
d.save(out / "windows.docx")
