/*
 * Tests the event log, its history reader and the progress events against real files and a
 * recording app. Most log tests write through emit_import_event or place a handmade log with
 * write_file, then look at the raw text, the parsed records or the command's reply. Each test has
 * its own temporary library, so no log carries over from one to another. The concurrency test also
 * runs the external tool jq as an independent JSON parser.
 */
#include "app/import_store/import_events.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/event_auth/testing/recording_app.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::TempDir;

// A file that cannot be read gives "", so a missing log shows up as a wrong count in the calling
// test.
std::string read_text(const fs::path& p) { return read_file_bytes(p).value_or(""); }

// Splits at LF without keeping it. Empty lines count and a final LF adds none: "a\n\nb" gives
// three entries, "a\n" gives one. Without a further LF, substr cuts the oversized length down to
// the rest of the text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start));
    start = lf == std::string::npos ? text.size() : lf + 1;
  }
  return out;
}

// Returns what the command prints. If the pipe cannot be opened, `status` is left untouched, so
// the caller's initial -1 still fails its check.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[8192];
  // Reads to the end before pclose, so the command cannot block on a full pipe while it is being
  // waited for.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

TEST(ImportEventLog, TimeStamps) {
  EXPECT_EQ(internal::iso8601_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internal::iso8601_utc(-5), "1970-01-01T00:00:00Z");
  // Month, day, hour, minute and second are all below ten here, so a missing zero pad would show
  // in each of them.
  EXPECT_EQ(internal::iso8601_utc(1772697849), "2026-03-05T08:04:09Z");
  // The clock's value is unknown to the test, so only the shape is compared.
  EXPECT_TRUE(
      std::regex_match(now_iso8601_utc(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(ImportEventLog, FirstEventCreatesIndexAndWritesKeysInByteOrder) {
  TempDir lib;
  emit_import_event(lib.path(), "import.staged", "text-direct", 2, "");
  const auto got = lines(read_text(lib.path() / ".index/import-events.jsonl"));
  ASSERT_EQ(got.size(), 1u);
  // The match covers the whole line, so it also fixes the key order and the absence of spaces;
  // only the digits of the time stamp are left open.
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(\{"count":2,"detail":"","event":"import.staged","source_type":)"
                         R"("text-direct","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << got[0];
  // lines() drops the terminator, so the final line feed needs a check of its own.
  EXPECT_EQ(read_text(lib.path() / ".index/import-events.jsonl").back(), '\n');
}

TEST(ImportEventLog, DetailEscapesReadBackAndHomePathsAreRedacted) {
  TempDir lib;
  // Holds quotes, a backslash and a real line feed, which must be escaped in the log and restored
  // by the reader.
  const std::string detail = "说 \"x\" \\ 换\n行";
  emit_import_event(lib.path(), "import.failed", "word", 0, detail);
  emit_import_event(lib.path(), "import.failed", "word", 0,
                    "AI 调用失败：读 /home/teacher/题库/a.docx 失败");
  const auto records = parse_import_event_lines(read_text(import_events_path(lib.path())));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].detail, detail);
  // The whole path is replaced up to the next space, with its non-ASCII folder and the file name;
  // the text around it stays.
  EXPECT_EQ(records[1].detail, "AI 调用失败：读 [REDACTED] 失败");
  // Still two physical lines, although the first detail contains a line feed.
  EXPECT_EQ(lines(read_text(import_events_path(lib.path()))).size(), 2u);
}

TEST(ImportEventLog, StagedEventsPerSourceTypeInByteOrder) {
  TempDir lib;
  auto c = [](std::string source) {
    CandidateQuestion q;
    q.source_type = std::move(source);
    return q;
  };
  // An empty list must not even create the log file.
  emit_staged_events(lib.path(), {});
  EXPECT_FALSE(fs::exists(import_events_path(lib.path())));
  // text-direct comes first in the input but second in the log, so an order taken from the input
  // would fail.
  emit_staged_events(lib.path(), {c("text-direct"), c("text-ai"), c("text-ai")});
  const auto records = parse_import_event_lines(read_text(import_events_path(lib.path())));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source_type, "text-ai");
  EXPECT_EQ(records[0].count, 2u);
  EXPECT_EQ(records[1].source_type, "text-direct");
  EXPECT_EQ(records[1].count, 1u);
  EXPECT_EQ(records[0].event, "import.staged");
  EXPECT_EQ(records[1].detail, "");
}

TEST(ImportEventLog, ConcurrentAppendsNeverInterleave) {
  TempDir lib;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&lib, t] {
      // Long lines, so that a line split over several writes would show.
      const std::string detail(3000 + t * 100, static_cast<char>('a' + t));
      for (int i = 0; i < 500; ++i)
        emit_import_event(lib.path(), "import.failed", "web", i, detail);
    });
  }
  for (auto& t : threads) t.join();
  const fs::path log = import_events_path(lib.path());
  int status = -1;
  // jq reads the file as a stream of JSON values and exits with an error on malformed input. Eight
  // threads with 500 events each must give 4000 values.
  const std::string compact = run("jq -c . '" + log.string() + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines(compact).size(), 4000u);
  EXPECT_EQ(lines(read_text(log)).size(), 4000u);
  // The raw line count and the parsed count must agree with jq: a broken line would be skipped by
  // the parser and lower this number.
  EXPECT_EQ(parse_import_event_lines(read_text(log)).size(), 4000u);
}

