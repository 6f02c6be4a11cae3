/*
 * Checks the log commands against real log databases in temporary folders. Rows go in through
 * `insert`, which uses the log's own open and insert functions, and results are mostly compared by
 * timestamp, which is distinct within each test and so identifies a row. The export is read back
 * with Python's csv module as an independent reader, so the export tests need `python3` on the
 * machine.
 */
#include "app/ai_assist/ai_log_commands.hpp"

#include <gtest/gtest.h>

#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;

// Sets only what the tests vary; token counts, question hash and error code keep their defaults,
// which the export test sees as `0,0` and empty fields.
AiLogRow row(std::int64_t ts, std::string status, double cost = 0,
             std::string provider = "openai") {
  return {.ts = ts,
          .provider = std::move(provider),
          .model = "gpt-4o",
          .purpose = "explain",
          .input = "in",
          .output = "out",
          .cost_cny = cost,
          .pricing_known = true,
          .status = std::move(status)};
}

// The ASSERT macros return from this helper only, which is why it returns void; after a failure
// the calling test goes on. The single transaction spares the 1005-row test a commit per row.
void insert(const fs::path& lib, const std::vector<AiLogRow>& rows) {
  auto db = open_ai_log_db(lib);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->execute_batch("BEGIN"));
  for (const AiLogRow& r : rows) ASSERT_TRUE(insert_ai_log_row(*db, r));
  ASSERT_TRUE(db->execute_batch("COMMIT"));
}

std::vector<std::int64_t> times(const std::vector<AiLogRow>& rows) {
  std::vector<std::int64_t> out;
  for (const AiLogRow& r : rows) out.push_back(r.ts);
  return out;
}

// Also checks the error code on the way. For another kind of error it returns a marker text, so a
// comparison with the expected message fails instead of reading through a null pointer.
std::string detail(const AppError& e) {
  const auto* cmd = std::get_if<AppError::Command>(&e.value);
  if (!cmd) return "<not a command error>";
  EXPECT_EQ(cmd->code, "E-CMD-IO");
  return cmd->detail;
}

class AiLogCommands : public ::testing::Test {
 protected:
  // Times and costs run in different orders, so a wrong sort column shows: by falling cost the
  // rows are 300 (2.0), 100 (0.5), 200 (0.1), 400 (0.0).
  void SetUp() override {
    insert(lib.path(), {row(100, "success", 0.5), row(200, "error", 0.1), row(300, "success", 2.0),
                        row(400, "error", 0.0, "deepseek")});
  }
  TempDir lib;
};

TEST_F(AiLogCommands, QuerySortsFiltersAndPages) {
  struct Case {
    LogFilter filter;
    std::vector<std::int64_t> expected;
  };
  // Cheapest first with a limit of 2 gives 400 and 200. An empty status is a real condition that
  // no row meets, not an unset one; a limit of 0 is raised to 1 and gives the newest row; an
  // offset of 3 skips 400, 300 and 200.
  const Case cases[] = {
      {{}, {400, 300, 200, 100}},
      {{.sort = "ts_asc"}, {100, 200, 300, 400}},
      {{.sort = "cost_desc"}, {300, 100, 200, 400}},
      {{.sort = "cost_asc", .limit = 2}, {400, 200}},
      {{.sort = "TS_ASC"}, {400, 300, 200, 100}},  // exact names only
      {{.sort = " ts_asc"}, {400, 300, 200, 100}},
      {{.from_ts = 200, .to_ts = 300}, {300, 200}},  // both bounds included
      {{.from_ts = 300, .to_ts = 200}, {}},
      {{.status = "error"}, {400, 200}},
      {{.provider = "deepseek", .status = "error"}, {400}},
      {{.status = ""}, {}},
      {{.limit = 0}, {400}},
      {{.offset = 3}, {100}},
      {{.offset = 4}, {}},
  };
  for (const Case& c : cases) {
    auto rows = ai_log_query(lib.path(), c.filter);
    ASSERT_TRUE(rows) << detail(rows.error());
    EXPECT_EQ(times(*rows), c.expected);
    auto n = ai_log_count(lib.path(), c.filter);
    ASSERT_TRUE(n);
    // The count ignores paging, so it equals the number of listed rows only for cases without
    // limit and offset.
    if (!c.filter.limit && !c.filter.offset) {
      EXPECT_EQ(*n, std::ssize(c.expected));
    }
  }
}

TEST(AiLogQuery, APageHoldsAtMostOneThousandRows) {
  TempDir lib;
  std::vector<AiLogRow> rows;
  for (int i = 0; i < 1005; ++i) rows.push_back(row(i + 1, "success"));
  insert(lib.path(), rows);
  // 1005 rows exceed both bounds: asking for 5000 gives 1000, asking for nothing gives 100, and
  // the count still reports 1005 despite its limit of 1.
  auto page = ai_log_query(lib.path(), {.limit = 5000});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 1000u);
  EXPECT_EQ(ai_log_query(lib.path(), {})->size(), 100u);
  EXPECT_EQ(*ai_log_count(lib.path(), {.limit = 1}), 1005);
}

TEST(AiLogQuery, ALibraryWithoutALogGetsAnEmptyOne) {
  TempDir lib;
  // Even a plain read creates the database file.
  EXPECT_EQ(ai_log_query(lib.path(), {})->size(), 0u);
  EXPECT_EQ(*ai_log_count(lib.path(), {}), 0);
  EXPECT_TRUE(fs::exists(lib.path() / ".index" / "ai-log.db"));
}

