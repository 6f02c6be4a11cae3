#include "app/ai_usage/ai_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/ai_usage/testing/usage_fixture.hpp"
#include "base/clock.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

using testing::sqlite3_of_log;

constexpr std::string_view kSchema =
    "CREATE TABLE ai_log (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts INTEGER NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  purpose TEXT NOT NULL,\n"
    "  qid_hash TEXT NOT NULL DEFAULT '',\n"
    "  input TEXT NOT NULL,\n"
    "  output TEXT NOT NULL,\n"
    "  input_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  output_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  cost_cny REAL NOT NULL DEFAULT 0,\n"
    "  pricing_known INTEGER NOT NULL DEFAULT 1,\n"
    "  status TEXT NOT NULL,\n"
    "  error_code TEXT NOT NULL DEFAULT '',\n"
    "  candidate_qid_hashes TEXT NOT NULL DEFAULT '[]'\n"
    ");\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE INDEX idx_ai_log_ts ON ai_log(ts DESC);\n"
    "CREATE INDEX idx_ai_log_provider ON ai_log(provider);\n"
    "CREATE INDEX idx_ai_log_purpose ON ai_log(purpose);\n"
    "CREATE INDEX idx_ai_log_status ON ai_log(status);\n"
    "CREATE INDEX idx_ai_log_cost ON ai_log(cost_cny);\n";

std::vector<AiLogRow> all_rows(Connection& db) {
  auto st = db.prepare("SELECT " + std::string(kAiLogColumns) + " FROM ai_log ORDER BY id");
  std::vector<AiLogRow> rows;
  while (st->step().value()) rows.push_back(read_ai_log_row(*st).value());
  return rows;
}

TEST(AiLog, AFreshLogHasTheTableAndFiveIndexes) {
  kovrin::testing::TempDir lib;
  ASSERT_TRUE(open_ai_log_db(lib.path()));
  EXPECT_EQ(sqlite3_of_log(lib.path(), ".schema"), kSchema);
  ASSERT_TRUE(open_ai_log_db(lib.path()));  // a second open changes nothing
  EXPECT_EQ(sqlite3_of_log(lib.path(), ".schema"), kSchema);
  EXPECT_EQ(sqlite3_of_log(lib.path(), "'PRAGMA journal_mode'"), "wal\n");
}

// Calls running at once each open the log and write their row; on a new file the first
// statements of all those connections meet, and none may give up at once on "database busy":
// every call keeps its row.
TEST(AiLog, CallsLoggingAtOnceOnANewLogAllKeepTheirRow) {
  for (int round = 0; round < 5; ++round) {
    kovrin::testing::TempDir lib;
    constexpr int kThreads = 12;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto db = open_ai_log_db(lib.path());
        if (!db) {
          ++failed;
          return;
        }
        AiLogRow row;
        row.provider = "deepseek";
        row.purpose = "import_split";
        row.input = "window " + std::to_string(i);
        row.status = "success";
        if (!insert_ai_log_row(*db, row)) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << "round " << round;
    EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT COUNT(*) FROM ai_log'"),
              std::to_string(kThreads) + "\n")
        << "round " << round;
  }
}

TEST(AiLog, AnOldTableGetsTheLateColumnsAndItsRowsReadAsBefore) {
  kovrin::testing::TempDir lib;
  std::filesystem::create_directories(lib.path() / ".index");
  ASSERT_EQ(
      sqlite3_of_log(lib.path(),
                     "\"CREATE TABLE ai_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER "
                     "NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, purpose TEXT NOT "
                     "NULL, qid_hash TEXT NOT NULL DEFAULT '', input TEXT NOT NULL, output "
                     "TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens "
                     "INTEGER NOT NULL DEFAULT 0, cost_cny REAL NOT NULL DEFAULT 0, status "
                     "TEXT NOT NULL, error_code TEXT NOT NULL DEFAULT ''); INSERT INTO ai_log "
                     "(ts, provider, model, purpose, input, output, status) VALUES (5, "
                     "'openai', 'gpt-4o', 'explain', 'p', 'o', 'success');\""),
      "");
  auto db = open_ai_log_db(lib.path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(sqlite3_of_log(lib.path(),
                           "\"SELECT group_concat(name, ',') FROM pragma_table_info('ai_log')\""),
            "id,ts,provider,model,purpose,qid_hash,input,output,input_tokens,output_tokens,"
            "cost_cny,status,error_code,candidate_qid_hashes,pricing_known\n");
  auto rows = all_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].candidate_qid_hashes.empty());
  EXPECT_TRUE(rows[0].pricing_known);
  EXPECT_EQ(rows[0].ts, 5);
  EXPECT_TRUE(open_ai_log_db(lib.path()));  // and again: the columns are there
}