TEST(ImportEventLog, WriteFailuresAreOnlyLogged) {
  TempDir lib;
  // A regular file under the folder's name makes create_directories fail.
  kovrin::testing::write_file(lib.path() / ".index", "a file where the folder should be");
  kovrin::testing::LogCapture logs;
  emit_import_event(lib.path(), "import.staged", "text", 1, "");
  // Exactly one warning: after the folder failure the function returns and does not try to open
  // the log as well.
  ASSERT_EQ(logs.records().size(), 1u);
  // rfind with position 0 is a prefix test; the system's error text after the prefix may vary.
  EXPECT_EQ(logs.records()[0].message.rfind("[emit_import_event] 建目录失败：", 0), 0u);
  EXPECT_EQ(logs.records()[0].fields.at(0).first, "dir_path");
}

std::string record_line(std::string event, std::uint64_t count) {
  return import_event_line({"2025-01-01T00:00:00Z", event, "text", count, ""});
}

TEST(ImportHistory, MixedLogGivesOnlyTheValidLines) {
  TempDir lib;
  std::string log;
  log += record_line("first", 1) + "\n";
  log += "\n   \n";
  log += record_line("crlf", 2) + "\r\n";
  // An unknown key does not disqualify a record, but the lines after this one with a missing
  // detail, a negative count or a fractional count are dropped.
  log += R"({"ts":"t","event":"extra","source_type":"s","count":3,"detail":"","more":[1]})"
         "\n";
  log += R"({"ts":"t","event":"no-detail","source_type":"s","count":4})"
         "\n";
  log += R"({"ts":"t","event":"negative","source_type":"s","count":-1,"detail":""})"
         "\n";
  log += R"({"ts":"t","event":"fraction","source_type":"s","count":1.5,"detail":""})"
         "\n";
  log += R"({"ts":"t","event":"bad-utf8","source_type":"s","count":1,"detail":"\xff"})"
         "\n";
  log += "{broken\n";
  log += record_line("last", 5) + "\n";
  // Ends inside a string and without a line feed, like a record cut short. It must be skipped
  // without harming the lines before it.
  log += R"({"ts":"t","event":"half)";
  kovrin::testing::write_file(import_events_path(lib.path()), log);
  auto reply = import_history(lib.path().string(), std::nullopt);
  ASSERT_TRUE(reply);
  std::vector<std::string> events;
  for (const json::Value& v : reply->as_array()) events.push_back(v.find("event")->as_string());
  EXPECT_EQ(events, (std::vector<std::string>{"last", "extra", "crlf", "first"}));
  // Index 1 is the record "extra", since "last" comes first. Its unknown key is gone, because the
  // reply is built from the parsed record and not from the raw line.
  EXPECT_EQ(json::to_text(reply->as_array()[1]).value(),
            R"({"ts":"t","event":"extra","source_type":"s","count":3,"detail":""})");
}

