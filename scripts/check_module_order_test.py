#!/usr/bin/env python3
"""Tests of check_module_order.py: small trees that break its rules, run through the script."""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "check_module_order.py"

# A tree that keeps every rule: the store below its doors, nothing above them reached.
CLEAN = {
    "error": [], "http": [], "ocr": ["error"], "import": ["ocr"], "telemetry": ["http"],
    "ai": ["error"], "index": ["error"], "questions": ["error", "index"],
    "exam": ["error", "index"], "mcp_tools": ["exam", "questions"],
    "local_server": [], "rest_api": ["local_server", "mcp_tools"],
    "sync_client": ["http"], "sync_pull": ["questions", "sync_client"],
    "drive_conflicts": ["questions"], "plugin_host": ["http", "questions"],
}


def run(declared, files=None):
    """The script's exit status and the problems it printed, for a tree of `declared` modules
    (folders, README table and build declarations made to agree) holding `files`."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        rows = ["| module | holds | uses |", "|---|---|---|"]
        for name, uses in declared.items():
            (root / "app" / name).mkdir(parents=True)
            used = ", ".join(f"`{u}`" for u in uses) or "—"
            rows.append(f"| `{name}` | {name} | {used} |")
        (root / "app" / "README.md").write_text("\n".join(rows) + "\n", encoding="utf-8")
        (root / "declared.txt").write_text(
            "".join(f"{name}:{','.join(uses)}\n" for name, uses in declared.items()),
            encoding="utf-8")
        for rel, text in (files or {}).items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text), encoding="utf-8")
        done = subprocess.run(
            [sys.executable, str(SCRIPT), "--root", str(root), "--declared",
             str(root / "declared.txt")], capture_output=True, text=True, check=False)
        problems = [line.removeprefix("module order: ") for line in done.stderr.splitlines()]
        return done.returncode, problems


def with_uses(**changes):
    declared = {name: list(uses) for name, uses in CLEAN.items()}
    declared.update(changes)
    return declared


class NeverReaches(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(run(CLEAN), (0, []))

    def test_a_door_reaching_ocr_through_its_uses_is_refused_with_the_chain(self):
        status, problems = run(with_uses(exam=["error", "index", "import"]))
        self.assertEqual(status, 1)
        self.assertIn("module mcp_tools reaches import (mcp_tools -> exam -> import), which it "
                      "must never reach", problems)
        self.assertIn("module mcp_tools reaches ocr (mcp_tools -> exam -> import -> ocr), which "
                      "it must never reach", problems)
        # The REST door reaches them through the MCP tools.
        self.assertIn("module rest_api reaches ocr (rest_api -> mcp_tools -> exam -> import -> "
                      "ocr), which it must never reach", problems)
        self.assertFalse([p for p in problems if p.startswith("module exam ")], problems)

    def test_each_forbidden_family_is_refused_for_the_store_and_each_door(self):
        cases = [
            ("questions", "ai", {"questions": ["error", "index", "ai"]}),
            ("drive_conflicts", "telemetry", {"drive_conflicts": ["questions", "telemetry"]}),
            ("sync_pull", "import", {"sync_pull": ["questions", "sync_client", "import"]}),
            ("plugin_host", "ocr", {"plugin_host": ["http", "questions", "ocr"]}),
            ("mcp_tools", "http", {"mcp_tools": ["exam", "questions", "sync_client"]}),
            ("rest_api", "http", {"rest_api": ["local_server", "mcp_tools", "http"]}),
            ("questions", "http", {"index": ["error", "http"]}),
        ]
        for module, reached, change in cases:
            with self.subTest(module=module, reached=reached):
                status, problems = run(with_uses(**change))
                self.assertEqual(status, 1)
                self.assertTrue(any(p.startswith(f"module {module} reaches {reached} (")
                                    for p in problems), problems)

    def test_only_the_plugin_host_and_the_sync_modules_reach_http(self):
        # Both reach http in the clean tree; a module outside the list may too.
        status, problems = run(with_uses(ai=["error", "http"]))
        self.assertEqual((status, problems), (0, []))


class QuestionWrites(unittest.TestCase):
    WRITES = {
        "app/drive_conflicts/direct.cpp": """\
            void a(const fs::path& root, std::string_view id, std::string_view text) {
              (void)write_file_atomic(question_source(root, id), text);
            }
            """,
        "app/drive_conflicts/through_a_name.cpp": """\
            void b(const fs::path& root, std::string_view id) {
              const fs::path folder = question_dir(root, id);
              const fs::path old = folder;
              (void)rename_checked(root, old, root / "elsewhere");
            }
            """,
        "app/drive_conflicts/literal.cpp": """\
            void c(const fs::path& root) {
              (void)remove_file_checked(root, root / "items/a.q/source.kvq");
            }
            """,
        "app/drive_conflicts/helper.cpp": """\
            namespace {
            std::expected<void, std::string> put(const fs::path& root, const fs::path& file,
                                                 std::string_view text) {
              if (auto w = write_file_synced(file, text); !w) return std::unexpected("x");
              return {};
            }
            }  // namespace
            void d(const fs::path& root, const SyncStateRow& row) {
              const fs::path path = root / row.rel_path;
              (void)put(root, path, "x");
            }
            """,
        "app/drive_conflicts/member.cpp": """\
            struct Plan { fs::path abs; };
            Plan plan(const fs::path& root) {
              Plan w;
              w.abs = question_source(root, "q-1");
              return w;
            }
            void e(const Plan& w) { (void)create_file_no_replace(w.abs, "x"); }
            """,
        "app/drive_conflicts/index_row.cpp": """\
            void f(LibIndex& index, const fs::path& root, std::string_view id) {
              auto stored = src_file_of_qid(index, id);
              const fs::path abs = root / **stored;
              auto temp = write_temp_beside(abs, "x");
              (void)replace_file(*temp, abs);
            }
            """,
    }
    # The same kinds of call where they are allowed, or on paths that are no question's.
    ALLOWED = {
        "app/questions/store.cpp": """\
            void a(const fs::path& root, std::string_view id, std::string_view text) {
              (void)write_file_atomic(question_source(root, id), text);
            }
            """,
        "app/drive_conflicts/direct_test.cpp": """\
            TEST(X, Y) { (void)write_file_atomic(question_source(root, "q"), "x"); }
            """,
        "app/bin/kovrin/cmd_lint.cpp": """\
            void fix(const fs::path& root) {
              (void)replace_file(root / "t", question_source(root, "q"));
            }
            """,
        "app/drive_conflicts/other_paths.cpp": """\
            // write_file_atomic(question_source(root, id), text) is the store's to call.
            /* remove_file_checked(root, question_dir(root, id)); */
            void g(const fs::path& root, std::string_view id) {
              const fs::path path = question_source(root, id);
              (void)read_file_bytes(path);
              // The content of a question file may go elsewhere; only the path written counts.
              (void)write_file_atomic(root / "export.txt", read_text(question_source(root, id)));
            }
            void h(const fs::path& dir) {
              const fs::path path = dir / "settings.json";
              (void)write_file_atomic(path, "{}");
              (void)write_file_atomic(dir / "note.txt", "see items/a.q/source.kvq");
            }
            """,
    }

    def test_a_write_primitive_on_a_question_source_outside_the_store_is_refused(self):
        status, problems = run(CLEAN, {**self.WRITES, **self.ALLOWED})
        self.assertEqual(status, 1)
        refused = "on a question file; question files are written by the question store " \
                  "(app/questions) alone"
        self.assertEqual(sorted(problems), sorted([
            f"app/drive_conflicts/direct.cpp:2: calls write_file_atomic {refused}",
            f"app/drive_conflicts/through_a_name.cpp:4: calls rename_checked {refused}",
            f"app/drive_conflicts/literal.cpp:2: calls remove_file_checked {refused}",
            f"app/drive_conflicts/helper.cpp:10: calls put {refused}",
            f"app/drive_conflicts/member.cpp:7: calls create_file_no_replace {refused}",
            f"app/drive_conflicts/index_row.cpp:5: calls replace_file {refused}",
        ]))

    def test_the_allowed_writers_and_other_paths_pass(self):
        self.assertEqual(run(CLEAN, self.ALLOWED), (0, []))


if __name__ == "__main__":
    unittest.main()
