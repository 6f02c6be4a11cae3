#!/usr/bin/env python3
"""Refuses a raw close of a file descriptor in base/, src/, render/ and app/.

A descriptor has one owner, kovrin::UniqueFd (base/unique_fd.hpp), which closes it exactly
once. A close written by hand is how a descriptor gets closed twice: the second close then hits
whatever file the system has since given that number to, and closing any descriptor of a file
drops every POSIX record lock the process holds on it, a SQLite connection's included.

A raw close is a call of `::close(...)` or of a bare `close(...)`; comments and string literals
are left out. So is every other road to the system's close that a call site does not show: the
function taken as a value (`&::close` or `::close` as a deleter or function pointer, `&close`),
a parenthesised name called (`(close)(fd)`, which skips a macro or an overload of that name), the
system call by number (`SYS_close`, `__NR_close`), and `fdopen`, whose FILE takes the descriptor
over, so that its `fclose` closes it as a second owner. Member calls (`x.close()`, `p->close()`, `Type::close(...)`), declarations of a
function named close (`void close();`), and other functions (`fclose`, `closedir`,
`close_range`) are not; in a file that declares or defines a function named close itself, a
bare `close(...)` may call that one, and only `::close(...)` counts there. Test code is exempt: files named *_test.cpp, *_bench.cpp, *_fuzz.cpp or
test_*.hpp and files in a testing/ folder. The files in ALLOWED may close descriptors
themselves, each for the reason given there.

Prints every raw close found and exits 1 when there is one.
"""
import argparse
import os
import re
import sys

LAYERS = ("base", "src", "render", "app")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

# Files that must close descriptors themselves, with why. Keep this short: a forked child
# before exec, say, where nothing but async-signal-safe calls may run.
ALLOWED = {
    "base/unique_fd.cpp": "the owner itself",
}

TEST_NAME = re.compile(r"(_test\.cpp|_bench\.cpp|_fuzz\.cpp)$|^test_[^/]*\.hpp$")

# What may stand right before a bare `close(` that is a call, not a declaration: the end of a
# statement or an operator, or one of these words.
CALL_WORDS = {"return", "else", "do", "co_return"}
CALL_PRECEDERS = set(";{}()[=!|,?:<+-/%^")
RAW_STRING_PREFIXES = ("R", "u8R", "uR", "UR", "LR")
CHAR_PREFIXES = ("L", "u", "U", "u8")


def strip_comments_and_literals(text):
    """The text with every comment and string or character literal blanked out, lines kept."""
    out = []
    i = 0
    n = len(text)

    def word_before(pos):
        j = pos
        while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
            j -= 1
        return text[j:pos]

    def blank(segment):
        return "".join("\n" if c == "\n" else " " for c in segment)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == '"' and word_before(i) in RAW_STRING_PREFIXES:
            paren = text.find("(", i + 1)
            delimiter = text[i + 1:paren] if paren >= 0 else ""
            end = text.find(")" + delimiter + '"', paren + 1) if paren >= 0 else -1
            end = n if end < 0 else end + len(delimiter) + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == '"' or (c == "'" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                        or word_before(i) in CHAR_PREFIXES)):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(blank(text[i:end]))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


# Every `close(` and `Name::close(` not called on an object.
CLOSE_NAME = re.compile(r"(?<![\w.>~:])((?:\w+)?::\s*)?close\s*\(")


def is_declaration(before):
    """Whether `close(` after the code `before` declares or defines a function: a type (a word
    other than a statement's, or the end of a template or of a pointer or reference type)
    stands before its name."""
    word = re.search(r"(\w+)$", before)
    if word:
        return word.group(1) not in CALL_WORDS
    return bool(before) and before[-1] in ">*&" and not before.endswith("&&")


def is_call_position(before):
    """Whether a bare `close(` after the code `before` is a call: it starts a statement or an
    operand."""
    if not before or before[-1] in CALL_PRECEDERS or before.endswith("&&"):
        return True
    word = re.search(r"(\w+)$", before)
    return bool(word) and word.group(1) in CALL_WORDS


def raw_closes(text):
    """Line numbers (1-based) of the raw closes in a C++ source text."""
    code = strip_comments_and_literals(text)
    found = []  # (position, qualifier or None, code before the name)
    for m in CLOSE_NAME.finditer(code):
        found.append((m.start(), m.group(1), code[:m.start()].rstrip()))
    # A function named close of the file's own, declared or defined here (`bool Views::close(`):
    # a bare call may be a call of it.
    own_close = any(
        is_declaration(before) for _, qualifier, before in found
        if qualifier is None or qualifier.strip() != "::")
    lines = []
    for start, qualifier, before in found:
        if qualifier is not None:
            if qualifier.strip() != "::":
                continue  # `Type::close(`: a member or another namespace's
        elif own_close or is_declaration(before):
            continue
        elif not is_call_position(before):
            continue
        lines.append(code.count("\n", 0, start) + 1)
    return lines


# The other roads to the system's close: the function as a value, a parenthesised name called,
# the system call by number, and a FILE that takes a descriptor over.
OTHER_ROADS = [
    (re.compile(r"(?<![\w.>~:])::\s*close\b(?!\s*\()"), "the close function taken as a value"),
    (re.compile(r"(?<!&)&\s*close\b(?!\s*\()"), "the close function taken as a value"),
    (re.compile(r"\(\s*(?:::\s*)?close\s*\)\s*\("), "a raw close of a descriptor"),
    (re.compile(r"\b(?:SYS_close|__NR_close)\b"), "the close system call by number"),
    (re.compile(r"(?<![\w.>~])(?:(?:std)?\s*::\s*)?fdopen\s*\("),
     "a FILE that takes a descriptor over (fdopen), so that fclose closes it a second time"),
]


def other_roads(text):
    """(line, what) of each road to the system's close other than a call of it by name."""
    code = strip_comments_and_literals(text)
    found = []
    for pattern, what in OTHER_ROADS:
        for m in pattern.finditer(code):
            before = code[:m.start()].rstrip()
            # `a & close` and `a && close` are operators between operands, not an address taken.
            if m.group(0).startswith("&") and before and (before[-1].isalnum()
                                                          or before[-1] in "_)]&"):
                continue
            found.append((code.count("\n", 0, m.start()) + 1, what))
    return sorted(found)


def is_test_code(rel):
    parts = rel.split("/")
    return "testing" in parts[:-1] or bool(TEST_NAME.search(parts[-1]))


def production_sources(root, suffixes, exempt):
    """(path relative to `root`, text) of each file of the layers whose name ends in one of
    `suffixes` and that `exempt(rel)` does not leave out, in a stable order."""
    for layer in LAYERS:
        for folder, dirs, files in os.walk(os.path.join(root, layer)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules")
            for name in sorted(files):
                if not name.endswith(suffixes):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if exempt(rel):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield rel, f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    problems = []
    for rel, text in production_sources(root, SOURCE_SUFFIXES,
                                        lambda rel: rel in ALLOWED or is_test_code(rel)):
        found = {}  # one finding a line, a raw close's first
        for line, what in ([(line, "a raw close of a descriptor")
                            for line in raw_closes(text)] + other_roads(text)):
            found.setdefault(line, what)
        for line, what in sorted(found.items()):
            problems.append(f"{rel}:{line}: {what}; hold it in "
                            "kovrin::UniqueFd (base/unique_fd.hpp)")
    for p in problems:
        print(f"raw close: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