TEST(AiLog, InsertStampsTheTimeAndKeepsTheFields) {
  kovrin::testing::TempDir lib;
  auto db = open_ai_log_db(lib.path()).value();
  AiLogRow row{.provider = "custom:my-box",
               .model = "m",
               .purpose = "rag",
               .qid_hash = "q",
               .input = "输入",
               .output = "out",
               .input_tokens = 3,
               .output_tokens = 4,
               .cost_cny = 0.0035,
               .pricing_known = true,
               .status = "success",
               .candidate_qid_hashes = {"a", "b"}};
  {
    kovrin::ScopedFakeClock now(1700000123456);
    ASSERT_TRUE(insert_ai_log_row(db, row));
  }
  AiLogRow kept = row;
  kept.ts = 1700000000;
  kept.candidate_qid_hashes = {};
  ASSERT_TRUE(insert_ai_log_row(db, kept));
  auto rows = all_rows(db);
  ASSERT_EQ(rows.size(), 2u);
  AiLogRow stamped = row;
  stamped.ts = 1700000123;
  EXPECT_EQ(rows[0], stamped);
  EXPECT_EQ(rows[1], kept);
  EXPECT_EQ(sqlite3_of_log(lib.path(), "'SELECT candidate_qid_hashes FROM ai_log ORDER BY id'"),
            "[\"a\",\"b\"]\n[]\n");

  // A stored list that is not JSON reads as no candidates; a stored type that does not convert
  // fails the read.
  ASSERT_EQ(sqlite3_of_log(lib.path(), "\"UPDATE ai_log SET candidate_qid_hashes='x' WHERE id=1\""),
            "");
  EXPECT_TRUE(all_rows(db)[0].candidate_qid_hashes.empty());
  ASSERT_EQ(sqlite3_of_log(lib.path(), "\"UPDATE ai_log SET input_tokens='many' WHERE id=1\""), "");
  auto st = db.prepare("SELECT " + std::string(kAiLogColumns) + " FROM ai_log WHERE id=1");
  ASSERT_TRUE(st->step().value());
  EXPECT_FALSE(read_ai_log_row(*st));
}

