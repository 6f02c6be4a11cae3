/*
 * Checks how a record from the web interface is mapped, redacted and emitted. Two table tests call
 * the level and context helpers directly; the other two send whole records through log_command and
 * look at what reaches the log sink, once with a capture and once with a sink that filters at
 * Info.
 */
#include "app/logging/log_command.hpp"

#include <gtest/gtest.h>

#include "app/logging/log_entry.hpp"
#include "base/digest.hpp"
#include "base/json/reader.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app::logging {
namespace {

// The text "null" gives an optional that holds a JSON null, which is a different input from
// std::nullopt; the table covers both.
std::optional<json::Value> fields(std::string_view text) { return json::parse(text).value(); }

TEST(FrontendLevel, Mapping) {
  // Only a whole word matches: "warning" and "info " with its trailing blank reach Info through
  // the fallback, and the full-width letter in the last case is not ASCII, so it is not folded to
  // "w".
  const struct {
    const char* in;
    LogLevel want;
  } cases[] = {{"WARN", LogLevel::Warn},   {"Warn", LogLevel::Warn},   {"warning", LogLevel::Info},
               {"", LogLevel::Info},       {"info ", LogLevel::Info},  {"ERROR", LogLevel::Error},
               {"trace", LogLevel::Trace}, {"Debug", LogLevel::Debug}, {"ｗarn", LogLevel::Info}};
  for (const auto& c : cases) EXPECT_EQ(frontend_level(c.in), c.want) << c.in;
}

TEST(FrontendFieldsJson, RedactsObjectsAndArrays) {
  const std::string h = sha256_hex("a@x").substr(0, 8);
  // A path match ends at a blank or a comma, so "/Users/b/c d" keeps " d". Under the key lib_path
  // the key rule leaves the last path component, "lib", instead of the redaction mark.
  const struct {
    std::optional<json::Value> in;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {fields("null"), ""},
      {fields(R"({"b":1,"a":"t","token":"x"})"), R"({"a":"t","b":1,"token":"[REDACTED]"})"},
      {fields(R"({"email":"a@x","n":{"api_key":"k"}})"),
       R"({"email":")" + h + R"(","n":{"api_key":"[REDACTED]"}})"},
      {fields(R"([{"api_key":"sk-1"}, "plain"])"), R"([{"api_key":"[REDACTED]"},"plain"])"},
      {fields(R"("a bare string")"), R"("a bare string")"},
      {fields(R"("see /home/ann/x.kvq")"), R"("see [REDACTED]")"},
      {fields(R"({"note":"open C:\\Users\\ann\\a.kvq, then","list":["/Users/b/c d"]})"),
       R"({"list":["[REDACTED] d"],"note":"open [REDACTED], then"})"},
      {fields(R"({"lib_path":"/home/ann/lib"})"), R"({"lib_path":"lib"})"},
      {fields("12.5"), "12.5"},
      {fields("true"), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend_fields_json(c.in), c.want) << c.want;
}

TEST(LogCommand, EmitsOneRecordWithTheModuleTarget) {
  testing::LogCapture logs;
  EXPECT_TRUE(log_command("Warn", "保存失败 /home/u/x", fields(R"({"b":1,"a":"s"})")).is_null());
  EXPECT_TRUE(log_command("info", "no context", std::nullopt).is_null());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, kLogCommandTarget);
  EXPECT_EQ(records[0].message, "保存失败 [REDACTED]");
  EXPECT_EQ(records[0].fields,
            (LogFields{{"source", "frontend"}, {"fields_json", R"({"a":"s","b":1})"}}));
  // A record without context still carries fields_json, as an empty text.
  EXPECT_EQ(records[1].fields, (LogFields{{"source", "frontend"}, {"fields_json", ""}}));
  // As written to the log file.
  EXPECT_EQ(entry_from_record(records[0], 0).fields,
            R"({"fields_json":"{\"a\":\"s\",\"b\":1}","source":"frontend"})");
}

TEST(LogCommand, BelowTheFilterNothingIsWritten) {
  std::vector<LogRecord> seen;
  LogSink previous = set_log_sink([&](const LogRecord& r) { seen.push_back(r); }, LogLevel::Info);
  EXPECT_TRUE(log_command("debug", "dropped", fields(R"({"a":1})")).is_null());
  EXPECT_TRUE(log_command("TRACE", "dropped", std::nullopt).is_null());
  // An unknown level name counts as Info, which just passes the filter.
  EXPECT_TRUE(log_command("anything", "kept", std::nullopt).is_null());
  // The sink holds a reference to seen, so it is replaced before seen goes out of scope and before
  // an assertion can leave the test early.
  set_log_sink(std::move(previous));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "kept");
}

}  // namespace
}  // namespace kovrin::app::logging
