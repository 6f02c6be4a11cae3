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
declared graph must have no cycle.

Two rules keep the question store below its front doors:

- What a module never reaches (NEVER_REACHES): the question store and the doors that write
  questions for outside callers reach no AI, OCR, import or telemetry module through any chain
  of declared uses, and only the plug-in host and the sync modules among them reach `http`. A
  violation names the chain.
- Who writes question files (QUESTION_WRITERS): outside app/questions/ no code calls a write
  primitive (WRITE_PRIMITIVES) on a question source path. A call is on such a path when its
  argument list (comments left out, string literals kept) holds a call that gives a question's
  place (QUESTION_PATH_CALLS: the layout functions of src/question_files.hpp and the store's, the
  index's file of a question id, a drive conflict copy's canonical file), a layout constant or a
  sync row's `rel_path` (QUESTION_PATH_NAMES), a literal naming a question file or folder
  ("source.kvq", "….q/…"), or a name bound to such an expression (`name = …;`, `T name{…};`,
  a range-for), followed to a fixed point. Only the arguments that are paths written count
  (WRITTEN_PATHS), not the bytes. Names are followed within one function (with its signature);
  names bound at namespace level, and members (`w.abs = …`), within the whole file. A function
  of the file that passes one of its parameters to a write primitive (or to such a function)
  is a writer of that parameter, so its calls are judged like the primitive's. Not recognised:
  a path built only from what a function is handed when its callers live in another file.
  Test code is exempt, and so are the writers in QUESTION_WRITERS, each with its reason.

Prints every violation and exits 1 when there is one.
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

# Modules that must not reach another module matching one of the patterns (a trailing "*"
# matches any name with that prefix), through any chain of declared uses.
_OUTSIDE_STORE_AND_DOORS = ["ai*", "ocr*", "import*", "telemetry"]
NEVER_REACHES = {
    "questions": _OUTSIDE_STORE_AND_DOORS + ["http"],
    "mcp_tools": _OUTSIDE_STORE_AND_DOORS + ["http"],
    "rest_api": _OUTSIDE_STORE_AND_DOORS + ["http"],
    "drive_conflicts": _OUTSIDE_STORE_AND_DOORS + ["http"],
    "sync_pull": _OUTSIDE_STORE_AND_DOORS,
    "plugin_host": _OUTSIDE_STORE_AND_DOORS,
}

# The calls that create, replace, rename or remove a file.
WRITE_PRIMITIVES = ("write_file_atomic", "write_file_synced", "create_file_no_replace",
                    "replace_file", "rename_checked", "remove_file_checked")
# Calls whose result is a question's place on disk.
# Calls whose result is a question's place on disk: the layout's, the store's, the index's file
# of a question id, and the canonical question file of a cloud-drive conflict copy.
QUESTION_PATH_CALLS = ("questions_dir", "question_dir", "question_source", "question_assets_dir",
                       "question_dir_rel", "question_source_rel", "question_folder_name",
                       "question_file", "question_file_at", "question_source_path",
                       "relative_source_path", "src_file_of_qid", "canonical_rel_for_copy")
# The layout's constants, and the question file a sync row records.
QUESTION_PATH_NAMES = ("kQuestionsFolder", "kQuestionFolderSuffix", "kQuestionSourceName",
                       "rel_path")
# Files outside app/questions/ that write question files themselves, and why.
QUESTION_WRITERS = {
    "app/bin/kovrin/cmd_lint.cpp":
        "`kovrin lint --fix` and `migrate --write` rewrite the files named on the command line",
    "src/migrate_library.cpp":
        "the layout migration writes the questions of a library it is still building, which no "
        "front door can reach yet",
}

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


def matches(name, pattern):
    return name.startswith(pattern[:-1]) if pattern.endswith("*") else name == pattern


def check_never_reaches(declared, problems):
    for module, patterns in sorted(NEVER_REACHES.items()):
        if module not in declared:
            continue
        # Breadth first, so that the chain shown is a shortest one.
        came_from = {module: None}
        queue = [module]
        while queue:
            current = queue.pop(0)
            for used in declared.get(current, []):
                if used not in came_from:
                    came_from[used] = current
                    queue.append(used)
        for reached in sorted(came_from):
            if reached == module or not any(matches(reached, p) for p in patterns):
                continue
            chain = [reached]
            while came_from[chain[-1]] is not None:
                chain.append(came_from[chain[-1]])
            problems.append(f"module {module} reaches {reached} ({' -> '.join(reversed(chain))}), "
                            f"which it must never reach")


# Raw strings, comments, strings and character literals, in the order they can start.
LEXEMES = re.compile(r'(?<![\w])R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)"'
                     r'|//[^\n]*|/\*(?:.|\n)*?\*/'
                     r'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')


def code_without_comments(text):
    """The text with its comments blanked out (line breaks kept); literals stay as they are."""
    def blank(m):
        lexeme = m.group(0)
        if lexeme.startswith("//") or lexeme.startswith("/*"):
            return "\n" * lexeme.count("\n")
        return lexeme
    return LEXEMES.sub(blank, text)


