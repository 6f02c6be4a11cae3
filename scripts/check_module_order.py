#!/usr/bin/env python3
"""Checks that every include keeps the layers and the module order of app/README.md.

Layers: base/ includes only base/; src/ base/ and src/; render/ those and render/; app/<m>/
those, app/<m>/ and the modules <m> declares; the programs under app/bin/<p>/ anything below
them but another program; app/shell/ (the window shell) like a program, and no module may use
it. Test code (*_test.cpp, *_bench.cpp, testing/ folders) may also use
app/testing/ and the testing/ helpers of the modules its module declares; no other code
includes a testing/ folder. A module's *_internal.hpp is for that module alone.

The declarations come from the build (--declared, one "name:use,use" line per module); the
table in app/README.md must say the same, every app/ folder must be a declared module, and the
declared graph must have no cycle. Prints every violation and exits 1 when there is one.
"""
import argparse
import os
import re
import sys

# A program built from another program's library (the lint alias runs `kovrin lint`).
PROGRAM_USES = {"kovrin-lint": {"kovrin"}}
# Folders of app/ that are built like programs (their own CMake targets above every module):
# they may use any module, and only the programs may use them.
SHELL_DIRS = {"shell"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# The project's own headers in angle brackets would slip past the checks below if only quoted
# includes were read, so they are read too and refused.
ANGLE_INCLUDE = re.compile(r'^\s*#\s*include\s*<((?:app|base|src|render)/[^>]+)>', re.M)
README_ROW = re.compile(r'^\|\s*`([a-z0-9_]+)`\s*\|[^|]*\|([^|]*)\|\s*$')


def read_declared(path):
    declared = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, _, uses = line.partition(":")
            declared[name] = [u for u in uses.split(",") if u]
    return declared


def read_readme(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = README_ROW.match(line.rstrip("\n"))
            if m:
                table[m.group(1)] = re.findall(r"`([a-z0-9_]+)`", m.group(2))
    return table


def find_cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in graph.get(n, []):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                found = visit(d)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def is_test_code(rel):
    base = os.path.basename(rel)
    return (base.endswith("_test.cpp") or base.endswith("_bench.cpp")
            or "/testing/" in rel or "/testdata/" in rel)


def check_file(rel, text, declared, problems):
    parts = rel.split("/")
    test = is_test_code(rel)
    if parts[0] == "app" and parts[1] == "bin":
        layer, module = "bin", parts[2]
    elif parts[0] == "app" and parts[1] in SHELL_DIRS:
        layer, module = "bin", parts[1]
    elif parts[0] == "app":
        layer, module = "app", parts[1]
    else:
        layer, module = parts[0], None
    allowed_layers = {
        "base": {"base"},
        "src": {"base", "src"},
        "render": {"base", "src", "render"},
        "app": {"base", "src", "render", "app"},
        "bin": {"base", "src", "render", "app"},
    }.get(layer, set())
    for inc in ANGLE_INCLUDE.findall(text):
        problems.append(f"{rel}: includes <{inc}>: the project's headers are included with quotes")
    for inc in INCLUDE.findall(text) + ANGLE_INCLUDE.findall(text):
        ip = inc.split("/")
        top = ip[0]
        if top not in ("base", "src", "render", "app"):
            continue  # generated or third-party headers
        if top not in allowed_layers:
            problems.append(f"{rel}: includes {inc}: {layer}/ may not use {top}/")
            continue
        if top != "app" or len(ip) < 3:
            continue
        if ip[1] == "bin":
            if layer != "bin" or (ip[2] != module and ip[2] not in PROGRAM_USES.get(module, ())):
                problems.append(f"{rel}: includes {inc}: a program's files are its own")
            continue
        target = ip[1]
        if target in SHELL_DIRS:
            if layer != "bin":
                problems.append(f"{rel}: includes {inc}: a module may not use app/{target}/")
            continue
        if "testing" in ip[2:-1] and not test:
            problems.append(f"{rel}: includes {inc}: test helpers are for tests only")
        if layer == "app" and target != module:
            if inc.endswith("_internal.hpp"):
                problems.append(f"{rel}: includes {inc}: internal to module {target}")
            uses = declared.get(module, [])
            if target not in uses and not (test and target == "testing"):
                problems.append(
                    f"{rel}: includes {inc}: module {module} does not declare {target}")
        elif layer == "bin":
            if inc.endswith("_internal.hpp"):
                problems.append(f"{rel}: includes {inc}: internal to module {target}")
            if target not in declared:
                problems.append(f"{rel}: includes {inc}: {target} is not a declared module")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--declared", required=True)
    args = ap.parse_args()
    root = args.root
    declared = read_declared(args.declared)
    problems = []

    readme = read_readme(os.path.join(root, "app", "README.md"))
    for name in sorted(set(declared) | set(readme)):
        if name not in readme:
            problems.append(f"app/README.md: module {name} is missing from the table")
        elif name not in declared:
            problems.append(f"app/README.md: module {name} is not built (app/CMakeLists.txt)")
        elif sorted(readme[name]) != sorted(declared[name]):
            problems.append(
                f"app/README.md: module {name} uses {', '.join(sorted(readme[name])) or 'nothing'}"
                f" there but {', '.join(sorted(declared[name])) or 'nothing'} in the build")
    for name, uses in declared.items():
        for u in uses:
            if u not in declared:
                problems.append(f"module {name} uses {u}, which is not a module")
    cycle = find_cycle(declared)
    if cycle:
        problems.append("the modules form a cycle: " + " -> ".join(cycle))

    app_dir = os.path.join(root, "app")
    for entry in sorted(os.listdir(app_dir)):
        if os.path.isdir(os.path.join(app_dir, entry)) and entry != "bin" and entry not in SHELL_DIRS and entry not in declared:
            problems.append(f"app/{entry}/ is not a declared module (app/CMakeLists.txt)")

    for top in ("base", "src", "render", "app"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "dist")]
            for fn in filenames:
                if not fn.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, fn)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    check_file(rel, f.read(), declared, problems)

    for p in problems:
        print(f"module order: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