TEST(AiLog, FilterClauses) {
  struct Case {
    LogFilter filter;
    LogWhere where;
  };
  const Case cases[] = {
      {{}, {}},
      {{.status = "error", .sort = "cost_desc", .limit = 3},
       {"WHERE status = ?", {std::string("error")}}},
      {{.from_ts = 10, .to_ts = 20, .provider = "openai"},
       {"WHERE provider = ? AND ts >= ? AND ts <= ?",
        {std::string("openai"), std::int64_t{10}, std::int64_t{20}}}},
      {{.provider = "", .purpose = "rag"},
       {"WHERE provider = ? AND purpose = ?", {std::string(""), std::string("rag")}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_ai_log_where(c.filter), c.where) << c.where.clause;
  }
}

TEST(AiLog, APurgeNeedsAConditionAndDeletesOnlyWhatItSelects) {
  kovrin::testing::TempDir lib;
  auto refused =
      purge_ai_log(lib.path(), {.sort = "ts_asc", .offset = 1, .limit = 10}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "拒绝全表清除：请指定 filter 或 before_ts（如需完全重置请手工删除 .index/ai-log.db）");
  EXPECT_FALSE(std::filesystem::exists(lib.path() / ".index"));

  auto db = open_ai_log_db(lib.path()).value();
  for (std::int64_t ts : {100, 200, 300}) {
    for (const char* status : {"success", "error"}) {
      ASSERT_TRUE(insert_ai_log_row(db, {.ts = ts, .status = status}));
    }
  }
  EXPECT_EQ(purge_ai_log(lib.path(), {.status = "error", .limit = 1}, 300).value(), 2);
  EXPECT_EQ(purge_ai_log(lib.path(), {}, 200).value(), 1);
  EXPECT_EQ(purge_ai_log(lib.path(), {.status = ""}, std::nullopt).value(), 0);
  EXPECT_EQ(sqlite3_of_log(lib.path(), "\"SELECT ts || ' ' || status FROM ai_log ORDER BY id\""),
            "200 success\n300 success\n300 error\n");
}

TEST(AiLog, CsvFieldsAreGuardedAndQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"-a,b", "\"'-a,b\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"\rcr", "\"'\rcr\""},
      {"中文", "中文"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csv_escape_field(in), out) << in;
}

TEST(AiLog, CsvLinesAndJsonForm) {
  EXPECT_EQ(ai_log_csv_header(),
            "ts,provider,model,purpose,qid_hash,input_tokens,output_tokens,cost_cny,status,"
            "error_code,input,output,candidate_qid_hashes,pricing_known\n");
  EXPECT_EQ(ai_log_csv_header().size(), 137u);
  AiLogRow priced{.ts = 1700000000,
                  .provider = "deepseek",
                  .model = "deepseek-chat",
                  .purpose = "explain",
                  .input = "=1+1",
                  .output = "a \"b\"",
                  .input_tokens = 1000,
                  .output_tokens = 1000,
                  .cost_cny = 0.0035,
                  .pricing_known = true,
                  .status = "success",
                  .candidate_qid_hashes = {"h1", "h2"}};
  EXPECT_EQ(ai_log_csv_line(priced),
            "1700000000,deepseek,deepseek-chat,explain,,1000,1000,0.0035,success,,'=1+1,"
            "\"a \"\"b\"\"\",\"[\"\"h1\"\",\"\"h2\"\"]\",1\n");
  AiLogRow unpriced{.ts = -5,
                    .provider = "lm_studio",
                    .model = "m,1",
                    .purpose = "rag",
                    .status = "error",
                    .error_code = "E-EXT-AI-429"};
  EXPECT_EQ(ai_log_csv_line(unpriced),
            "-5,lm_studio,\"m,1\",rag,,0,0,0,error,E-EXT-AI-429,,,[],0\n");
  AiLogRow whole = unpriced;
  whole.cost_cny = 2.5;
  EXPECT_NE(ai_log_csv_line(whole).find(",2.5,"), std::string::npos);
  whole.cost_cny = 1e-7;
  EXPECT_NE(ai_log_csv_line(whole).find(",0.0000001,"), std::string::npos);

  std::string out;
  json::Writer w(out);
  serialize_ai_log_row(w, priced);
  EXPECT_EQ(out,
            R"({"ts":1700000000,"provider":"deepseek","model":"deepseek-chat","purpose":"explain",)"
            R"("qid_hash":"","input":"=1+1","output":"a \"b\"","input_tokens":1000,)"
            R"("output_tokens":1000,"cost_cny":0.0035,"pricing_known":true,"status":"success",)"
            R"("error_code":"","candidate_qid_hashes":["h1","h2"]})");
  out.clear();
  json::Writer w2(out);
  unpriced.cost_cny = std::numeric_limits<double>::infinity();
  serialize_ai_log_row(w2, unpriced);
  EXPECT_NE(out.find(R"("cost_cny":null)"), std::string::npos) << out;
  EXPECT_TRUE(w2.finish());
}

}  // namespace
}  // namespace kovrin::app