def call_arguments(code, open_paren):
    """The text between the parenthesis at `open_paren` and its partner."""
    depth = 0
    i = open_paren
    while i < len(code):
        c = code[i]
        if c in "\"'":
            j = i + 1
            while j < len(code) and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return code[open_paren + 1:i]
        i += 1
    return code[open_paren + 1:]


QUESTION_PATH_CALL = re.compile(r"\b(?:" + "|".join(QUESTION_PATH_CALLS) + r")\s*\(")
QUESTION_PATH_NAME = re.compile(r"\b(?:" + "|".join(QUESTION_PATH_NAMES) + r")\b")
STRING_LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')
QUESTION_LITERAL = re.compile(r"source\.kvq|\.q/|\.q$")
WRITE_CALL = re.compile(r"\b(" + "|".join(WRITE_PRIMITIVES) + r")\s*\(")
# The arguments of each write primitive that are paths written (a position, from 0).
WRITTEN_PATHS = {"write_file_atomic": (0,), "write_file_synced": (0,),
                 "create_file_no_replace": (0,), "replace_file": (0, 1),
                 "rename_checked": (1, 2), "remove_file_checked": (1,)}
KEYWORDS = {"return", "if", "while", "for", "switch", "else", "case", "throw", "new", "delete",
            "sizeof", "co_return", "co_await", "co_yield", "do", "not", "and", "or", "const"}
NAME = r"[A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*"
# `name = expr;` (a member too: `w.abs = expr;`)
ASSIGNMENT = re.compile(r"(?<![\w.:>])(" + NAME + r")\s*=(?!=)")
# `T name(expr)` and `T& name{expr}`: a name after a type (a word, or a closing ">", "&", "*").
DECLARATION = re.compile(r"(?:\b([A-Za-z_]\w*)|[>&*])[&*\s]*\s([A-Za-z_]\w*)\s*[({]")
# What follows the parameter list of a function's definition or declaration.
FUNCTION_TAIL = re.compile(r"\s*(?:\{|const\b|noexcept\b|override\b|->|:(?!:)|;)")
RANGE_FOR = re.compile(r"\bfor\s*\(")


def mentions(expression, name):
    """Whether `expression` uses the (possibly dotted) name itself, not a member or a qualified
    name that merely ends with it (`fs::path` does not mention a variable `path`); ".m" stands
    for the member m of any record."""
    if name.startswith("."):
        return re.search(r"(?:\.|->)" + re.escape(name[1:]) + r"\b", expression) is not None
    return re.search(r"(?<![\w.:>])" + re.escape(name) + r"\b", expression) is not None


def names_a_question_path(expression, tainted):
    if QUESTION_PATH_CALL.search(expression) or QUESTION_PATH_NAME.search(expression):
        return True
    if any(QUESTION_LITERAL.search(lit[1:-1]) for lit in STRING_LITERAL.findall(expression)):
        return True
    return any(mentions(expression, t) for t in tainted)


def statement_rest(code, start):
    end = code.find(";", start)
    return code[start:] if end < 0 else code[start:end]


def bindings(code):
    """(name, expression) for every name the code assigns, initialises or binds in a range-for."""
    out = []
    for m in ASSIGNMENT.finditer(code):
        out.append((m.group(1), statement_rest(code, m.end())))
    for m in DECLARATION.finditer(code):
        if m.group(1) in KEYWORDS or m.group(2) in KEYWORDS:
            continue
        inside = call_arguments(code, m.end() - 1)
        after = m.end() - 1 + len(inside) + 2
        if code[m.end() - 1] == "(" and FUNCTION_TAIL.match(code, after):
            # A function's parameters, or a statement that only calls it; neither binds a name
            # to a value here. (`T name(expr);` does, but reads the same as a call: it is left
            # out, `T name = expr;` and `T name{expr};` are the forms this code uses.)
            continue
        out.append((m.group(2), inside))
    for m in RANGE_FOR.finditer(code):
        head = call_arguments(code, m.end() - 1)
        colon = re.search(r"(?<!:):(?!:)", head)
        if ";" in head or not colon:
            continue
        names = re.findall(r"[A-Za-z_]\w*", head[:colon.start()])
        if names:
            out.append((names[-1], head[colon.end():]))
    return out


