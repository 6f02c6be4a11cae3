#!/usr/bin/env python3
"""Tests of check_raw_close.py: small trees run through the script."""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "check_raw_close.py"


def run_check(script, prefix, files):
    """The exit status of the check `script` and the places it named ("file:line", each line of
    its report starting with `prefix`), for a tree of `files`."""
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text), encoding="utf-8")
        done = subprocess.run([sys.executable, str(script), "--root", str(root)],
                              capture_output=True, text=True, check=False)
        places = [line.removeprefix(prefix).split(": ")[0] for line in done.stderr.splitlines()]
        return done.returncode, places


def run(files):
    return run_check(SCRIPT, "raw close: ", files)


class RawCloses(unittest.TestCase):
    def test_each_form_of_a_raw_close_is_named_with_its_line(self):
        cases = [
            "::close(fd);",
            "close(fd);",
            "if (fd >= 0) ::close(fd);",
            "if (fd >= 0) close(fd);",
            "(void)::close(fd);",
            "return ::close(fd) == 0;",
            "return close(fd) == 0;",
            "const int rc = ::close(fd);",
            "if (::close(fd) != 0 && err == 0) err = errno;",
            "ok = ok && close(fd) == 0;",
            "for (int f : fds) :: close (f);",
            "else close(fd);",
        ]
        for line in cases:
            with self.subTest(line=line):
                status, places = run({"app/m/a.cpp": f"void f(int fd) {{\n  {line}\n}}\n"})
                self.assertEqual((status, places), (1, ["app/m/a.cpp:2"]))

    def test_each_other_road_to_the_systems_close_is_named_with_its_line(self):
        cases = [
            "std::unique_ptr<int, decltype(&::close)> owned(&fd, ::close);",
            "using Closer = int (*)(int); Closer c = ::close;",
            "auto c = &::close;",
            "auto c = & close;",
            "(close)(fd);",
            "( ::close )(fd);",
            "(void)(close)(fd);",
            "syscall(SYS_close, fd);",
            "::syscall(__NR_close, fd);",
            "FILE* f = fdopen(fd, \"r\"); std::fclose(f);",
            "FILE* f = ::fdopen(fd, \"w\");",
            "FILE* f = std::fdopen(fd, \"w\");",
        ]
        for line in cases:
            with self.subTest(line=line):
                status, places = run({"app/m/a.cpp": f"void f(int fd) {{\n  {line}\n}}\n"})
                self.assertEqual((status, places), (1, ["app/m/a.cpp:2"]))

    def test_the_other_roads_pass_in_comments_literals_members_and_test_code(self):
        status, places = run({"app/m/a.cpp": """\
            // fdopen(fd, "r"), &::close, syscall(SYS_close, fd), (close)(fd)
            const char* text = "(close)(fd) ::close SYS_close fdopen(";
            void g(File& file, Views& v, File* p) {
              auto m = &File::close;
              auto n = &Views::close;
              file.close();
              (file.close)();
              my_fdopen(3);
              p->fdopen(3);
              int SYS_close_count = 0;
              bool near = close != npos && close > 1;
              int mask = flags & close;
            }
        """, "app/m/a_test.cpp": "void f(int fd) { syscall(SYS_close, fd); fdopen(fd, \"r\"); }\n"})
        self.assertEqual((status, places), (0, []))

    def test_every_layer_is_checked_and_only_the_layers(self):
        text = "void f(int fd) { ::close(fd); }\n"
        status, places = run({f"{layer}/x/a.{ext}": text
                              for layer, ext in [("base", "cpp"), ("src", "hpp"),
                                                 ("render", "h"), ("app", "cpp")]}
                             | {"ui/a.cpp": text, "tests/a.cpp": text, "app/m/notes.md": text})
        self.assertEqual(status, 1)
        self.assertEqual(sorted(places), ["app/x/a.cpp:1", "base/x/a.cpp:1", "render/x/a.h:1",
                                          "src/x/a.hpp:1"])

    def test_what_is_not_a_raw_close_passes(self):
        status, places = run({"app/m/a.cpp": """\
            // ::close(fd) in a comment, and close(fd) too
            /* a block: ::close(fd);
               close(fd); */
            const char* text = "::close(fd)";
            const char* raw = R"sql(close(fd); ::close(fd))sql";
            const char c = '(';
            const long big = 1'000'000;
            class File {
             public:
              void close();
              bool close(int how) const;
              std::expected<void, std::string> close() noexcept;
              int* close(char);
            };
            bool Views::close(std::string_view label) { return true; }
            void g(File& file, File* p, Fd fd, FILE* f, DIR* d) {
              file.close();
              p->close();
              fd.close();
              Views::close("x");
              std::fclose(f);
              fclose(f);
              pclose(f);
              closedir(d);
              ::close_range(3, ~0u, 0);
              int reclose(int);
            }
        """})
        self.assertEqual((status, places), (0, []))

    def test_a_literal_or_comment_does_not_hide_the_close_after_it(self):
        status, places = run({"app/m/a.cpp": """\
            const char* a = "\\" // not a comment";  const char q = '\\'';
            void f(int fd) { ::close(fd); }  // after
        """})
        self.assertEqual((status, places), (1, ["app/m/a.cpp:2"]))

    def test_test_code_and_the_owner_itself_are_exempt(self):
        text = "void f(int fd) { ::close(fd); }\n"
        status, places = run({
            "app/m/a_test.cpp": text,
            "app/m/a_bench.cpp": text,
            "app/m/testing/fake.hpp": text,
            "base/testing/processes.hpp": text,
            "app/bin/p/test_support.hpp": text,
            "base/unique_fd.cpp": text,
            "app/m/unique_fd.cpp": text,
            "app/m/testing_notes.cpp": text,
        })
        self.assertEqual(status, 1)
        self.assertEqual(sorted(places), ["app/m/testing_notes.cpp:1", "app/m/unique_fd.cpp:1"])


if __name__ == "__main__":
    unittest.main()
