#!/usr/bin/env python3
"""Converts the jieba dictionary and HMM tables into the word segmenter's built-in data.

Reads dict.txt and finalseg/prob_{start,trans,emit}.py of an installed python3-jieba and
writes, into --out-dir:
  segmenter_data.bin  the blob, in the layout the program reads in place (below);
  segmenter_data.cpp  a translation unit that embeds the blob with .incbin and names its
                      version, so the program carries the data without a huge array literal.

The prefix dictionary is built exactly as jieba builds it (a later line for the same word
replaces its frequency, the total sums every line, every prefix of a word is present with
frequency 0 unless it is a word itself), then laid out as a trie in breadth-first order with
each node's children contiguous and sorted by code point.

The blob is a set of flat little-endian arrays that the program uses where they lie, with
indexes instead of pointers, so loading it parses and builds nothing. It is not compressed:
decompressing it would cost every process more time than the whole load takes otherwise.
Layout (every section starts at a multiple of 8 bytes, padding is zero):
  header, 88 bytes:
    "KSEG", u32 format (2), u64 total frequency, u32 node count N (root included),
    u32 frequency count F, u32 emission count H (characters U+4E00 .. U+4E00 + H - 1),
    u32 0, then the u64 offsets of the six sections and u64 size of the whole blob
  nodes      N + 1 records {u32 first child, u32 frequency index}: the children of node i are
             the nodes first_child[i] .. first_child[i + 1] - 1; the last record only closes
             the range of node N - 1; frequency index 0 means a prefix only
  code points N u32: the code point of the edge into each node (0 for the root)
  frequencies F u64, ascending, the first 0: the distinct word frequencies
  root        65536 u32: the child of the root for each code point below U+10000 (0: none)
  HMM         states in the order B M E S: 4 f64 start log-probabilities, then 16 f64
              transition log-probabilities, from-state major (absent: -3.14e100)
  emission    H records of 4 f64, one per character, states B M E S (unseen: -3.14e100)

The data's version is a digest of the dictionary and HMM tables in a canonical encoding of
their own (the varint stream of `canonical_payload`), not of the blob, so a change of layout
alone keeps the version, and with it the identity an index records of its segmenter.
"""

import argparse
import array
import ast
import hashlib
import os
import re
import struct
import sys

STATES = "BMES"
MIN_FLOAT = -3.14e100
# Format of the canonical encoding the version digest is taken of; it never changes.
CANONICAL_FORMAT = 1
# Format of the blob the program reads; segmenter.cpp checks the same number.
BLOB_FORMAT = 2
HAN_FIRST = 0x4E00
HAN_LAST = 0x9FD5
ROOT_TABLE = 0x10000
HEADER_SIZE = 88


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


class Data:
    """The prefix dictionary as a breadth-first trie, and the HMM tables."""

    def __init__(self, jieba_dir):
        self.lfreq, self.total = load_prefix_dict(os.path.join(jieba_dir, "dict.txt"))
        if self.total <= 0:
            sys.exit("the dictionary's frequencies sum to nothing")
        self.children = {}
        for key in self.lfreq:
            self.children.setdefault(key[:-1], []).append(key)
        self.order = [""]
        head = 0
        while head < len(self.order):
            kids = self.children.get(self.order[head], [])
            kids.sort(key=lambda k: ord(k[-1]))
            self.order.extend(kids)
            head += 1
        if len(self.order) != len(self.lfreq) + 1:
            sys.exit("prefix dictionary is not closed under prefixes")

        fs = os.path.join(jieba_dir, "finalseg")
        self.start = load_table(os.path.join(fs, "prob_start.py"))
        self.trans = load_table(os.path.join(fs, "prob_trans.py"))
        self.emit = load_table(os.path.join(fs, "prob_emit.py"))