def split_arguments(arguments):
    """The top-level arguments of a call's argument text."""
    out, depth, start, i = [], 0, 0, 0
    while i < len(arguments):
        c = arguments[i]
        if c in "\"'":
            j = i + 1
            while j < len(arguments) and arguments[j] != c:
                j += 2 if arguments[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(arguments[start:i])
            start = i + 1
        i += 1
    out.append(arguments[start:])
    return out


NAMESPACE_OPENING = re.compile(r"(?:\bnamespace\b[\w:\s]*|\bextern\s+\"C\"\s*)$")


def top_level_pieces(code):
    """The code cut into its top-level pieces (each function with its signature, each class,
    each statement at namespace level) as (start, end, is_block) spans; namespace blocks are
    looked through."""
    pieces = []
    start = 0
    depth = 0        # braces of the current piece
    namespaces = 0   # namespace blocks open around it
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c in "\"'":
            j = i + 1
            while j < n and code[j] != c and code[j] != "\n":
                j += 2 if code[j] == "\\" else 1
            i = j + 1
            continue
        if c == "{":
            if depth == 0 and NAMESPACE_OPENING.search(code[start:i].strip()):
                namespaces += 1
                start = i + 1
            else:
                depth += 1
        elif c == "}":
            if depth == 0 and namespaces:
                namespaces -= 1
                pieces.append((start, i, False))
                start = i + 1
            else:
                depth -= 1
                if depth == 0:
                    end = i + 1
                    # A class or an initialiser ends with its ";".
                    m = re.match(r"\s*;", code[end:])
                    if m:
                        end += m.end()
                    pieces.append((start, end, True))
                    start = end
                    i = end
                    continue
        elif c == ";" and depth == 0:
            pieces.append((start, i + 1, False))
            start = i + 1
        i += 1
    pieces.append((start, n, False))
    return pieces


def grow(bound, tainted):
    tainted = set(tainted)
    while True:
        grown = {name for name, expression in bound
                 if name not in tainted and names_a_question_path(expression, tainted)}
        if not grown:
            return tainted
        tainted |= grown


def signature(piece):
    """The function name and parameter names of a function piece, or none."""
    brace = piece.find("{")
    if brace < 0:
        return None
    head = piece[:brace]
    calls = [m for m in re.finditer(r"([A-Za-z_]\w*)\s*\(", head)]
    if not calls:
        return None
    last = calls[-1]
    # The outermost parenthesis of the head is the parameter list.
    for m in calls:
        if call_arguments(head, m.end() - 1) is not None and head.count("(", 0, m.start()) == \
                head.count(")", 0, m.start()):
            last = m
            break
    params = []
    for param in split_arguments(call_arguments(head, last.end() - 1)):
        names = re.findall(r"[A-Za-z_]\w*", param.split("=")[0])
        params.append(names[-1] if names else "")
    return last.group(1), params


def path_arguments(piece, writers):
    """(writer, position, argument text, offset) of each call in `piece` of a write primitive or
    of a function of the file that writes one of its parameters, for each written path."""
    calls = re.compile(r"(?<![\w.:>])(" + "|".join(re.escape(w) for w in writers) + r")\s*\(")
    for m in calls.finditer(piece):
        arguments = split_arguments(call_arguments(piece, m.end() - 1))
        for k in writers[m.group(1)]:
            if k < len(arguments):
                yield m.group(1), k, arguments[k], m.start()


def question_path_writes(code):
    """(writer, line) of every write primitive called on a question path in `code`, directly or
    through a function of the same file that writes a path it is handed."""
    pieces = [(s, e, block, code[s:e]) for s, e, block in top_level_pieces(code)]
    # Names bound at namespace level (constants) hold in every function of the file; the names
    # a function binds hold in that function alone, and so do names bound to a member
    # (`w.abs = …`: a member keeps what it was given wherever the record goes).
    shared = grow([b for _, _, block, p in pieces if not block for b in bindings(p)], set())
    members = {name for _, _, _, p in pieces for name in grow(bindings(p), shared)
               if "." in name or "->" in name}
    shared |= {"." + re.split(r"\.|->", name)[-1] for name in members}
    writers = {name: set(positions) for name, positions in WRITTEN_PATHS.items()}
    signatures = {id(p): signature(p) for _, _, block, p in pieces if block}
    # A function that writes a path it is handed is a writer of that parameter.
    while True:
        added = False
        for _, _, block, p in pieces:
            sig = signatures.get(id(p))
            if not sig or not sig[0]:
                continue
            name, params = sig
            for _, _, argument, _ in path_arguments(p, writers):
                for k, param in enumerate(params):
                    if param and mentions(argument, param) and k not in writers.get(name, set()):
                        writers.setdefault(name, set()).add(k)
                        added = True
        if not added:
            break
    found = []
    for s, _, _, p in pieces:
        tainted = grow(bindings(p), shared)
        for writer, _, argument, at in path_arguments(p, writers):
            if names_a_question_path(argument, tainted):
                found.append((writer, code.count("\n", 0, s + at) + 1))
    return sorted(set(found), key=lambda f: f[1])


def check_question_writes(rel, text, problems):
    if rel.startswith("app/questions/") or is_test_code(rel) or rel in QUESTION_WRITERS:
        return
    if not WRITE_CALL.search(text):
        return  # no write primitive, so no function of the file writes anything either
    for primitive, line in question_path_writes(code_without_comments(text)):
        problems.append(f"{rel}:{line}: calls {primitive} on a question file; question files are "
                        f"written by the question store (app/questions) alone")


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
    check_never_reaches(declared, problems)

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
                    text = f.read()
                check_file(rel, text, declared, problems)
                check_question_writes(rel, text, problems)

    for p in problems:
        print(f"module order: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
