#!/usr/bin/python3
"""pad_workbook.py SRC DST SIZE: copies the workbook SRC to DST with stored entries of random
bytes and an archive comment added, so that DST is exactly SIZE bytes and still passes the
archive limits (no entry above 20 MiB, ratio 1)."""
import os
import sys
import zipfile

src, dst, size = sys.argv[1], sys.argv[2], int(sys.argv[3])


def write(comment_len, filler):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info, zin.read(info.filename))
        for i, chunk in enumerate(filler):
            zout.writestr(zipfile.ZipInfo(f"customXml/pad{i}.bin"), chunk, zipfile.ZIP_STORED)
        zout.comment = b"x" * comment_len
    return os.path.getsize(dst)


base = os.path.getsize(src)
room = size - base - 40_000  # left for headers and the comment
block = 16 * 1024 * 1024
filler = [os.urandom(min(block, room - i)) for i in range(0, room, block)]
got = write(0, filler)
pad = size - got
if pad < 0 or pad > 65535:
    sys.exit(f"cannot pad {got} to {size}")
if write(pad, filler) != size:
    sys.exit("size mismatch")
