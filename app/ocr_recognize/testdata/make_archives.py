#!/usr/bin/env python3
"""Writes the MinerU result archives the archive tests read, into the folder given."""
import json
import os
import struct
import sys
import zipfile

out = sys.argv[1]
D = zipfile.ZIP_DEFLATED
S = zipfile.ZIP_STORED


def make(name, entries, method=D):
    with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
        for entry_name, data in entries:
            z.writestr(entry_name, data)


def patch_sizes(name, entry, declared):
    """Rewrites the uncompressed size of `entry` in its local header and directory record."""
    path = os.path.join(out, name)
    data = bytearray(open(path, "rb").read())
    raw = entry.encode()
    pos = 0
    while True:
        pos = data.find(b"PK\x03\x04", pos)
        if pos < 0:
            break
        nlen = struct.unpack_from("<H", data, pos + 26)[0]
        if data[pos + 30:pos + 30 + nlen] == raw:
            struct.pack_into("<I", data, pos + 22, declared)
        pos += 4
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        nlen = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + nlen] == raw:
            struct.pack_into("<I", data, pos + 24, declared)
        pos += 4
    open(path, "wb").write(data)


def content_list(pages, text):
    return json.dumps([{"page_idx": i, "text": text} for i in range(pages)])


make("layout_only.zip", [("auto/layout.md", "版面 markdown"), ("auto/x.txt", "n")])
make("empty_then_full.zip", [("a/full.md", ""), ("b/full.md", "第二份")])
make("not_utf8.zip", [("full.md", "题目".encode("gbk"))])
make("not_utf8_then_layout.zip", [("full.md", "题目".encode("gbk")), ("auto/layout.md", "版面")])
make("list_no_md.zip", [("content_list.json", content_list(2, "t"))])
make("bad_list.zip", [("full.md", "md"), ("auto/content_list.json", "{not json")])
make("lists.zip", [
    ("full.md", "md"),
    ("a_content_list.json", content_list(10, "aaaa")),
    ("b/content_list_v2.json", content_list(10, "bbbbbbbb")),
    ("c/Content_List.json", content_list(10, "cccccccc")),
])
make("eleven.zip", [
    ("full.md", "md"),
    ("x/content_list.json", content_list(10, "long text " * 50)),
    ("y/content_list.json", content_list(11, "")),
])
make("entries_2000.zip", [("full.md", "md")] + [(f"f/{i}.txt", "") for i in range(1999)])
make("entries_2001.zip", [("full.md", "md")] + [(f"f/{i}.txt", "") for i in range(2000)])
make("declared_60m.zip", [("full.md", b"\0" * 60_000_000)])
make("declared_exact.zip", [("full.md", b"m" * 52_428_800)], S)
make("big_pdf.zip", [("full.md", "md"), ("source.pdf", b"\0" * 60_000_000)])
make("understated.zip", [("full.md", b"a" * (60 * 1024 * 1024))])
patch_sizes("understated.zip", "full.md", 1024 * 1024)
make("ratio.zip", [("full.md", "md"), ("r101.png", os.urandom(1000)), ("r100.png", os.urandom(1000))], S)
patch_sizes("ratio.zip", "r101.png", 101_000)
make("ratio100.zip", [("full.md", "md"), ("r100.png", os.urandom(1000))], S)
patch_sizes("ratio100.zip", "r100.png", 100_000)
make("images.zip", [
    ("full.md", "md"),
    ("a/x.png", b"png-a"),
    ("b/x.png", b"png-b"),
    ("images/A.PNG", b"A"),
    ("doc.pdf", b"%PDF"),
    ("pic.bmp", b"BM"),
    ("noext", b"n"),
    ("y.png", b"y"),
])
make("clash.zip", [("full.md", "md"), ("a/x.png", b"1"), ("b/x.png", b"2")])
# An image whose own name equals the hashed name given to an earlier one.
import hashlib
hashed = "x--" + hashlib.sha256(b"a/x.png").hexdigest()[:12] + ".png"
make("clash.zip", [("full.md", "md"), ("a/x.png", b"1"), ("b/x.png", b"2"), ("c/" + hashed, b"3")])
# A name that is not UTF-8: CP437 0x82 is é.
make("cp437.zip", [("full.md", "md"), ("cafX.png", b"img")])
path = os.path.join(out, "cp437.zip")
data = open(path, "rb").read()
open(path, "wb").write(data.replace(b"cafX.png", b"caf\x82.png"))
