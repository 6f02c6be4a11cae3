#!/usr/bin/env python3
"""Type-checks the interface against command types generated from a registry's contract.

    check_command_types.py --ui ui --gen scripts/gen_command_types.py \
        --contract-tool kovrin-command-contract --mutant-tool kovrin-contract-mutant

In a scratch copy of ui/src: the types generated from the real registry must pass `tsc`, and
those generated from the mutant (one declaration with one argument's type changed) must fail
it at a call of that command. Exit 0 when both hold.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def tsc(ui_copy):
    tool = Path(ui_copy) / "node_modules" / ".bin" / "tsc"
    done = subprocess.run([str(tool), "--noEmit", "-p", str(ui_copy)], capture_output=True,
                          text=True)
    return done.returncode, done.stdout + done.stderr


def generate(ui, gen, tool, ui_copy):
    contract = Path(ui_copy) / "contract.json"
    with open(contract, "w", encoding="utf-8") as out:
        subprocess.run([tool], stdout=out, check=True)
    subprocess.run([sys.executable, gen, "--contract", str(contract), "--interface",
                    str(Path(ui) / "src/ipc/interface-commands.txt"), "--out",
                    str(Path(ui_copy) / "src/ipc/generated/commands.ts")], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ui", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--contract-tool", required=True)
    ap.add_argument("--mutant-tool", required=True)
    a = ap.parse_args()
    ui = Path(a.ui).resolve()
    with tempfile.TemporaryDirectory() as scratch:
        copy = Path(scratch) / "ui"
        shutil.copytree(ui / "src", copy / "src")
        shutil.copy(ui / "tsconfig.json", copy / "tsconfig.json")
        os.symlink(ui / "node_modules", copy / "node_modules")

        generate(ui, a.gen, a.contract_tool, copy)
        code, text = tsc(copy)
        if code != 0:
            print("the registry's own types do not type-check:\n" + text)
            return 1

        generate(ui, a.gen, a.mutant_tool, copy)
        code, text = tsc(copy)
        if code == 0:
            print("types with save_question's id as an integer type-check: the change is missed")
            return 1
        if "not assignable to type 'number'" not in text:
            print("tsc failed for another reason:\n" + text)
            return 1
        print("mutant refused as expected:\n" + text.strip().splitlines()[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
