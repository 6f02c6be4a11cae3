#!/usr/bin/env python3
"""Writes dedup_nfkc.tsv: texts with their duplicate-detection comparison form.

The expected form is Python's unicodedata.normalize('NFKC', text) followed by the folding of
the comparison form (white space and zero-width characters dropped, curly quotes and a few
full-width marks made ASCII, ASCII capitals lowered). Only characters assigned in Python's
Unicode version are used, so ICU's newer tables give the same result (normalisation of
assigned characters is stable across versions).

Each line: input as UTF-8 hex, tab, expected as UTF-8 hex, tab, ascii() of the input.
Run from anywhere: python3 src/testdata/gen_dedup_nfkc.py
"""
import os
import random
import unicodedata

WHITE_SPACE = set([*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                   0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
DROPPED = {0x200B, 0x200C, 0x200D, 0xFEFF}
REPLACED = {0x2018: "'", 0x2019: "'", 0x201C: '"', 0x201D: '"', 0x3002: ".", 0xFF01: "!",
            0xFF0C: ",", 0xFF1A: ":", 0xFF1B: ";", 0xFF1F: "?"}


def fold(text):
    out = []
    for ch in unicodedata.normalize("NFKC", text):
        cp = ord(ch)
        if cp in WHITE_SPACE or cp in DROPPED:
            continue
        if cp in REPLACED:
            out.append(REPLACED[cp])
        elif "A" <= ch <= "Z":
            out.append(ch.lower())
        else:
            out.append(ch)
    return "".join(out)


def assigned(cp):
    return not (0xD800 <= cp <= 0xDFFF) and unicodedata.category(chr(cp)) != "Cn"


RANGES = [
    (0x0020, 0x007F),  # ASCII
    (0x00A0, 0x0180),  # Latin-1 and Latin Extended-A (compatibility and precomposed letters)
    (0x02B0, 0x0370),  # modifier letters, combining marks
    (0x1100, 0x1200),  # Hangul jamo
    (0x2000, 0x2070),  # general punctuation: spaces, zero-width characters, quotes
    (0x2070, 0x20A0),  # super- and subscripts
    (0x2100, 0x2190),  # letterlike symbols, number forms (Roman numerals)
    (0x2460, 0x2500),  # enclosed alphanumerics
    (0x2E80, 0x2FE0),  # CJK radicals, Kangxi radicals
    (0x3000, 0x3100),  # CJK symbols and punctuation, kana
    (0x3130, 0x3190),  # Hangul compatibility jamo
    (0x3200, 0x3400),  # enclosed CJK, CJK compatibility
    (0x4E00, 0x4F00),  # CJK unified ideographs (a slice)
    (0xF900, 0xFB00),  # CJK compatibility ideographs
    (0xFB00, 0xFB50),  # alphabetic presentation forms (ligatures)
    (0xFE10, 0xFE20),  # vertical forms
    (0xFE30, 0xFE70),  # CJK compatibility forms, small form variants
    (0xFEFF, 0xFF00),  # byte-order mark
    (0xFF00, 0xFFF0),  # half-width and full-width forms
    (0x1D400, 0x1D500),  # mathematical alphanumeric symbols (a slice)
    (0x1F100, 0x1F200),  # enclosed alphanumeric supplement
    (0x2F800, 0x2F900),  # CJK compatibility ideographs supplement (a slice)
]

texts = []
pool = []
for lo, hi in RANGES:
    cps = [cp for cp in range(lo, hi) if assigned(cp)]
    pool += cps
    # Each character alone, in runs of 8 so the table stays readable.
    for i in range(0, len(cps), 8):
        texts.append("".join(chr(c) for c in cps[i:i + 8]))

texts += [
    "",
    "Ａ，Ｂ\u3002 \u201cx\u201d",
    " \t\u3000\u200b\u200c\u200d\ufeff\u2028\n",
    "É e\u0301 E\u0301 \u00c5 \u212b \u2126",
    "q\u0307\u0323 q\u0323\u0307 \u1e0b\u0323",
    "\u1100\u1161\u11a8 \u1112\u1161\u11ab\u1100\u1173\u11af",
    "\uff76\uff9e\uff8a\uff9f \u30ab\u3099",
    "\ufb01nal \u3371 \u337f \u3231 \u2460\u2473 \u2167 \u2103 \u00bd \u2075\u2082",
    "已知函数ｆ（ｘ）＝ｘ²＋２ｘ－３，求ｆ（１）的值？",
    "下列说法正确的是（　　）Ａ．①②　Ｂ．②③　Ｃ．③④　Ｄ．①④",
    "\u2018单引号\u2019与\u201c双引号\u201d；冒号：感叹！",
    "ＨＥＬＬＯ　Ｗｏｒｌｄ　１２３",
    "\u0130 \u00df \u1e9e \u03a3 \u0041\u030a",
    "\u2f00\u2f08\u2e9f \uf900\uf9dc \U0002f800",
    "\U0001d400\U0001d41a\U0001d7ce \U0001f100\U0001f110",
]

rng = random.Random(1111)
cjk = [cp for cp in range(0x4E00, 0x9FA6)]
for _ in range(300):
    n = rng.randrange(1, 24)
    chars = []
    for _ in range(n):
        r = rng.random()
        if r < 0.4:
            chars.append(chr(rng.choice(cjk)))
        elif r < 0.5:
            chars.append(chr(rng.choice([0x0301, 0x0308, 0x0323, 0x0307, 0x3099, 0x309A, 0x20DD])))
        else:
            chars.append(chr(rng.choice(pool)))
    texts.append("".join(chars))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "dedup_nfkc.tsv"), "w", encoding="ascii", newline="\n") as f:
    for t in texts:
        f.write(f"{t.encode().hex()}\t{fold(t).encode().hex()}\t{ascii(t)}\n")
