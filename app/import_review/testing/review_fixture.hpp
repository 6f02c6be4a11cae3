// Test helpers of the inbox and approval tests: the question store's test library
// (QuestionLibrary), staged candidates, and the sqlite3 program on the library's databases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/import_gate.hpp"
#include "app/import_store/candidate_store.hpp"
#include "app/ocr_jobs/testing/sqlite_cli.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/writer.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app::testing {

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

class ReviewLibrary : public QuestionLibrary {
 protected:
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

  ImportGate gate;
};

}  // namespace kovrin::app::testing
