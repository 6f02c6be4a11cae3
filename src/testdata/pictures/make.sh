#!/bin/sh
# Makes the small picture files of the picture tests with ImageMagick (a real producer of
# each shape) and, for the Exif blocks, Python. Run from this folder; the files are kept in
# the repository, so the tests need neither.
set -eu
C=${CONVERT:-convert}
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' -depth 16 -density 300 -units PixelsPerInch PNG64:rgba16.png
$C -size 8x6 xc:none -fill black -draw 'circle 4,3 4,1' -colorspace Gray \
  -define png:bit-depth=16 -define png:color-type=4 PNG:greya16.png
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' -depth 16 PNG48:rgb16.png
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' -depth 8 PNG32:rgba8.png
$C -size 8x6 xc:white -fill black -draw 'circle 4,3 4,1' -colorspace Gray \
  -define png:bit-depth=16 -define png:color-type=0 PNG:grey16.png
$C -size 8x6 xc:none -fill red -draw 'circle 4,3 4,1' PNG8:palette-trns.png
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' -interlace PNG PNG24:interlaced.png
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' rgb.jpg
$C -size 8x6 xc:white -fill black -draw 'circle 4,3 4,1' -colorspace Gray grey.jpg
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' -colorspace CMYK cmyk.jpg
$C -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' -interlace JPEG progressive.jpg
cp rgb.jpg jpeg-named.png
# Six flat blocks of 16 x 16 (whole JPEG blocks, so that recompression keeps their colours):
# red, green, blue on top, yellow, magenta, cyan below. Turned any way, each lands elsewhere.
$C -size 48x32 xc:white -fill red -draw 'rectangle 0,0 15,15' -fill lime -draw 'rectangle 16,0 31,15' \
  -fill blue -draw 'rectangle 32,0 47,15' -fill yellow -draw 'rectangle 0,16 15,31' \
  -fill magenta -draw 'rectangle 16,16 31,31' -fill cyan -draw 'rectangle 32,16 47,31' \
  -quality 98 blocks.jpg
printf 'not a picture\n' > text.png
: > empty.png
# Cut inside the picture data, and a whole PNG without its end chunk.
head -c 90 rgba8.png > truncated.png
python3 - <<'EOF'
import struct
d = open("rgba8.png", "rb").read()
open("no-end.png", "wb").write(d[:d.rindex(b"IEND") - 4])
# A JPEG start marker followed by nothing a decoder can read.
open("bad-header.jpg", "wb").write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 40)
def exif(orientation, resolution, big):
    e = ">" if big else "<"
    entries = [struct.pack(e + "HHIHH", 0x0112, 3, 1, orientation, 0)]
    n = 4
    values = 8 + 2 + 12 * n + 4
    entries += [struct.pack(e + "HHII", 0x011A, 5, 1, values),
                struct.pack(e + "HHII", 0x011B, 5, 1, values + 8),
                struct.pack(e + "HHIHH", 0x0128, 3, 1, 3, 0)]
    head = (b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8)
    tiff = head + struct.pack(e + "H", n) + b"".join(entries) + struct.pack(e + "I", 0)
    tiff += struct.pack(e + "II", resolution, 1) + struct.pack(e + "II", resolution // 2, 1)
    return b"Exif\x00\x00" + tiff
def with_exif(src, dst, block):
    d = open(src, "rb").read()
    rest = d[2:]
    if rest[:2] == b"\xff\xe0":  # no JFIF header: the Exif block is what TeX reads
        rest = rest[2 + struct.unpack(">H", rest[2:4])[0]:]
    seg = b"\xff\xe1" + struct.pack(">H", len(block) + 2) + block
    open(dst, "wb").write(d[:2] + seg + rest)
with_exif("rgb.jpg", "turned-6.jpg", exif(6, 120, True))
with_exif("rgb.jpg", "turned-8-intel.jpg", exif(8, 120, False))
with_exif("rgb.jpg", "upright-1.jpg", exif(1, 120, True))
EOF
# The shapes every screen draws and TeX's driver cannot read: a GIF, an animated GIF whose first
# frame is the disc (the second a blue block), WebPs lossy and lossless with alpha, an SVG.
$C -size 8x6 xc:none -fill red -draw 'circle 4,3 4,1' still.gif
$C -delay 20 \( -size 8x6 xc:white -fill red -draw 'circle 4,3 4,1' \) \
  \( -size 8x6 xc:white -fill blue -draw 'rectangle 0,0 7,5' \) -loop 0 animated.gif
$C -size 8x6 xc:none -fill red -draw 'circle 4,3 4,1' -quality 90 lossy-alpha.webp
$C -size 8x6 xc:none -fill red -draw 'circle 4,3 4,1' -define webp:lossless=true lossless-alpha.webp
printf '<?xml version="1.0"?>\n<!-- a disc -->\n<svg xmlns="http://www.w3.org/2000/svg" width="8" height="6"><circle cx="4" cy="3" r="2" fill="red"/></svg>\n' > disc.svg
printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 80 60"><rect width="80" height="60" fill="blue"/></svg>\n' > view-box.svg
# Cut inside their data, and text under their names.
head -c 20 still.gif > truncated.gif
head -c 30 lossless-alpha.webp > truncated.webp
printf '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="6"><circle cx="4"' > truncated.svg
printf 'not a picture\n' > text.gif
