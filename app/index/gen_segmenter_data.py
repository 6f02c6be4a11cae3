#!/usr/bin/env python3
"""Converts the jieba dictionary and HMM tables into the word segmenter's built-in data.

Reads dict.txt and finalseg/prob_{start,trans,emit}.py of an installed python3-jieba and
writes, into --out-dir:
  segmenter_data.zst  the zstd-compressed blob (layout below);
  segmenter_data.cpp  a translation unit that embeds the blob with .incbin and names its
                      version, so the program carries the data without a huge array literal.

The prefix dictionary is built exactly as jieba builds it (a later line for the same word
replaces its frequency, the total sums every line, every prefix of a word is present with
frequency 0 unless it is a word itself), then laid out as a trie in breadth-first order with
each node's children contiguous and sorted by code point.

Blob layout, little-endian, varint = unsigned LEB128:
  "KSEG", u32 format (1), u64 total frequency, u32 node count (root included)
  node count varints: number of children of each node, in trie order
  node count - 1 varints: code point of each non-root node, as the difference to the
                          previous sibling (the first child: to 0)
  node count - 1 varints: frequency of each non-root node (0: prefix only)
  HMM, states in the order B M E S:
    4 f64 start log-probabilities
    16 f64 transition log-probabilities, from-state major (absent: -3.14e100)
    per state: u32 n, n varints (sorted code points as differences), n f64 emission values
"""

import argparse
import ast
import ctypes
import ctypes.util
import hashlib
import os
import re
import struct
import sys

STATES = "BMES"
MIN_FLOAT = -3.14e100
FORMAT = 1


def varint(out, value):
    if value < 0:
        raise ValueError("negative varint")
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return


def load_prefix_dict(path):
    # Same parsing as jieba's gen_pfdict, so frequencies and the total match it exactly.
    lfreq = {}
    total = 0
    with open(path, "rb") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip().decode("utf-8")
            try:
                word, freq = line.split(" ")[:2]
                freq = int(freq)
            except ValueError:
                sys.exit(f"{path}:{lineno}: invalid dictionary entry: {line!r}")
            lfreq[word] = freq
            total += freq
            for end in range(1, len(word) + 1):
                lfreq.setdefault(word[:end], 0)
    return lfreq, total


def load_table(path):
    # The prob_*.py files are one assignment "P = {...}" of literals; read it without running it.
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
            isinstance(t, ast.Name) and t.id == "P" for t in node.targets
        ):
            return ast.literal_eval(node.value)
    sys.exit(f"{path}: no table P found")


def jieba_version(path):
    m = re.search(r"""^__version__\s*=\s*['"]([^'"]+)['"]""", open(path, encoding="utf-8").read(), re.M)
    if not m:
        sys.exit(f"{path}: no __version__ found")
    return m.group(1)


def build_payload(jieba_dir):
    lfreq, total = load_prefix_dict(os.path.join(jieba_dir, "dict.txt"))
    children = {}
    for key in lfreq:
        children.setdefault(key[:-1], []).append(key)
    order = [""]
    head = 0
    while head < len(order):
        kids = children.get(order[head], [])
        kids.sort(key=lambda k: ord(k[-1]))
        order.extend(kids)
        head += 1
    if len(order) != len(lfreq) + 1:
        sys.exit("prefix dictionary is not closed under prefixes")

    out = bytearray(b"KSEG")
    out += struct.pack("<IQI", FORMAT, total, len(order))
    for key in order:
        varint(out, len(children.get(key, [])))
    for key in order:
        prev = 0
        for kid in children.get(key, []):
            cp = ord(kid[-1])
            varint(out, cp - prev)
            prev = cp
    # Frequencies follow in trie order, which is the order the children were just written in.
    for key in order[1:]:
        varint(out, lfreq[key])

    fs = os.path.join(jieba_dir, "finalseg")
    start = load_table(os.path.join(fs, "prob_start.py"))
    trans = load_table(os.path.join(fs, "prob_trans.py"))
    emit = load_table(os.path.join(fs, "prob_emit.py"))
    for s in STATES:
        out += struct.pack("<d", float(start[s]))
    for a in STATES:
        for b in STATES:
            out += struct.pack("<d", float(trans[a].get(b, MIN_FLOAT)))
    for s in STATES:
        items = sorted((ord(ch), float(p)) for ch, p in emit[s].items())
        out += struct.pack("<I", len(items))
        prev = 0
        for cp, _ in items:
            varint(out, cp - prev)
            prev = cp
        for _, p in items:
            out += struct.pack("<d", p)
    return bytes(out)


def zstd_compress(data, level=19):
    # Through libzstd itself (needed for linking anyway), so no zstd command-line tool is needed.
    name = ctypes.util.find_library("zstd") or "libzstd.so.1"
    lib = ctypes.CDLL(name)
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.ZSTD_isError.restype = ctypes.c_uint
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    bound = lib.ZSTD_compressBound(len(data))
    dst = ctypes.create_string_buffer(bound)
    n = lib.ZSTD_compress(dst, bound, data, len(data), level)
    if lib.ZSTD_isError(n):
        sys.exit("zstd compression failed")
    return dst.raw[:n]


def c_escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def write_file(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--jieba-dir", required=True, help="folder of the jieba package")
    ap.add_argument("--out-dir", required=True)
    args = ap.parse_args()

    payload = build_payload(args.jieba_dir)
    blob = zstd_compress(payload)
    version = f"jieba-{jieba_version(os.path.join(args.jieba_dir, '__init__.py'))}/{hashlib.sha256(payload).hexdigest()[:12]}"

    os.makedirs(args.out_dir, exist_ok=True)
    blob_path = os.path.abspath(os.path.join(args.out_dir, "segmenter_data.zst"))
    write_file(blob_path, blob)
    # Escaped once for the assembler's string and once for the C++ literal around it.
    incbin = c_escape(c_escape(blob_path))
    # The data version is a string in the code, so a compiler cache never reuses an object
    # built against other blob contents.
    cpp = f"""// Generated by app/index/gen_segmenter_data.py; do not edit.
#include <cstddef>
#include <span>
#include <string_view>

asm(".pushsection .rodata.kovrin_segmenter_blob,\\"a\\",@progbits\\n"
    ".balign 16\\n"
    ".globl kovrin_segmenter_blob\\n"
    ".hidden kovrin_segmenter_blob\\n"
    "kovrin_segmenter_blob:\\n"
    ".incbin \\"{incbin}\\"\\n"
    ".popsection\\n");

extern "C" __attribute__((visibility("hidden"))) const unsigned char kovrin_segmenter_blob[];

namespace kovrin::app::internal {{

std::span<const unsigned char> segmenter_blob() noexcept {{
  return {{kovrin_segmenter_blob, std::size_t{{{len(blob)}}}}};
}}

std::string_view segmenter_data_version() noexcept {{ return "{version}"; }}

}}  // namespace kovrin::app::internal
"""
    write_file(os.path.join(args.out_dir, "segmenter_data.cpp"), cpp.encode("utf-8"))
    print(f"segmenter data: {len(payload)} bytes, {len(blob)} compressed, {version}")


if __name__ == "__main__":
    main()
