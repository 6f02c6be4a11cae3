// Test helpers of the inbox and approval tests: a library made by the library commands, its
// questions written and indexed by the real scan, staged candidates, and the sqlite3 program on
// the library's databases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/index/build.hpp"
#include "app/index/search_state.hpp"
#include "app/library/library_commands.hpp"
#include "app/library/testing/library_fixtures.hpp"
#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

// A valid question source with id `id` and the given extra META lines (each ending in "\n").
inline std::string question_source(std::string_view id, std::string_view body = "题干",
                                   std::string_view extra_meta = "") {
  std::string id_line = id.empty() ? "" : "%% id: " + std::string(id) + "\n";
  return "%%KOVRIN-META v=0.1\n" + id_line + "%% type: 解答题\n%% subject: 数学\n" +
         std::string(extra_meta) + "%%END-META\n\\begin{question}\n" + std::string(body) +
         "\n\\end{question}\n";
}

inline std::string item_path(std::string_view qid) {
  return "items/" + std::string(qid) + ".q/source.kvq";
}

inline CandidateQuestion staged_candidate(std::string id, std::string tex,
                                          std::string source_type = "word-ai",
                                          double confidence = 0.9) {
  CandidateQuestion c;
  c.item_id = std::move(id);
  c.tex = std::move(tex);
  c.confidence = confidence;
  c.source_type = std::move(source_type);
  c.source_ref = "fixture";
  c.status = "pending";
  c.created_at = "2026-01-01T00:00:00Z";
  return c;
}

inline std::string compact(const json::Value& v) {
  return json::to_text(v).value_or("<unwritable>");
}

class ReviewLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_library_at(dir.path().string(), "库", "数学", "高中", false);
    ASSERT_TRUE(made.has_value()) << fmt_app_error(made.error());
    root = made->path;
  }

  // Writes a question file; scan() indexes it.
  void put(std::string_view qid, const std::string& text) {
    kovrin::testing::write_file(root / item_path(qid), text);
  }

  // The real index build of a scan, its index held by the search state.
  void scan() {
    auto built = build_index(root);
    ASSERT_TRUE(built.has_value()) << built.error();
    **state.lock() = std::move(built->index);
  }

  void stage(const CandidateQuestion& c) { ASSERT_TRUE(save_candidate(root, c)); }

  void stage_asset(std::string_view id, std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(write_candidate_asset(root, id, name, bytes));
  }

  // Makes every later index write of a question fail, as a full or broken index would.
  void break_index_writes() {
    EXPECT_EQ(sql(".index/lib.db",
                  "CREATE TRIGGER fail_docs BEFORE INSERT ON docs BEGIN SELECT RAISE(ABORT, "
                  "'injected index failure'); END; CREATE TRIGGER fail_files BEFORE INSERT ON "
                  "files BEGIN SELECT RAISE(ABORT, 'injected index failure'); END;"),
              "");
  }

  std::string sql(std::string_view db_rel, std::string_view script) {
    return test_support::sqlite_cli(root / db_rel, script);
  }

  bool exists(const std::filesystem::path& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(root / rel, ec));
  }

  kovrin::testing::TempDir dir;
  std::filesystem::path root;
  SearchState state;
  ImportGate gate;
};

}  // namespace kovrin::app::testing
