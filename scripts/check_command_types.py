#!/usr/bin/env python3
"""Type-checks the interface against command types generated from a registry's contract.

    check_command_types.py --ui ui --gen scripts/gen_command_types.py \
        --contract-tool kovrin-command-contract --mutant-tool kovrin-contract-mutant

In scratch copies of ui/src:
  - the types generated from the real registry must pass `tsc`;
  - those generated from the mutant registry (save_question's `id` declared an integer) must
    fail it at a call of that command;
  - each case of CASES changes one type of one command (an argument or the answer) in a copy of
    the generated file, and `tsc` over the shipped interface (what src/main.tsx reaches, so a
    test's fixture cannot be what notices) must fail outside the generated file;
  - each case of CODE_CASES takes one code out of the generated list of the error table's codes,
    and `tsc` must fail in the file that names it.
The cases run in parallel, one `tsc` each. Exit 0 when all hold.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

GENERATED = Path("src/ipc/generated/commands.ts")

# (command, what changes, the line in the generated file, its replacement). A line of
# CommandArgMap is an argument change, a line of CommandResultMap an answer change.
CASES = [
    ("inbox_list", "args", "  inbox_list: { libPath: string };", "  inbox_list: { libPath: number };"),
    ("inbox_list", "result", "  inbox_list: InboxItem[];", "  inbox_list: InboxItem;"),
    ("import_approve", "args",
     "  import_approve: { libPath: string; itemId: string; reassignId: boolean; markReview: boolean };",
     "  import_approve: { libPath: string; itemId: number; reassignId: boolean; markReview: boolean };"),
    ("import_approve", "result", "  import_approve: ImportApprovedQuestion;", "  import_approve: string;"),
    ("compose_exam", "args", "  compose_exam: { libraryRoot: string; plan: ExamPlanWire };",
     "  compose_exam: { libraryRoot: string; plan: string };"),
    ("compose_exam", "result", "  compose_exam: ExamSaveResult;", "  compose_exam: ExamRenderResult;"),
    ("save_question", "args", "  save_question: { id: string; content: string; libPath: string };",
     "  save_question: { id: string; content: string[]; libPath: string };"),
    ("save_question", "result", "  save_question: SaveQuestionResult;", "  save_question: string;"),
    ("folder_tree", "result", "  folder_tree: FolderTree;", "  folder_tree: FolderNode[];"),
    ("folder_set_question_folders", "args",
     "  folder_set_question_folders: { library: string; qid: string; folderIds: string[] };",
     "  folder_set_question_folders: { library: string; qid: string; folderIds: string };"),
    ("render_exam_pdf", "args",
     "  render_exam_pdf: { libraryRoot: string; examId: string; opts: RenderOpts };",
     "  render_exam_pdf: { libraryRoot: string; examId: string; opts: RenderOpts[] };"),
    ("render_exam_pdf", "result", "  render_exam_pdf: ExamRenderResult;", "  render_exam_pdf: string;"),
    ("import_stage_files", "args",
     "  import_stage_files: { libPath: string; paths: string[]; aiProvider: Provider | null; "
     "aiModel: string | null; aiApiKey: string | null };",
     "  import_stage_files: { libPath: string; paths: string; aiProvider: Provider | null; "
     "aiModel: string | null; aiApiKey: string | null };"),
    ("import_stage_files", "result", "  import_stage_files: ImportStageReply;",
     "  import_stage_files: CandidateQuestion[];"),
    ("search", "args", "  search: { query: BrowseQuery };", "  search: { query: string };"),
    ("search", "result", "  search: string[];", "  search: QuestionRaw[];"),
    ("list_exam_templates", "result", "  list_exam_templates: TemplateSummary[];",
     "  list_exam_templates: string[];"),
    ("get_questions", "result", "  get_questions: QuestionRaw[];", "  get_questions: string[];"),
    ("import_excel_commit", "args",
     "  import_excel_commit: { libPath: string; path: string; mapping: ExcelMapping };",
     "  import_excel_commit: { libPath: string; path: string; mapping: string[] };"),
    ("compose_handout", "args", "  compose_handout: { libraryRoot: string; plan: HandoutPlanWire };",
     "  compose_handout: { libraryRoot: string; plan: ExamPlanWire };"),
    ("ai_invoke", "args", "  ai_invoke: { libPath: string; request: CallRequest };",
     "  ai_invoke: { libPath: string; request: TikzGenerateRequest };"),
    ("ocr_settings_get", "result", "  ocr_settings_get: OcrSettings;", "  ocr_settings_get: OcrProvider;"),
]

# (code, the file of src/ that names it): with the code gone from ERROR_CODES that file must
# fail to type-check.
CODE_CASES = [
    ("E-EXT-AI-429", "ai/aiError.ts"),
    ("E-CMD-OCR-RUNNER-LEASE-LOST", "screens/import/ocrFailure.ts"),
]


def tsc(ui_copy, project=None):
    tool = Path(ui_copy) / "node_modules" / ".bin" / "tsc"
    done = subprocess.run([str(tool), "--noEmit", "-p", str(project or ui_copy)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def generate(ui, gen, tool, ui_copy):
    contract = Path(ui_copy) / "contract.json"
    with open(contract, "w", encoding="utf-8") as out:
        subprocess.run([tool], stdout=out, check=True)
    subprocess.run([sys.executable, gen, "--contract", str(contract), "--interface",
                    str(Path(ui) / "src/ipc/interface-commands.txt"), "--out",
                    str(Path(ui_copy) / GENERATED)], check=True)


def scratch_copy(ui, where):
    where.mkdir(parents=True)
    shutil.copytree(ui / "src", where / "src")
    shutil.copy(ui / "tsconfig.json", where / "tsconfig.json")
    os.symlink(ui / "node_modules", where / "node_modules")
    # The shipped interface only: what the page's entry reaches, without the tests.
    (where / "tsconfig.shipped.json").write_text(
        '{ "extends": "./tsconfig.json", "include": [], "files": ["src/main.tsx"] }\n',
        encoding="utf-8")


def mutate(text, old, new):
    """The generated text with the one line `old` replaced; None when it is not there once."""
    lines = text.split("\n")
    hits = [i for i, line in enumerate(lines) if line == old]
    if len(hits) != 1:
        return None
    lines[hits[0]] = new
    return "\n".join(lines)


def section_of(text, line):
    """Which map of the generated file holds `line`."""
    at = text.index(line + "\n")
    args = text.index("export interface CommandArgMap {")
    results = text.index("export interface CommandResultMap {")
    codes = text.index("export interface CommandErrorCodeMap {")
    table = text.index("export const ERROR_CODES = [")
    if args < at < results:
        return "args"
    if results < at < codes:
        return "result"
    if table < at:
        return "codes"
    return "other"


def run_case(base, scratch, index, case):
    name, what, old, new, *where = case
    text = (base / GENERATED).read_text(encoding="utf-8")
    mutated = mutate(text, old, new)
    if mutated is None:
        return f"{name} ({what}): the generated file has no line {old!r} (update the case)"
    if section_of(text, old) != what:
        return f"{name} ({what}): the line {old!r} is not in the {what} map"
    copy = scratch / f"case{index}"
    scratch_copy(base, copy)
    (copy / "contract.json").unlink(missing_ok=True)
    (copy / GENERATED).write_text(mutated, encoding="utf-8")
    code, out = tsc(copy, copy / "tsconfig.shipped.json")
    errors = [line for line in out.splitlines() if re.search(r"error TS\d+", line)]
    # tsc names each file by its path from the working folder, the scratch copy's included.
    outside = [line for line in errors if f"{GENERATED}(" not in line]
    if code == 0:
        return f"{name} ({what}): {new.strip()!r} type-checks: the interface misses the change"
    if not outside:
        return f"{name} ({what}): tsc fails only inside the generated file:\n" + "\n".join(errors)
    if where and not any(f"src/{where[0]}(" in line for line in outside):
        return f"{name} ({what}): tsc does not fail in src/{where[0]}:\n" + "\n".join(outside)
    print(f"{name} ({what}) refused: {outside[0]}")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--contract-tool", required=True)
    ap.add_argument("--mutant-tool", required=True)
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    a = ap.parse_args()
    ui = Path(a.ui).resolve()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        base = scratch / "ui"
        scratch_copy(ui, base)

        generate(ui, a.gen, a.contract_tool, base)
        code, text = tsc(base)
        if code != 0:
            print("the registry's own types do not type-check:\n" + text)
            return 1

        mutant = scratch / "mutant"
        scratch_copy(ui, mutant)
        generate(ui, a.gen, a.mutant_tool, mutant)
        with ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            registry = pool.submit(tsc, mutant)
            cases = CASES + [(code, "codes", f"  {json.dumps(code)},", "", where)
                             for code, where in CODE_CASES]
            faults = [f for f in pool.map(lambda c: run_case(base, scratch, *c), enumerate(cases))
                      if f]
            code, text = registry.result()
        if code == 0:
            faults.append("types with save_question's id as an integer type-check: the change is "
                          "missed")
        elif "not assignable to type 'number'" not in text:
            faults.append("tsc failed for another reason:\n" + text)
        else:
            print("registry mutant refused: " + text.strip().splitlines()[0])
        commands = {c[0] for c in CASES}
        if len(commands) < 15:
            faults.append(f"the table changes {len(commands)} commands; it must cover at least 15")
        for fault in faults:
            print(fault)
        return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
