#!/usr/bin/env python3
"""Refuses every open of a file in base/, src/, render/ and app/ but the one door.

Every file the program reads, appends to or writes in place is opened by kovrin::open_file and
its kin (base/file_door.hpp), which take the path only, judge what it names and open that very
file: never a link the caller did not ask for, never a folder, pipe or device where a file is
expected, never a database of the process or of a library. Any other open of a database's file,
closed again, drops every POSIX record lock the process holds on it, a SQLite connection's
included, and the next program to close the database then deletes its write-ahead log under us.

Named here: the C library's and the system's opens called (`open`, `openat`, `creat`, their
`64` forms, `fopen`, `freopen`, the system call by number), the standard library's file
streams (`std::ifstream`, `std::ofstream`, `std::fstream`, their `basic_` forms and
`std::filebuf`), the copies of std::filesystem (`copy_file`, `copy`), and the openers by path
or by FILE of the libraries the program links (libzip's `zip_open` and `zip_fdopen`,
libarchive's `*_open_filename`/`*_open_file`, poppler's `load_from_file`, libpng's
`png_init_io`, libjpeg's `jpeg_stdio_src`/`jpeg_stdio_dest`, giflib's `DGifOpenFileName`/
`DGifOpenFileHandle`, librsvg's and GLib's file readers), and `sqlite3_open*` outside the
database module (app/db/), whose connections open their files through SQLite's own layer.

Not named: member calls and other classes' functions (`x.open(`, `p->open(`,
`Connection::open(`, `zip_open_from_source`, `zip_fopen`), declarations of a function named
open, and in a file that declares a function or a variable named open itself (a lambda, say) a
bare `open(...)`; comments and string literals; test code (files named *_test.cpp, *_bench.cpp,
*_fuzz.cpp or test_*.hpp, files in testing/ or testdata/ folders, and bench/ folders). The files
in ALLOWED are the door itself.

Prints every open found and exits 1 when there is one.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_raw_close import (CALL_PRECEDERS, CALL_WORDS, SOURCE_SUFFIXES,  # noqa: E402
                             is_declaration, production_sources, strip_comments_and_literals)

ALLOWED = {
    "base/file_door.cpp": "the door itself",
}

# SQLite's own opens belong to the database module.
SQLITE_MODULE = "app/db/"

TEST_NAME = re.compile(r"(_test\.cpp|_bench\.cpp|_fuzz\.cpp)$|^test_[^/]*\.hpp$")

# The system's opens, called by their name: bare or with `::`, never as a member.
SYSTEM_OPENS = ("open", "open64", "openat", "openat64", "openat2", "creat", "creat64")
SYSTEM_OPEN = re.compile(r"(?<![\w.>~:])((?:\w+)?::\s*)?(" + "|".join(SYSTEM_OPENS) +
                         r")\s*\(")

# Other roads that are openers whatever stands before them (the `std::`/`::` forms included).
OTHER_OPENERS = [
    (re.compile(r"(?<![\w.>])(?:(?:std)?\s*::\s*)?f(?:re)?open(?:64)?\s*\("),
     "a FILE opened by path (fopen, freopen)"),
    (re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?(?:i|o)?fstream\b|\bstd\s*::\s*(?:basic_)?filebuf\b"),
     "a standard file stream"),
    (re.compile(r"\b(?:SYS|__NR)_(?:open|openat|openat2|creat)\b"),
     "an open system call by number"),
    (re.compile(r"(?<![\w.>])(?:(?:std\s*::\s*)?filesystem|fs)\s*::\s*copy(?:_file)?\s*\("),
     "a copy of std::filesystem, which opens both files by path"),
    (re.compile(r"(?<![\w.>])(?:::\s*)?zip_(?:fd)?open\s*\("),
     "libzip's open by path or of a descriptor it then closes"),
    (re.compile(r"\barchive_(?:read|write)_open_(?:filenames?|file|FILE|fd)\s*\("),
     "libarchive's open by path or of a file it then owns"),
    (re.compile(r"\bload_from_file\s*\("), "poppler's document from a file name"),
    (re.compile(r"\b(?:png_init_io|jpeg_stdio_src|jpeg_stdio_dest)\s*\("),
     "a picture codec reading or writing a FILE"),
    (re.compile(r"\b[DE]Gif(?:OpenFileName|OpenFileHandle)\s*\("),
     "giflib's open by path or of a descriptor it then closes"),
    (re.compile(r"\b(?:rsvg_handle_new_from_file|g_file_get_contents|g_file_set_contents|"
                r"g_mapped_file_new|gdk_pixbuf_new_from_file\w*|g_file_new_for_path|"
                r"g_key_file_load_from_file)\s*\("),
     "a GLib-family reader by path"),
]
SQLITE_OPEN = re.compile(r"\bsqlite3_open(?:_v2|16)?\s*\(")

HINT = "open it with kovrin::open_file (base/file_door.hpp)"


def is_call_position(before):
    if not before or before[-1] in CALL_PRECEDERS or before.endswith("&&"):
        return True
    word = re.search(r"(\w+)$", before)
    return bool(word) and word.group(1) in CALL_WORDS


def system_opens(code):
    """Line numbers of the calls of the system's opens in comment-free code."""
    found = []
    for m in SYSTEM_OPEN.finditer(code):
        found.append((m.start(), m.group(1), m.group(2), code[:m.start()].rstrip()))
    # A function or a variable of the file's own with such a name: a bare call may be of it.
    own = {name for _, qualifier, name, before in found
           if qualifier is None and is_declaration(before)}
    own |= set(re.findall(r"\b(" + "|".join(SYSTEM_OPENS) + r")\s*=(?!=)", code))
    lines = []
    for start, qualifier, name, before in found:
        if qualifier is not None:
            if qualifier.strip() != "::":
                continue  # `Type::open(`: a member or another namespace's
        elif name in own or is_declaration(before) or not is_call_position(before):
            continue
        lines.append(code.count("\n", 0, start) + 1)
    return lines


def raw_opens(text, rel):
    """(line, what) of each open in a C++ source text at `rel`."""
    code = strip_comments_and_literals(text)
    found = [(line, "a file opened by the system's open") for line in system_opens(code)]
    for pattern, what in OTHER_OPENERS:
        for m in pattern.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1, what))
    if not rel.startswith(SQLITE_MODULE):
        for m in SQLITE_OPEN.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1,
                          "a SQLite database opened outside the database module"))
    return sorted(found)


def is_test_code(rel):
    parts = rel.split("/")
    return (any(p in ("testing", "testdata", "bench") for p in parts[:-1]) or
            bool(TEST_NAME.search(parts[-1])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    problems = []
    for rel, text in production_sources(root, SOURCE_SUFFIXES + (".c",),
                                        lambda rel: rel in ALLOWED or is_test_code(rel)):
        seen = {}
        for line, what in raw_opens(text, rel):
            seen.setdefault(line, what)
        for line, what in sorted(seen.items()):
            problems.append(f"{rel}:{line}: {what}; {HINT}")
    for p in problems:
        print(f"raw open: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