TEST(AiLogExport, FieldsReadBackEqualThroughPythonCsv) {
  TempDir lib;
  // Each field tests one hazard: a comma in the model, quotes and a line break in the output, a
  // leading `=` with CR LF in the input, a leading `@` in the hash, and a comma inside one
  // candidate hash.
  AiLogRow tricky = row(-5, "error", 0.0125);
  tricky.model = "gpt,4o";
  tricky.output = "他说 \"好\"\n第二行";
  tricky.input = "=SUM(A1)\r\nnext";
  tricky.qid_hash = "@h";
  tricky.error_code = "E-EXT-AI-429";
  tricky.candidate_qid_hashes = {"h1", "h,2"};
  AiLogRow plain = row(7, "success", 2.5);
  plain.pricing_known = false;
  insert(lib.path(), {tricky, plain});

  const fs::path dest = lib.path() / "out.csv";
  // The old file is longer than the export, so leftover `x` bytes would show up as extra content
  // if it were not emptied.
  kovrin::testing::write_file(dest, std::string(5000, 'x'));  // an old file is emptied
  auto n = ai_log_export_csv(lib.path(), {.sort = "ts_asc", .limit = 1}, dest);
  ASSERT_TRUE(n) << detail(n.error());
  EXPECT_EQ(*n, 2);  // limit plays no part

  const std::string bytes = kovrin::testing::read_file(dest);
  const std::string header =
      "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,error_code,"
      "input,output,candidate_qid_hashes,pricing_known\n";
  ASSERT_EQ(header.size(), 137u);
  EXPECT_TRUE(bytes.starts_with(header));
  // The line breaks at both ends pin the whole line: empty hash and error code, `[]` for no
  // candidates, and 0 for unknown pricing.
  EXPECT_NE(bytes.find("\n7,openai,gpt-4o,explain,,0,0,2.5,success,,in,out,[],0\n"),
            std::string::npos);

  // Python's csv module reads the fields back; the leading apostrophes are the export's guard.
  const std::string script =
      "import csv,json,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
      "r=rows[1]\n"
      "print(json.dumps([len(rows),len(r),r[0],r[2],r[4],r[7],r[10],r[11],r[12],r[13]]))\n";
  kovrin::testing::write_file(lib.path() / "read.py", script);
  const std::string got = kovrin::testing::sh("python3 '" + (lib.path() / "read.py").string() +
                                              "' '" + dest.string() + "'");
  // The guard goes on `=SUM(A1)` and `@h`, while the timestamp -5 stays bare although it starts
  // with a minus sign. The three records are the header and two rows, 14 fields wide.
  EXPECT_EQ(got, R"([3, 14, "-5", "gpt,4o", "'@h", "0.0125", "'=SUM(A1)\r\nnext", )"
                 R"("\u4ed6\u8bf4 \"\u597d\"\n\u7b2c\u4e8c\u884c", "[\"h1\",\"h,2\"]", "1"])"
                 "\n");
}

TEST(AiLogExport, AMissingFolderFailsAfterTheLogWasOpened) {
  TempDir lib;
  auto n = ai_log_export_csv(lib.path(), {}, lib.path() / "nope" / "out.csv");
  // The missing parent folder is reported, not created.
  ASSERT_FALSE(n);
  EXPECT_TRUE(detail(n.error()).starts_with("创建 CSV 失败："));
  EXPECT_TRUE(fs::exists(lib.path() / ".index" / "ai-log.db"));
}

TEST(AiLogPurge, WithoutAnyConditionNothingIsOpened) {
  TempDir lib;
  // Sort, offset and limit choose no rows, so they do not count as conditions and the purge is
  // refused.
  auto n = ai_log_purge(lib.path(), {.sort = "ts_asc", .offset = 1, .limit = 5}, std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(detail(n.error()),
            "拒绝全表清除：请指定 filter 或 before_ts（如需完全重置请手工删除 .index/ai-log.db）");
  EXPECT_FALSE(fs::exists(lib.path() / ".index" / "ai-log.db"));
  EXPECT_FALSE(fs::exists(lib.path() / ".index"));
}

TEST_F(AiLogCommands, PurgeDeletesEveryMatchingOlderRow) {
  // The limit does not cap a purge; a row at before_ts stays.
  auto n = ai_log_purge(lib.path(), {.status = "error", .limit = 1}, 400);
  ASSERT_TRUE(n) << detail(n.error());
  // Rows 200 and 400 have the status `error`; the bound of 400 is exclusive, so only 200 goes.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(times(*ai_log_query(lib.path(), {})), (std::vector<std::int64_t>{400, 300, 100}));
  // An empty status counts as a condition, so this purge runs and deletes nothing instead of being
  // refused.
  EXPECT_EQ(*ai_log_purge(lib.path(), {.status = ""}, std::nullopt), 0);
  // A time bound is enough on its own: 100 and 300 lie below 301, and 400 remains.
  EXPECT_EQ(*ai_log_purge(lib.path(), {}, 301), 2);
  EXPECT_EQ(times(*ai_log_query(lib.path(), {})), (std::vector<std::int64_t>{400}));
}

}  // namespace
}  // namespace kovrin::app
