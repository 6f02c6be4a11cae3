/*
 * Pins down the exact texts the log entry code produces and accepts. Records pass through
 * entry_from_record at a fixed time, and the fields or the complete line from format_log_line are
 * compared character by character, so key order, spacing and escaping count. Other cases feed
 * lines to parse_log_line, damaged ones included, and check the UTC time and day texts at their
 * boundaries.
 */
#include "app/logging/log_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.hpp"
#include "base/text.hpp"

namespace kovrin::app::logging {
namespace {

constexpr std::int64_t kT = 1714552212345;  // 2024-05-01T08:30:12.345Z

LogRecord record(LogFields fields, std::string msg = "m") {
  return {LogLevel::Warn, "kovrin_local_lib::x", std::move(msg), std::move(fields)};
}

TEST(EntryFromRecord, TypedFieldsSortedAndRedacted) {
  // The fields go in unsorted. token loses its value, path keeps its last part, and NaN, which a
  // JSON number cannot express, becomes a string.
  LogEntry e = entry_from_record(record({{"count", std::int64_t{3}},
                                         {"ok", true},
                                         {"ratio", std::nan("")},
                                         {"token", std::string("secret")},
                                         {"path", std::string("C:\\Users\\a\\x.txt")}}),
                                 kT);
  EXPECT_EQ(e.fields, R"({"count":3,"ok":true,"path":"x.txt","ratio":"NaN","token":"[REDACTED]"})");
  EXPECT_EQ(e.ts, "2024-05-01T08:30:12.345Z");
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(
      format_log_line(e),
      R"({"ts":"2024-05-01T08:30:12.345Z","level":"warn","target":"kovrin_local_lib::x","msg":"m",)"
      R"("fields":{"count":3,"ok":true,"path":"x.txt","ratio":"NaN","token":"[REDACTED]"}})");
}

TEST(EntryFromRecord, ValueForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    LogValue v;
    std::string want;
  } cases[] = {
      {std::int64_t{-5}, "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {false, "false"},
      {0.1, "0.1"},
      {inf, "\"inf\""},
      {-inf, "\"-inf\""},
      {std::string("a\"\\\n\x01"), R"("a\"\\\n\u0001")"},
      {std::string("bad \xff utf8"), "\"bad \xEF\xBF\xBD utf8\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(entry_from_record(record({{"v", c.v}}), kT).fields, "{\"v\":" + c.want + "}")
        << c.want;
}

TEST(EntryFromRecord, MessageFieldAndRepeatedNames) {
  // message replaces the record's own text and leaves the fields; of the two b values the later
  // one wins.
  LogEntry e = entry_from_record(record({{"b", std::string("1")},
                                         {"message", std::string("from field")},
                                         {"a", std::string("x")},
                                         {"b", std::string("2")}},
                                        "ignored"),
                                 kT);
  EXPECT_EQ(e.msg, "from field");
  EXPECT_EQ(e.fields, R"({"a":"x","b":"2"})");
  EXPECT_EQ(entry_from_record(record({}), kT).fields, "{}");
}

TEST(FormatLogLine, InvalidUtf8IsReplacedNotLost) {
  // Both texts stop inside a multi-byte character: 0xC3 opens a two-byte sequence, and 0xE4 0xB8
  // lacks its third byte.
  LogEntry e{"2024-05-01T08:30:12.345Z", "info", "t\xc3", "msg \xe4\xb8", "{}"};
  const std::string line = format_log_line(e);
  ASSERT_TRUE(json::parse(line)) << line;
  auto back = parse_log_line(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, "t\xEF\xBF\xBD");
  EXPECT_EQ(back->msg, lossy_utf8("msg \xe4\xb8"));
}

TEST(ParseLogLine, RequiresEachMemberOnce) {
  const std::string ok =
      R"({"ts":"t","level":"info","target":"x","msg":"m","fields":{"a":1},"extra":0})";
  auto e = parse_log_line("  " + ok + " ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fields, R"({"a":1})");
  // In order: empty text, fields missing, ts twice, text after the object, fields as an array, ts
  // as a number.
  for (std::string bad :
       {std::string(""), std::string(R"({"ts":"t","level":"info","target":"x","msg":"m"})"),
        std::string(R"({"ts":"t","ts":"u","level":"info","target":"x","msg":"m","fields":{}})"),
        ok + "x", std::string(R"({"ts":"t","level":"info","target":"x","msg":"m","fields":[]})"),
        std::string(R"({"ts":1,"level":"info","target":"x","msg":"m","fields":{}})")})
    EXPECT_FALSE(parse_log_line(bad)) << bad;
}

TEST(TimeTexts, Forms) {
  EXPECT_EQ(format_utc_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_ms(951782400007), "2000-02-29T00:00:00.007Z");
  EXPECT_EQ(utc_day_key(1714607999999), "2024-05-01");
  EXPECT_EQ(utc_day_key(1714608000000), "2024-05-02");
  // The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 340000000 ns
  // gives .340 and 1000 ns gives .000001.
  EXPECT_EQ(format_utc_offset(1714552212000000000), "2024-05-01T08:30:12+00:00");
  EXPECT_EQ(format_utc_offset(1714552212340000000), "2024-05-01T08:30:12.340+00:00");
  EXPECT_EQ(format_utc_offset(1714552212000001000), "2024-05-01T08:30:12.000001+00:00");
  EXPECT_EQ(format_utc_offset(1714552212000000001), "2024-05-01T08:30:12.000000001+00:00");
  // Days since 1970-01-01: 19723 up to 2024-01-01, then 31 for January and 28 in February.
  EXPECT_EQ(parse_day_key("2024-02-29"), 19782);
  for (const char* bad :
       {"2023-02-29", "2024-13-01", "2024-5-02", "2024-05-00", "2024/05/01", "2024-05-010"})
    EXPECT_FALSE(parse_day_key(bad)) << bad;
}

}  // namespace
}  // namespace kovrin::app::logging
