#!/usr/bin/env python3
"""Tests of check_raw_open.py: small trees run through the script."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_raw_close_test import run_check  # noqa: E402

SCRIPT = Path(__file__).resolve().parent / "check_raw_open.py"


def run(files):
    """The script's exit status and the places it named ("file:line"), for a tree of `files`."""
    return run_check(SCRIPT, "raw open: ", files)


class RawOpens(unittest.TestCase):
    def test_each_form_of_an_open_is_named_with_its_line(self):
        cases = [
            "int fd = ::open(p, O_RDONLY);",
            "int fd = open(p, O_RDONLY);",
            "UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));",
            "fd.reset(::open(p, O_RDWR | O_CREAT, 0644));",
            "return ::openat(dir, name, O_RDONLY);",
            "int fd = ::open64(p, O_RDONLY);",
            "int fd = creat(p, 0644);",
            "if (int fd = openat(AT_FDCWD, p, O_WRONLY); fd >= 0) {}",
            "syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);",
            "syscall(__NR_open, p, O_RDONLY);",
            "FILE* f = fopen(p, \"r\");",
            "FILE* f = std::fopen(p, \"rb\");",
            "FILE* f = ::fopen64(p, \"rb\");",
            "freopen(p, \"w\", stdout);",
            "std::ifstream in(p, std::ios::binary);",
            "std::ofstream out(p);",
            "std::fstream io(p);",
            "std::basic_ifstream<char> in(p);",
            "using std::ifstream;",
            "std::filebuf buf;",
            "fs::copy_file(a, b, fs::copy_options::overwrite_existing, ec);",
            "std::filesystem::copy(a, b, ec);",
            "zip_t* z = zip_open(p, ZIP_RDONLY, &err);",
            "zip_t* z = zip_fdopen(fd, 0, &err);",
            "archive_read_open_filename(a, p, 10240);",
            "archive_write_open_filename(a, p);",
            "auto doc = poppler::document::load_from_file(p);",
            "png_init_io(png, file);",
            "jpeg_stdio_src(&info, file);",
            "GifFileType* g = DGifOpenFileName(p, &err);",
            "GifFileType* g = DGifOpenFileHandle(fd, &err);",
            "RsvgHandle* h = rsvg_handle_new_from_file(p, &error);",
            "g_file_get_contents(p, &data, &size, nullptr);",
            "sqlite3_open_v2(p, &db, flags, nullptr);",
            "sqlite3_open(p, &db);",
        ]
        for line in cases:
            with self.subTest(line=line):
                status, places = run({"app/m/a.cpp": f"void f() {{\n  {line}\n}}\n"})
                self.assertEqual((status, places), (1, ["app/m/a.cpp:2"]))

    def test_look_alikes_pass(self):
        status, places = run({"app/m/a.cpp": """\
            // ::open(p, O_RDONLY) and std::ifstream in a comment; fopen(p) too
            /* zip_open(p, 0, &e); sqlite3_open(p, &db); */
            const char* text = "::open(p) std::ofstream fopen( fs::copy_file(";
            class Pdf {
             public:
              static std::expected<Pdf, std::string> open(std::string bytes);
              bool open(int fd);
            };
            std::expected<Pdf, std::string> Pdf::open(std::string bytes) { return {}; }
            void g(Pdf& pdf, Pdf* p, Acceptor& acceptor) {
              auto a = Connection::open(path);
              auto b = ZipArchive::open(bytes);
              pdf.open(3);
              p->open(4);
              acceptor.open(where.protocol(), ec);
              auto fd = open_file(path, O_RDONLY);
              auto u = open_fd(path, O_RDONLY);
              auto d = kovrin::open_folder(path);
              zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
              zip_file_t* e = zip_fopen(z, "a.txt", 0);
              zip_file_t* i = zip_fopen_index(z, 0, 0);
              bool ok = stream.is_open();
              reopen(x);
              sqlite3_blob_open(db, "main", "t", "c", 1, 0, &blob);
              fs::copy_options how = fs::copy_options::none;
              int ofstream_count = 0;
              g_file_test(p, G_FILE_TEST_IS_DIR);
            }
        """})
        self.assertEqual((status, places), (0, []))

    def test_a_bare_call_of_the_files_own_open_passes_and_a_system_one_does_not(self):
        status, places = run({"app/m/a.cpp": """\
            void f() {
              auto open = [&](std::string heading) { groups.push_back(heading); };
              open("x");
              int fd = ::open(p, O_RDONLY);
            }
        """})
        self.assertEqual((status, places), (1, ["app/m/a.cpp:4"]))

    def test_sqlite_opens_belong_to_the_database_module(self):
        text = "void f() { sqlite3_open_v2(p, &db, flags, nullptr); }\n"
        status, places = run({"app/db/sqlite.cpp": text, "app/index/lib_db.cpp": text})
        self.assertEqual((status, places), (1, ["app/index/lib_db.cpp:1"]))

    def test_every_layer_is_checked_test_code_and_the_door_are_exempt(self):
        text = "void f() { int fd = ::open(p, O_RDONLY); }\n"
        status, places = run({
            "base/x/a.cpp": text,
            "src/x/a.hpp": text,
            "render/x/a.h": text,
            "app/x/a.c": text,
            "ui/a.cpp": text,
            "tests/a.cpp": text,
            "app/m/notes.md": text,
            "app/m/a_test.cpp": text,
            "app/m/a_bench.cpp": text,
            "app/m/testing/fake.hpp": text,
            "app/m/testdata/host.cpp": text,
            "app/shell/bench/bare.cpp": text,
            "app/bin/p/test_support.hpp": text,
            "base/file_door.cpp": text,
            "app/m/file_door.cpp": text,
        })
        self.assertEqual(status, 1)
        self.assertEqual(sorted(places), ["app/m/file_door.cpp:1", "app/x/a.c:1", "base/x/a.cpp:1",
                                          "render/x/a.h:1", "src/x/a.hpp:1"])


if __name__ == "__main__":
    unittest.main()
