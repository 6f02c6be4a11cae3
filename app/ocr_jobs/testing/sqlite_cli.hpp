// Test helper: runs the sqlite3 command-line program on a database file, so that tests look at
// and prepare databases with a peer that is not this program's own SQLite wrapper.
//
//   EXPECT_EQ(sqlite_cli(db, "SELECT status FROM ocr_jobs;"), "pending\n");
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app::test_support {

// Standard output of `sqlite3 <db>` fed `script` on standard input.
inline std::string sqlite_cli(const std::filesystem::path& db, std::string_view script) {
  const auto script_file =
      std::filesystem::temp_directory_path() /
      ("kovrin-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid()) + ".sql");
  kovrin::testing::write_file(script_file, script);
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script_file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(script_file);
  return out;
}

inline std::filesystem::path ocr_jobs_db_path(const std::filesystem::path& root) {
  return root / ".index" / "ocr-jobs.sqlite3";
}

}  // namespace kovrin::app::test_support