TEST(ImportHistory, LimitsAndNewestFirst) {
  TempDir lib;
  EXPECT_EQ(json::to_text(import_history(lib.path().string(), std::nullopt).value()).value(), "[]");
  std::string log;
  // 250 records exceed the default of 200, so e249 down to e50 are returned and e49 to e0 are cut
  // off.
  for (int i = 0; i < 250; ++i) log += record_line("e" + std::to_string(i), i) + "\n";
  kovrin::testing::write_file(import_events_path(lib.path()), log);
  auto all = import_history(lib.path().string(), std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->as_array().size(), 200u);
  EXPECT_EQ(all->as_array().front().find("event")->as_string(), "e249");
  EXPECT_EQ(all->as_array().back().find("event")->as_string(), "e50");
  // A limit of 0 is a given limit and must not be taken for an absent one.
  EXPECT_TRUE(import_history(lib.path().string(), 0).value().as_array().empty());
  EXPECT_EQ(import_history(lib.path().string(), 3).value().as_array().size(), 3u);
  EXPECT_EQ(import_history(lib.path().string(), 1000).value().as_array().size(), 250u);
}

TEST(ImportHistory, LibraryPathRuleAndUnreadableLog) {
  TempDir dir;
  const fs::path lib = dir.path() / "题库";
  kovrin::testing::write_file(lib / ".kovrinlib", "{}");
  emit_import_event(lib, "import.completed", "word", 1, "q-1");
  fs::create_directory_symlink(lib, dir.path() / "link");
  // Four ways to name the same library; each must lead to the one event logged above.
  for (const fs::path& p : {lib, lib / ".kovrinlib", lib / "missing", dir.path() / "link"}) {
    auto reply = import_history(p.string(), std::nullopt);
    ASSERT_TRUE(reply) << p;
    EXPECT_EQ(reply->as_array().size(), 1u) << p;
  }
  fs::remove(import_events_path(lib));
  // A directory in place of the log cannot be read as a file, and its error is not "no such file",
  // so the command must fail and not reply with an empty history.
  fs::create_directory(import_events_path(lib));
  auto broken = import_history(lib.string(), std::nullopt);
  ASSERT_FALSE(broken);
  const auto& error = std::get<AppError::Command>(broken.error().value);
  EXPECT_EQ(error.code, "E-CMD-IO");
  EXPECT_EQ(error.detail.rfind("读 " + import_events_path(lib).string() + " 失败：", 0), 0u)
      << error.detail;
  // The value the text always read back as.
  EXPECT_EQ(debug_app_error(broken.error()), debug_app_error(app_error_from_message(error.detail)));
}

TEST(ImportProgress, EventsCarryTheNonceAndAllKeys) {
  test_support::RecordingApp app;
  emit_import_progress(app, "text", "staging", "completed", 3, ImportIntent::ManualSave);
  emit_import_progress(app, "web", "collecting", "started", 0);
  emit_batch_progress(app, "b-1", 4, 0, "/a.pdf", "processing", std::nullopt);
  emit_batch_progress(app, "b-1", 4, 0, "/a.pdf", "progress", "ocr");
  auto progress = app.events("import://progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].window, "main");
  // The emit functions do not pass a nonce; it is added on the way through emit_app_event.
  EXPECT_EQ(progress[0].payload.find("__nonce")->as_string(), EVENT_NONCE());
  json::Value first = progress[0].payload;
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.push_back(m.key);
  // Sorted because the test is about which keys are present, not about their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"__nonce", "candidateCount", "intent", "sourceType",
                                            "stage", "status"}));
  EXPECT_EQ(first.find("intent")->as_string(), "manual_save");
  EXPECT_EQ(first.find("candidateCount")->as_uint(), 3u);
  // The second call named no intent, so this checks the default argument.
  EXPECT_EQ(progress[1].payload.find("intent")->as_string(), "import_review");
  auto batch = app.events("import://batch-progress");
  ASSERT_EQ(batch.size(), 2u);
  // The key must be present with a null value; find() is dereferenced here.
  EXPECT_TRUE(batch[0].payload.find("stage")->is_null());
  EXPECT_EQ(batch[1].payload.find("stage")->as_string(), "ocr");
  EXPECT_EQ(batch[1].payload.find("totalFiles")->as_uint(), 4u);
}

}  // namespace
}  // namespace kovrin::app
