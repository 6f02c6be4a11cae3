#!/usr/bin/env python3
"""Tests of gen_command_types.py: pending entries against registered rows, and the output."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gen_command_types as gen  # noqa: E402

S = {"kind": "string"}


def row(name, args, result=None, form="json", codes=(), events=()):
    return {"name": name, "runs": "main",
            "args": [{"key": k, "optional": o, "type": t} for k, o, t in args],
            "resultForm": form, "result": result if form == "json" else None,
            "codes": list(codes), "events": list(events)}


CONTRACT = {
    "commands": [
        row("save_question", [("id", False, S), ("libPath", False, S)],
            {"kind": "ref", "name": "Saved"}, codes=["E-CMD-IO"]),
        row("folder_move", [("id", False, S), ("newParentId", True, S)], form="null"),
        row("restore_question", [("id", False, S)], {"kind": "unknown"}),
    ],
    "types": {"Saved": {"kind": "record", "fields": [
        {"key": "id", "type": S, "optional": False},
        {"key": "backupPath", "type": {"kind": "optional", "of": S}, "optional": True}]}},
    "events": {},
}


def interface(text):
    path = Path(__file__).resolve().parent / "_interface_test.txt"
    path.write_text(text, encoding="utf-8")
    try:
        return gen.read_interface(path)
    finally:
        path.unlink()


class Generate(unittest.TestCase):
    def test_registered_rows_pending_rows_and_uncalled(self):
        out = gen.generate(CONTRACT, *interface(
            "uncalled: restore_question\n"
            "ingest_media(library: string, name?: string) -> string\n"))
        self.assertIn("  save_question: { id: string; libPath: string };\n", out)
        self.assertIn("  folder_move: { id: string; newParentId: string | null };\n", out)
        self.assertIn("  ingest_media: { library: string; name: string | null };\n", out)
        self.assertIn("  save_question: Saved;\n", out)
        self.assertIn("  folder_move: null;\n", out)
        self.assertIn("  ingest_media: string;\n", out)
        self.assertIn('  save_question: "E-CMD-IO";\n', out)
        self.assertIn("export interface Saved {\n  id: string;\n  backupPath?: string | null;\n}", out)
        self.assertNotIn("restore_question:", out.split("UNCALLED_COMMANDS")[0])
        self.assertIn('export const PENDING_COMMANDS = ["ingest_media"] as const;', out)

    def test_a_pending_entry_for_a_registered_row_fails_even_when_it_agrees(self):
        with self.assertRaises(gen.Fault) as caught:
            gen.generate(CONTRACT, *interface(
                "folder_move(id: string, newParentId?: string) -> null\n"))
        self.assertIn("folder_move is registered: delete its pending entry", str(caught.exception))

    def test_a_pending_entry_that_disagrees_fails(self):
        for text in ("save_question(id: number, libPath: string) -> unknown\n",
                     "save_question(id: string) -> unknown\n",
                     "folder_move(id: string, newParentId: string) -> null\n",
                     "save_question(id: string, libPath: string) -> string\n"):
            with self.subTest(text=text), self.assertRaises(gen.Fault):
                gen.generate(CONTRACT, *interface(text))

    def test_an_uncalled_name_must_be_a_registered_row(self):
        gen.generate(CONTRACT, *interface("uncalled: restore_question\n"))
        for text, fault in (
                ("uncalled: restore_question http_api_stop\n",
                 "uncalled: http_api_stop is neither registered nor pending"),
                ("uncalled: ingest_media\ningest_media(library: string) -> string\n",
                 "uncalled: ingest_media is pending, so the interface calls it")):
            with self.subTest(text=text), self.assertRaises(gen.Fault) as caught:
                gen.generate(CONTRACT, *interface(text))
            self.assertIn(fault, str(caught.exception))

    def test_a_registered_argument_without_a_type_fails(self):
        untyped = {"kind": "unknown"}
        for arg in (("plan", False, untyped), ("plan", True, untyped),
                    ("plans", False, {"kind": "list", "of": untyped})):
            contract = dict(CONTRACT, commands=CONTRACT["commands"] + [
                row("compose_handout", [("libraryRoot", False, S), arg], form="null")])
            with self.subTest(arg=arg), self.assertRaises(gen.Fault) as caught:
                gen.generate(contract, *interface(""))
            self.assertIn(f"compose_handout: argument {arg[0]} has no type", str(caught.exception))
        # Any JSON value taken unchanged is a type of its own.
        contract = dict(CONTRACT, commands=CONTRACT["commands"] + [
            row("log", [("fields", True, {"kind": "json"})], form="null")])
        self.assertIn("  log: { fields: unknown | null };\n", gen.generate(contract, *interface("")))

    def test_left_out_keys(self):
        out = gen.generate(CONTRACT, *interface("omitted: folder_move newParentId\n"))
        self.assertIn("  folder_move: { id: string; newParentId?: string | null };\n", out)
        for text in ("omitted: folder_move id\n", "omitted: folder_move nope\n",
                     "omitted: restore_question id\nuncalled: restore_question\n"):
            with self.subTest(text=text), self.assertRaises(gen.Fault):
                gen.generate(CONTRACT, *interface(text))

    def test_the_error_codes_one_a_line_and_their_type(self):
        contract = dict(CONTRACT, errorCodes=["E-CMD-IO", "E-CMD-IMPORT-AI_SPLIT", "E-MCP-ARGS"])
        out = gen.generate(contract, *interface(""))
        self.assertIn('export const ERROR_CODES = [\n  "E-CMD-IO",\n  "E-CMD-IMPORT-AI_SPLIT",\n'
                      '  "E-MCP-ARGS",\n] as const;\n', out)
        self.assertIn("export type ErrorCode = (typeof ERROR_CODES)[number];\n", out)
        # Without the table the list is empty, so that no code type-checks.
        self.assertIn("export const ERROR_CODES = [\n] as const;\n", gen.generate(CONTRACT, *interface("")))

    def test_malformed_lines_fail(self):
        for text in ("save_question id: string\n", "x(a: string) -> unknown\nx() -> unknown\n",
                     "y(a) -> unknown\n"):
            with self.subTest(text=text), self.assertRaises(gen.Fault):
                interface(text)


if __name__ == "__main__":
    unittest.main()
