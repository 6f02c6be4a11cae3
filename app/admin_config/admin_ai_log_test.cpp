/*
 * Checks the entry reader and writer against one sample entry, from which the cases are made by
 * replacing a single piece of its JSON text. The read cases compare outcomes as text, either "ok"
 * or the error message. The id cases then cover the accepted and refused spellings, and the last
 * two tests cover output: exact key order, a round trip, and costs that JSON cannot express.
 */
#include "app/admin_config/admin_ai_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/testing/json_cases.hpp"

namespace kovrin::app {
namespace {

using testing::read_ok;

// The id is in upper case on purpose, so that a read which keeps it unchanged shows up in the
// comparisons below.
constexpr std::string_view kEntry =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","user_id":"u1","ts":"2024-05-01T08:00:00Z",)"
    R"("provider":"deepseek","model":"deepseek-chat","purpose":"explain","qid_hash":"ab12",)"
    R"("prompt":"讲解","response":"答：","input_tokens":120,"output_tokens":30,)"
    R"("cost_cny":0.0021,"status":"ok","error_code":""})";

// kEntry with `from` replaced by `to` once.
std::string with(std::string_view from, std::string_view to) {
  // A piece that is not found would leave the sample unchanged, and a case expecting "ok" would
  // then pass without testing its variation. The expectation makes such a typo fail, and the check
  // after it keeps replace from throwing on npos.
  std::string s(kEntry);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Folds success and failure into one string, so that a table row needs only one expected value.
std::string read(const std::string& entries) {
  auto r = deserialize_admin_ai_log_entries(entries);
  return r ? std::string("ok") : r.error().text();
}

TEST(AdminAiLog, ReadOutcomes) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  // The token counts are tried just outside 32 bits: 3000000000 is above 2147483647, and
  // -2147483649 is one below the minimum. 1e2 is refused although its value is whole, while a cost
  // of 3 is accepted as a double. The id beginning 6F9619FF8B86 has 36 characters, so it passes
  // the length check and fails on the missing hyphen at index 8. The two array rows differ only in
  // the fourteenth value.
  const Case cases[] = {
      {"[" + std::string(kEntry) + "]", "ok"},
      {"[]", "ok"},
      {"[" + with(R"(,"error_code":"")", R"(,"note":1)") + "]", "missing field `error_code`"},
      {"[" + with(R"("input_tokens":120)", R"("input_tokens":3000000000)") + "]",
       "invalid value: integer `3000000000`, expected i32"},
      {"[" + with(R"("output_tokens":30)", R"("output_tokens":-2147483649)") + "]",
       "invalid value: integer `-2147483649`, expected i32"},
      {"[" + with(R"("input_tokens":120)", R"("input_tokens":"120")") + "]",
       R"(invalid type: string "120", expected i32)"},
      {"[" + with(R"("input_tokens":120)", R"("input_tokens":1e2)") + "]",
       "invalid type: floating point `100.0`, expected i32"},
      {"[" + with(R"("cost_cny":0.0021)", R"("cost_cny":3)") + "]", "ok"},
      {"[" + with(R"("cost_cny":0.0021)", R"("cost_cny":"0.1")") + "]",
       R"(invalid type: string "0.1", expected f64)"},
      {"[" + with(R"("cost_cny":0.0021)", R"("cost_cny":1e400)") + "]", "number out of range"},
      {"[" + with(R"("status":"ok")", R"("status":"ok","status":"ok")") + "]",
       "duplicate field `status`"},
      {"[" + with("6F9619FF-8B86-D011-B42D-00C04FC964FF", "not-a-uuid") + "]",
       R"(invalid value: string "not-a-uuid", expected a UUID)"},
      {"[" + with("6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF8B86-D011-B42D-00C04FC964FF0") +
           "]",
       R"(invalid value: string "6F9619FF8B86-D011-B42D-00C04FC964FF0", expected a UUID)"},
      {R"([["6f9619ff-8b86-d011-b42d-00c04fc964ff","u","t","p","m","x","h","a","b",1,2,0.5,"s"]])",
       "invalid length 13, expected struct AdminAiLogEntry with 14 elements"},
      {R"([["6f9619ff-8b86-d011-b42d-00c04fc964ff","u","t","p","m","x","h","a","b",1,2,0.5,"s",""]])",
       "ok"},
      {R"([7])", "invalid type: integer `7`, expected struct AdminAiLogEntry"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  // Positions are the reader's; the messages are what these records fix.
  for (const Case& c : cases) {
    EXPECT_EQ(testing::without_position(read(c.input)), c.outcome) << c.input;
  }
}

TEST(AdminAiLog, IdsOfEveryUuidFormAreKeptLowerCaseAndHyphenated) {
  // One UUID in four spellings: 36 characters, 32 digits, 38 with braces and 45 with the URN
  // prefix. They must all end as the same string.
  for (std::string_view id :
       {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff",
        "{6f9619ff-8b86-D011-b42d-00c04fc964ff}",
        "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF"}) {
    const auto entries = read_ok(deserialize_admin_ai_log_entries(
        "[" + with("6F9619FF-8B86-D011-B42D-00C04FC964FF", id) + "]"));
    ASSERT_EQ(entries.size(), 1u) << id;
    EXPECT_EQ(entries[0].id, "6f9619ff-8b86-d011-b42d-00c04fc964ff") << id;
  }
  // Each value fails at a different check: length 0, a last character that is not hexadecimal,
  // length 35, braces around 32 digits (34 characters, so the braces are not stripped), and 36
  // characters with hyphens in the wrong places.
  for (std::string_view bad :
       {"", "6f9619ff-8b86-d011-b42d-00c04fc964fg", "6f9619ff-8b86-d011-b42d-00c04fc964f",
        "{6f9619ff8b86d011b42d00c04fc964ff}", "6f9619ff-8b86d011-b42d-00c04fc964ff-"}) {
    EXPECT_FALSE(deserialize_admin_ai_log_entries(
        "[" + with("6F9619FF-8B86-D011-B42D-00C04FC964FF", bad) + "]"))
        << bad;
  }
}

TEST(AdminAiLog, WritesTheFourteenKeysInOrder) {
  const auto entries = read_ok(deserialize_admin_ai_log_entries("[" + std::string(kEntry) + "]"));
  ASSERT_EQ(entries.size(), 1u);
  const std::string text =
      testing::written([&](json::Writer& w) { serialize_admin_ai_log_entry(w, entries[0]); });
  EXPECT_EQ(
      text,
      R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","user_id":"u1","ts":"2024-05-01T08:00:00Z",)"
      R"("provider":"deepseek","model":"deepseek-chat","purpose":"explain","qid_hash":"ab12",)"
      R"("prompt":"讲解","response":"答：","input_tokens":120,"output_tokens":30,)"
      R"("cost_cny":0.0021,"status":"ok","error_code":""})");
  // Reading the written text again must give equal entries. The defaulted comparison covers the
  // cost too, so the printed number has to parse back to the same double.
  EXPECT_EQ(read_ok(deserialize_admin_ai_log_entries("[" + text + "]")), entries);
}

TEST(AdminAiLog, ACostWithoutJsonFormFailsTheWriter) {
  AdminAiLogEntry e;
  e.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  for (double cost :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    e.cost_cny = cost;
    const std::string text =
        testing::written([&](json::Writer& w) { serialize_admin_ai_log_entry(w, e); });
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("write error: ", 0), 0u) << text;
  }
  e.cost_cny = 1.0;
  // A whole cost keeps its decimal part, 1.0 and not 1. The comma in the pattern makes sure that
  // the number ends there.
  EXPECT_NE(testing::written([&](json::Writer& w) {
              serialize_admin_ai_log_entry(w, e);
            }).find(R"("cost_cny":1.0,)"),
            std::string::npos);
}

}  // namespace
}  // namespace kovrin::app