def canonical_payload(data):
    """The dictionary and HMM as the varint stream whose digest names the data:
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
    out = bytearray(b"KSEG")
    out += struct.pack("<IQI", CANONICAL_FORMAT, data.total, len(data.order))
    for key in data.order:
        varint(out, len(data.children.get(key, [])))
    for key in data.order:
        prev = 0
        for kid in data.children.get(key, []):
            cp = ord(kid[-1])
            varint(out, cp - prev)
            prev = cp
    # Frequencies follow in trie order, which is the order the children were just written in.
    for key in data.order[1:]:
        varint(out, data.lfreq[key])

    for s in STATES:
        out += struct.pack("<d", float(data.start[s]))
    for a in STATES:
        for b in STATES:
            out += struct.pack("<d", float(data.trans[a].get(b, MIN_FLOAT)))
    for s in STATES:
        items = sorted((ord(ch), float(p)) for ch, p in data.emit[s].items())
        out += struct.pack("<I", len(items))
        prev = 0
        for cp, _ in items:
            varint(out, cp - prev)
            prev = cp
        for _, p in items:
            out += struct.pack("<d", p)
    return bytes(out)


def little_endian(arr):
    if sys.byteorder == "big":
        arr.byteswap()
    return arr.tobytes()


def typed_array(code, size, values):
    arr = array.array(code, values)
    if arr.itemsize != size:
        sys.exit(f"array code {code!r} is not {size} bytes wide here")
    return arr


def blob_layout(data):
    """The blob the program reads in place (layout in the module's description)."""
    order = data.order
    n = len(order)
    index = {key: i for i, key in enumerate(order)}

    freqs = sorted({0, *data.lfreq.values()})
    freq_index = {f: i for i, f in enumerate(freqs)}
    first_child = [0] * (n + 1)
    next_free = 1
    for i, key in enumerate(order):
        first_child[i] = next_free
        next_free += len(data.children.get(key, []))
    first_child[n] = next_free
    if next_free != n:
        sys.exit("trie children do not add up to the node count")
    nodes = [0] * (2 * (n + 1))
    nodes[0::2] = first_child
    nodes[1:2 * n:2] = [0] + [freq_index[data.lfreq[key]] for key in order[1:]]
    cps = [0] + [ord(key[-1]) for key in order[1:]]

    root = [0] * ROOT_TABLE
    for kid in data.children.get("", []):
        cp = ord(kid[-1])
        if cp < ROOT_TABLE:
            root[cp] = index[kid]

    hmm = [float(data.start[s]) for s in STATES]
    hmm += [float(data.trans[a].get(b, MIN_FLOAT)) for a in STATES for b in STATES]
    # The HMM only ever sees the Han characters U+4E00..U+9FD5; other entries are never read.
    han = HAN_LAST - HAN_FIRST + 1
    emission = [MIN_FLOAT] * (4 * han)
    for si, s in enumerate(STATES):
        for ch, p in data.emit[s].items():
            cp = ord(ch)
            if HAN_FIRST <= cp <= HAN_LAST:
                emission[4 * (cp - HAN_FIRST) + si] = float(p)

    sections = [
        little_endian(typed_array("I", 4, nodes)),
        little_endian(typed_array("I", 4, cps)),
        little_endian(typed_array("Q", 8, freqs)),
        little_endian(typed_array("I", 4, root)),
        little_endian(typed_array("d", 8, hmm)),
        little_endian(typed_array("d", 8, emission)),
    ]
    offsets = []
    at = HEADER_SIZE
    for sec in sections:
        at = (at + 7) & ~7
        offsets.append(at)
        at += len(sec)
    size = (at + 7) & ~7
    out = bytearray(b"KSEG")
    out += struct.pack("<IQIIII", BLOB_FORMAT, data.total, n, len(freqs), han, 0)
    out += struct.pack("<6QQ", *offsets, size)
    if len(out) != HEADER_SIZE:
        sys.exit("header size mismatch")
    for off, sec in zip(offsets, sections):
        out += bytes(off - len(out))
        out += sec
    out += bytes(size - len(out))
    return bytes(out)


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

    data = Data(args.jieba_dir)
    digest = hashlib.sha256(canonical_payload(data)).hexdigest()[:12]
    version = f"jieba-{jieba_version(os.path.join(args.jieba_dir, '__init__.py'))}/{digest}"
    blob = blob_layout(data)

    os.makedirs(args.out_dir, exist_ok=True)
    blob_path = os.path.abspath(os.path.join(args.out_dir, "segmenter_data.bin"))
    write_file(blob_path, blob)
    # Escaped once for the assembler's string and once for the C++ literal around it.
    incbin = c_escape(c_escape(blob_path))
    # The blob's digest is in the code (the version names the data, not its layout), so a
    # compiler cache never reuses an object built against other blob contents.
    blob_digest = hashlib.sha256(blob).hexdigest()
    cpp = f"""// Generated by app/index/gen_segmenter_data.py; do not edit.
#include <cstddef>
#include <span>
#include <string_view>

[[maybe_unused]] static constexpr char kBlobDigest[] = "sha256:{blob_digest}";

// Aligned for the 8-byte values the segmenter reads in place.
asm(".pushsection .rodata.kovrin_segmenter_blob,\\"a\\",@progbits\\n"
    ".balign 64\\n"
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
    print(f"segmenter data: {len(blob)} bytes, {version}")


if __name__ == "__main__":
    main()
