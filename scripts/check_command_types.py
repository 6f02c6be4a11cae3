#!/usr/bin/env python3
"""Type-checks the interface against command types generated from a registry's contract.

    check_command_types.py --ui ui --gen scripts/gen_command_types.py \
        --contract-tool kovrin-command-contract --mutant-tool kovrin-contract-mutant

With the generated file replaced by each of these versions (ui/ itself is left alone):
  - the types generated from the real registry must pass `tsc` over the whole interface;
  - those generated from the mutant registry (save_question's `id` declared an integer) must
    fail it at a call of that command;
  - each case of CASES changes one type of one command (an argument or the answer) in the
    generated file, and `tsc` over the shipped interface (what src/main.tsx reaches, so a
    test's fixture cannot be what notices) must fail outside the generated file;
  - each case of CODE_CASES takes one code out of the generated list of the error table's codes,
    and `tsc` must fail in the file that names it.
One TypeScript process checks every version (command_types_tsc.mjs): the sources are parsed
once, and a case looks only at the files that reach the generated file, until the first error
it needs. Exit 0 when all hold.
"""

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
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


def generate(ui, gen, tool, where):
    """The command types that `tool`'s contract gives, as the build writes them."""
    contract = where / "contract.json"
    out = where / "commands.ts"
    with open(contract, "w", encoding="utf-8") as f:
        subprocess.run([tool], stdout=f, check=True)
    subprocess.run([sys.executable, gen, "--contract", str(contract), "--interface",
                    str(Path(ui) / "src/ipc/interface-commands.txt"), "--out", str(out)],
                   check=True)
    text = out.read_text(encoding="utf-8")
    contract.unlink()
    out.unlink()
    return text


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


def case_run(text, case):
    """The checker's run for one case of CASES, or the fault that keeps it from running."""
    name, what, old, new, *where = case
    mutated = mutate(text, old, new)
    if mutated is None:
        return None, f"{name} ({what}): the generated file has no line {old!r} (update the case)"
    if section_of(text, old) != what:
        return None, f"{name} ({what}): the line {old!r} is not in the {what} map"
    run = {"name": f"{name} ({what})", "project": "shipped", "text": mutated, "want": "outside",
           "command": name}
    if where:
        run["file"] = "src/" + where[0]
    return run, None


def case_fault(case, result):
    name, what, _old, new, *where = case
    if result["found"]:
        print(f"{name} ({what}) refused: {result['found'].splitlines()[0]}")
        return None
    if result["errors"] == 0:
        return f"{name} ({what}): {new.strip()!r} type-checks: the interface misses the change"
    if where:
        return f"{name} ({what}): tsc does not fail in src/{where[0]}:\n" + "\n".join(result["seen"])
    return f"{name} ({what}): tsc fails only inside the generated file:\n" + "\n".join(result["seen"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--contract-tool", required=True)
    ap.add_argument("--mutant-tool", required=True)
    ap.add_argument("--node", default=shutil.which("node") or "node")
    a = ap.parse_args()
    ui = Path(a.ui).resolve()
    checker = Path(__file__).resolve().parent / "command_types_tsc.mjs"
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        text = generate(ui, a.gen, a.contract_tool, scratch)
        mutant = generate(ui, a.gen, a.mutant_tool, scratch)
        faults = []
        runs = [{"name": "registry", "project": "full", "text": text, "want": "clean"},
                {"name": "mutant", "project": "full", "text": mutant, "want": "message",
                 "message": "not assignable to type 'number'", "command": "save_question"}]
        cases = {}
        code_cases = [(code, "codes", f"  {json.dumps(code)},", "", where)
                      for code, where in CODE_CASES]
        for case in CASES + code_cases:
            run, fault = case_run(text, case)
            if fault:
                faults.append(fault)
            else:
                runs.append(run)
                cases[run["name"]] = case
        job = scratch / "job.json"
        job.write_text(json.dumps({"ui": str(ui), "generated": str(GENERATED), "runs": runs}),
                       encoding="utf-8")
        done = subprocess.run([a.node, str(checker), str(job)], capture_output=True, text=True)
        results = {}
        for line in done.stdout.splitlines():
            result = json.loads(line)
            results[result["name"]] = result
        if done.returncode != 0 or len(results) != len(runs):
            print("the type checker did not finish:\n" + done.stdout + done.stderr)
            return 1

        registry = results["registry"]
        if registry["errors"]:
            print("the registry's own types do not type-check:\n" + registry["text"])
            return 1
        for name, case in cases.items():
            fault = case_fault(case, results[name])
            if fault:
                faults.append(fault)
        result = results["mutant"]
        if result["errors"] == 0:
            faults.append("types with save_question's id as an integer type-check: the change is "
                          "missed")
        elif not result["found"]:
            faults.append("tsc failed for another reason:\n" + "\n".join(result["seen"]))
        else:
            print("registry mutant refused: " + result["found"].splitlines()[0])
        commands = {c[0] for c in CASES}
        if len(commands) < 15:
            faults.append(f"the table changes {len(commands)} commands; it must cover at least 15")
        for fault in faults:
            print(fault)
        return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
