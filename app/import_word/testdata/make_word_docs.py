#!/usr/bin/env python3
"""Writes the Word documents of the Word import's tests into the folder given (python3-docx):

    shown_unused.docx  one question block showing image1.png; image2.jpeg embedded but unused
    plain.docx         two numbered questions without question blocks, for AI structuring
    no_document.docx   the same package without word/document.xml
    windows.docx       three numbered questions: image1.png after the first, image2.png after
                       the second and again after the third
    names.docx         one question block showing a..b.png and "..", with pictures named
                       a..b.png, ..b.png, b..png, "..", one with a backslash and two with a
                       line break (CR, LF)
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

# names.docx: one question block showing a..b.png and the picture named "..", and pictures
# whose names hold dots, a backslash or line breaks in word/media/.
W = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
     'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"')
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"


def para(text):
    return f"<w:p><w:r><w:t>{text}</w:t></w:r></w:p>"


def picture(rid):
    return f'<w:p><w:r><w:drawing><a:blip r:embed="{rid}"/></w:drawing></w:r></w:p>'


body = (para("\\begin{question}") + para("看图回答：两张图各是什么？") + picture("rId1") +
        picture("rId2") + para("\\end{question}"))
with zipfile.ZipFile(out / "names.docx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml",
               '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
               'content-types"><Default Extension="png" ContentType="image/png"/></Types>')
    z.writestr("word/document.xml",
               f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{body}</w:body>'
               "</w:document>")
    z.writestr("word/_rels/document.xml.rels",
               '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
               f'package/2006/relationships"><Relationship Id="rId1" Type="{REL}" '
               f'Target="media/a..b.png"/><Relationship Id="rId2" Type="{REL}" Target="media/.."/>'
               "</Relationships>")
    for i, name in enumerate(["a..b.png", "..b.png", "b..png", "..", "a\\b.png", "a\rb.png",
                              "a\nb.png"]):
        z.writestr("word/media/" + name, png((10 * i, 20, 30)))
