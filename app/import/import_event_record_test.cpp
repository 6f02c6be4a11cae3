/*
 * Pins the exact bytes the log writer produces and the error texts the reader gives back. One test
 * writes records, compares them with literal JSON and reads one of them back. The other reads
 * hand-written lines, first those that must succeed and then a table of refusals.
 */
#include "app/import/import_event_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::read_ok;
using testing::written;

TEST(ImportEventRecord, WritesItsFiveKeysCompact) {
  const ImportEventRecord failed{"2025-03-01T08:05:09Z", "import.failed", "word", 3,
                                 "解析失败：\"x\""};
  EXPECT_EQ(written([&](json::Writer& w) { serialize_import_event_record(w, failed); }),
            R"({"ts":"2025-03-01T08:05:09Z","event":"import.failed","source_type":"word",)"
            R"("count":3,"detail":"解析失败：\"x\""})");
  // A zero count and an empty detail must still appear as keys, because the reader refuses a line
  // that lacks either.
  const ImportEventRecord none{"2025-03-01T00:00:00Z", "import.staged", "text", 0, ""};
  const std::string line =
      written([&](json::Writer& w) { serialize_import_event_record(w, none); });
  EXPECT_EQ(line, R"({"ts":"2025-03-01T00:00:00Z","event":"import.staged","source_type":"text",)"
                  R"("count":0,"detail":""})");
  EXPECT_EQ(read_ok(deserialize_import_event_record(line)), none);
}

TEST(ImportEventRecord, ReadsALogLine) {
  // The keys come in reverse order and the nested batch is unknown, so it must be skipped whole.
  // The count is the largest 64-bit value, which a detour through double would round.
  EXPECT_EQ(read_ok(deserialize_import_event_record(
                R"({"detail":"","count":18446744073709551615,"source_type":"excel",)"
                R"("event":"import.completed","ts":"t","batch":{"id":[1]}})")),
            (ImportEventRecord{"t", "import.completed", "excel", UINT64_MAX, ""}));
  // The array form has no keys, so position alone decides which field a value fills.
  EXPECT_EQ(read_ok(deserialize_import_event_record(R"(["t","e","web",2,"d"])")),
            (ImportEventRecord{"t", "e", "web", 2, "d"}));
  // Left open after three valid keys, so that each case below appends only the count and detail it
  // is about.
  const std::string head = R"({"ts":"t","event":"e","source_type":"s",)";
  // There is no reader for parsed values here, hence the nullptr. When several keys are missing,
  // the error names the first in table order: with only count and detail present, that is ts.
  check_reads<ImportEventRecord>(
      deserialize_import_event_record, nullptr,
      {
          {head + R"("count":1})", "missing field `detail`"},
          {head + R"("detail":""})", "missing field `count`"},
          {R"({"count":1,"detail":""})", "missing field `ts`"},
          {R"({"ts":"t","count":1,"detail":""})", "missing field `event`"},
          {R"({"ts":"t","event":"e","count":1,"detail":""})", "missing field `source_type`"},
          {head + R"("count":-1,"detail":""})", "invalid value: integer `-1`, expected u64"},
          {head + R"("count":1.5,"detail":""})",
           "invalid type: floating point `1.5`, expected u64"},
          {head + R"("count":"1","detail":""})", "invalid type: string \"1\", expected u64"},
          {head + R"("count":1,"detail":null})", "invalid type: null, expected a string"},
          {head + R"("count":1,"detail":"","count":2})", "duplicate field `count`"},
          {R"(["t","e","s",1])",
           "invalid length 4, expected struct ImportEventRecord with 5 elements"},
          {R"(["t","e","s",1,"d",0])", "trailing characters"},
          {R"("import.staged")",
           "invalid type: string \"import.staged\", expected struct ImportEventRecord"},
      });
}

}  // namespace
}  // namespace kovrin::app
