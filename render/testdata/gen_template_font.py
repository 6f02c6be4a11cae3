#!/usr/bin/python3
# Writes template-font.ttf: Debian's DejaVu Sans cut down to the letters A to Z, keeping the
# family name "DejaVu Sans" but with its own PostScript name "KovrinTemplateSans", so a test can
# tell from a PDF's font list whether the template folder's face won over the system's one.
# Needs fonts-dejavu-core and python3-fonttools; run from this folder.
from fontTools import subset
from fontTools.ttLib import TTFont

src = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
opts = subset.Options()
opts.name_IDs = ["*"]
opts.notdef_outline = True
font = TTFont(src)
sub = subset.Subsetter(options=opts)
sub.populate(text="ABCDEFGHIJKLMNOPQRSTUVWXYZ ")
sub.subset(font)
for rec in font["name"].names:
    if rec.nameID == 6:
        rec.string = "KovrinTemplateSans"
    elif rec.nameID in (3, 4):
        rec.string = "Kovrin Template Sans"
font.save("template-font.ttf")
