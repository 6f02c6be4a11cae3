#!/usr/bin/python3
"""hostile_zip.py KIND OUT: writes a zip archive that crosses (or sits exactly at) one archive
limit of the workbook reader. KIND is entries-10000, entries-10001, ratio,
declared-20mib, declared-over, declared-total, lying-size."""
import random
import struct
import sys
import zipfile

kind, out = sys.argv[1], sys.argv[2]
MiB = 1024 * 1024


with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    if kind.startswith("entries-"):
        for i in range(int(kind.split("-")[1])):
            z.writestr(zipfile.ZipInfo(f"e/{i}"), b"", zipfile.ZIP_STORED)
    elif kind == "ratio":
        # Random-looking bytes would not compress; a run of zeros compresses far past 100:1.
        z.writestr("xl/blob.bin", b"\0" * (2 * MiB))
    elif kind == "declared-20mib":
        z.writestr("xl/a.bin", b"\0" * (20 * MiB), zipfile.ZIP_STORED)
    elif kind == "declared-over":
        z.writestr("xl/a.bin", b"\0" * (20 * MiB + 1), zipfile.ZIP_STORED)
    elif kind == "declared-total":
        # 5.5 MiB each, compressing about 8:1 (under the ratio limit, and the file under
        # 50 MiB): the 19th brings the declared total to 104.5 MiB.
        rng = random.Random(43)
        chunk = bytes(rng.getrandbits(8) if i % 16 == 0 else 0 for i in range(11 * MiB // 2))
        for i in range(19):
            z.writestr(f"xl/p{i}.bin", chunk)
    elif kind == "lying-size":
        z.writestr("xl/lie.bin", b"\0" * (1 * MiB))

if kind == "lying-size":
    # The central directory and the local header declare 1,000 bytes for an entry that
    # inflates to 1 MiB.
    data = bytearray(open(out, "rb").read())
    size = struct.pack("<I", 1 * MiB)
    small = struct.pack("<I", 1000)
    data = data.replace(size, small)
    open(out, "wb").write(bytes(data))
