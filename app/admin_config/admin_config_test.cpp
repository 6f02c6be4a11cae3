/*
 * Pins down what the configuration reader accepts, the wording and position of its errors, and the
 * exact text the writer produces. A table covers the outcomes of single inputs. The other tests
 * compare whole values: the empty configuration, a mixed input written back in normal form, and
 * the list and record functions used on their own.
 */
#include "app/admin_config/admin_config.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

using testing::read_ok;

// Gives the written form as a string, so that tests can compare complete output, including key
// order and nulls.
std::string compact_config(const AdminConfig& c) {
  return testing::written([&](json::Writer& w) { serialize_admin_config(w, c); });
}

TEST(AdminConfig, ReadOutcomes) {
  // A row holds the input and the expected result, with the position as part of the message. The
  // limits are tried one step outside: 4294967296 is one above the largest u32, and
  // 9223372036854775808 one above the largest i64. 2.0 is refused for an integer although it is
  // whole. An empty array is a valid configuration, since its four fields have defaults, but not a
  // valid question type or preset subject, whose first field is required.
  testing::check_reads(
      kAdminConfigJson,
      {
          {R"({})", "ok"},
          {R"([])", "ok"},
          {R"([[], [], 3])", "ok"},
          {R"({"syncProtocolVersion": null, "minSupportedVersion": null, "note": 1})", "ok"},
          {R"({"questionTypes": null})",
           "invalid type: null, expected a sequence at line 1 column 22"},
          {R"({"presetSubjects": {}})",
           "invalid type: map, expected a sequence at line 1 column 19"},
          {R"({"syncProtocolVersion": -1})",
           "invalid value: integer `-1`, expected u32 at line 1 column 26"},
          {R"({"syncProtocolVersion": 4294967296})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
          {R"({"syncProtocolVersion": 2.0})",
           "invalid type: floating point `2.0`, expected u32 at line 1 column 27"},
          {R"({"syncProtocolVersion": "2"})",
           R"(invalid type: string "2", expected u32 at line 1 column 27)"},
          {R"({"minSupportedVersion": 1})",
           "invalid type: integer `1`, expected a string at line 1 column 25"},
          {R"({"questionTypes": [], "questionTypes": []})",
           "duplicate field `questionTypes` at line 1 column 37", "ok"},
          {R"({"questionTypes": [{"level": 1}]})", "missing field `name` at line 1 column 31"},
          {R"({"questionTypes": [[]]})",
           "invalid length 0, expected struct AdminConfigQuestionType with 3 elements at line 1 "
           "column 21"},
          {R"({"questionTypes": [{"name": "a", "level": 9223372036854775808}]})",
           "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
          {R"({"questionTypes": [{"name": "a", "sortOrder": 1.5}]})",
           "invalid type: floating point `1.5`, expected i64 at line 1 column 49"},
          {R"({"presetSubjects": [{"category": "理科"}]})",
           "missing field `title` at line 1 column 42"},
          {R"({"presetSubjects": [[]]})",
           "invalid length 0, expected struct AdminConfigPresetSubject with 2 elements at line 1 "
           "column 22"},
          {R"({"presetSubjects": ["数学"]})",
           R"(invalid type: string "数学", expected struct AdminConfigPresetSubject at line 1 column 28)"},
          {R"("x")", R"(invalid type: string "x", expected struct AdminConfig at line 1 column 3)"},
      });
}

TEST(AdminConfig, EmptyConfigWritesEveryKey) {
  // An empty object must equal a default-constructed value, which shows that absent keys leave the
  // members at their initial state.
  const AdminConfig empty = read_ok(deserialize_admin_config("{}"));
  EXPECT_EQ(empty, AdminConfig{});
  EXPECT_EQ(
      compact_config(empty),
      R"({"questionTypes":[],"presetSubjects":[],"syncProtocolVersion":null,"minSupportedVersion":null})");
}

TEST(AdminConfig, ReadsAndWritesBackWithoutUnknownKeys) {
  // Mixes object and array records in one list. ["填空题", 2] fills name and level and leaves the
  // sort order empty; the next array uses null to skip level and still reach the third place. The
  // large numbers are the highest values that i64 and u32 hold, and note and extra are unknown
  // keys at two depths.
  const AdminConfig c = read_ok(deserialize_admin_config(R"({
    "questionTypes": [{"name": "单选题", "sortOrder": -3, "note": "x"},
                      ["填空题", 2], ["解答题", null, 9223372036854775807]],
    "presetSubjects": [{"title": "数学"}, ["物理", "理科"]],
    "syncProtocolVersion": 4294967295,
    "minSupportedVersion": "0.7.0",
    "extra": {"a": [1]}
  })"));
  // Array records come out as objects, absent values as null, and the unknown keys are gone.
  EXPECT_EQ(
      compact_config(c),
      R"({"questionTypes":[{"name":"单选题","level":null,"sortOrder":-3},)"
      R"({"name":"填空题","level":2,"sortOrder":null},)"
      R"({"name":"解答题","level":null,"sortOrder":9223372036854775807}],)"
      R"("presetSubjects":[{"title":"数学","category":null},{"title":"物理","category":"理科"}],)"
      R"("syncProtocolVersion":4294967295,"minSupportedVersion":"0.7.0"})");
  // Compares values rather than text, because the first input was not in the writer's form.
  EXPECT_EQ(read_ok(deserialize_admin_config(compact_config(c))), c);
}

TEST(AdminConfig, ListReadersAndRecordWriters) {
  // The second list reader gets its record in array form with the title alone, so the category
  // stays empty.
  EXPECT_EQ(read_ok(deserialize_admin_config_question_types(R"([{"name":"a","level":-1}])")),
            (std::vector<AdminConfigQuestionType>{{"a", -1, std::nullopt}}));
  EXPECT_EQ(read_ok(deserialize_admin_config_preset_subjects(R"([["t"]])")),
            (std::vector<AdminConfigPresetSubject>{{"t", std::nullopt}}));
  // A single record is not taken as a list of one; the caller must supply the brackets.
  auto not_a_list = deserialize_admin_config_question_types(R"({"name":"a"})");
  ASSERT_FALSE(not_a_list);
  EXPECT_EQ(not_a_list.error().text(), "invalid type: map, expected a sequence at line 1 column 0");
  // null is refused at the top level too, just as it is for a list inside the configuration.
  EXPECT_FALSE(deserialize_admin_config_preset_subjects("null"));

  // Writes a record without a surrounding configuration; empty optionals still appear as null.
  EXPECT_EQ(testing::written([](json::Writer& w) {
              serialize_admin_config_question_type(w, {"a", std::nullopt, std::nullopt});
            }),
            R"({"name":"a","level":null,"sortOrder":null})");
  EXPECT_EQ(testing::written([](json::Writer& w) {
              serialize_admin_config_preset_subject(w, {"t", "c"});
            }),
            R"({"title":"t","category":"c"})");
}

}  // namespace
}  // namespace kovrin::app
