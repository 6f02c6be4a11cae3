#!/usr/bin/env python3
"""Writes the zip archives that the archive guard's tests read, into the folder given.

Hostile archives are made with zipfile and then patched where zipfile will not lie: a central
directory (and local header) that under-declares an entry's size, a wrong CRC-32, names stored
as code page 437 bytes.

    make_zips.py OUT_DIR
"""
import random
import struct
import sys
import zipfile
import zlib
from pathlib import Path

MIB = 1024 * 1024


def patch(path, name, size=None, crc=None, raw_name=None):
    """Rewrites the declared size, CRC-32 or name bytes of entry `name` in both its local
    header and its central-directory record."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    encoded = name.encode("utf-8")
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    central = data.find(b"PK\x01\x02")
    while central >= 0:
        nlen = struct.unpack_from("<H", data, central + 28)[0]
        if bytes(data[central + 46:central + 46 + nlen]) == encoded:
            break
        central = data.find(b"PK\x01\x02", central + 4)
    assert central >= 0, name
    if size is not None:
        struct.pack_into("<I", data, local + 22, size)
        struct.pack_into("<I", data, central + 24, size)
    if crc is not None:
        struct.pack_into("<I", data, local + 14, crc)
        struct.pack_into("<I", data, central + 16, crc)
    if raw_name is not None:
        assert len(raw_name) == len(encoded)
        data[local + 30:local + 30 + len(encoded)] = raw_name
        data[central + 46:central + 46 + len(encoded)] = raw_name
    path.write_bytes(bytes(data))


def deflated_size(data):
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return len(c.compress(data) + c.flush())


def data_compressing_to(size, packed):
    """`size` bytes that zipfile deflates to exactly `packed` bytes: a random head, then
    zeros; the head's length is searched."""
    rnd = random.Random(7)
    head = rnd.randbytes(size)
    for n in range(0, size):
        data = head[:n] + b"\0" * (size - n)
        if deflated_size(data) == packed:
            return data
    raise SystemExit(f"no data of {size} bytes deflates to {packed}")


def moderately_compressible(size, seed=1):
    """About 60:1 under deflate: 64 random bytes in every 4 KiB."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rnd.randbytes(64) + b"\0" * 4032
    return bytes(out[:size])


def write(path, entries, method=zipfile.ZIP_DEFLATED, level=None):
    with zipfile.ZipFile(path, "w", method, compresslevel=level) as z:
        for name, data in entries:
            z.writestr(name, data)


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    write(out / "entries_10000.zip", ((f"f{i}", b"x") for i in range(10000)), zipfile.ZIP_STORED)
    write(out / "entries_10001.zip", ((f"f{i}", b"x") for i in range(10001)), zipfile.ZIP_STORED)

    write(out / "ratio_100.zip", [("a.bin", data_compressing_to(10099, 100))])
    write(out / "ratio_101.zip", [("a.bin", data_compressing_to(10100, 100))])

    # 5.5 MiB each: eighteen make 99 MiB, the nineteenth 104.5 MiB.
    chunk = moderately_compressible(5 * MIB + MIB // 2)
    write(out / "declared_total.zip", ((f"part{i:02}.bin", chunk) for i in range(19)), level=1)

    twenty = moderately_compressible(20 * MIB, seed=2)
    write(out / "declared_20mib.zip", [("big.bin", twenty)], level=1)
    write(out / "declared_over_20mib.zip", [("big.bin", twenty[:1000])])
    patch(out / "declared_over_20mib.zip", "big.bin", size=20 * MIB + 1)

    # Declares 1 MiB, inflates to 30 MiB.
    write(out / "lying.zip", [("small.txt", b"ok"), ("bomb.bin", b"\0" * (30 * MIB))])
    patch(out / "lying.zip", "bomb.bin", size=MIB)
    # Declared sizes under 1 MiB, in bytes and in KiB.
    write(out / "lying_bytes.zip", [("bomb.bin", b"\0" * MIB)])
    patch(out / "lying_bytes.zip", "bomb.bin", size=100)
    write(out / "lying_kib.zip", [("bomb.bin", moderately_compressible(2 * MIB, seed=3))], level=1)
    patch(out / "lying_kib.zip", "bomb.bin", size=300 * 1024 + 5)

    write(out / "bad_crc.zip", [("a.txt", b"hello " * 100), ("b.txt", b"after")])
    with zipfile.ZipFile(out / "bad_crc.zip") as z:
        good = z.getinfo("a.txt").CRC
    patch(out / "bad_crc.zip", "a.txt", crc=good ^ 1)

    write(out / "names.zip", [
        ("word/media/image2.png", b"2"),
        ("word/media/image10.png", b"10"),
        ("word/media/image1.png", b"1"),
        ("word/media/@@.png", b"cp437"),
        ("word/media/sub/a.png", b"deeper"),
        ("word/media/", b""),
        ("Word/media/a.png", b"case"),
        ("word/mediax.png", b"prefix"),
        ("word/document.xml", "<w:document>中文</w:document>".encode()),
        ("word/latin1.xml", b"caf\xe9"),
    ])
    patch(out / "names.zip", "word/media/@@.png", raw_name=b"word/media/\x80\x82.png")

    (out / "not_a_zip.zip").write_bytes(b"PK\x03\x04" + b"\0" * 40)
    (out / "done").write_text("ok")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
