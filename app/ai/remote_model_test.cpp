/*
 * Checks reading of a model list from text, in object and array form, and writing of single
 * models. As the reader works on the text itself, the expected errors include positions and
 * repeated keys are refused.
 */
#include "app/ai/remote_model.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Folds a result into one string, so that success and failure fit in the same table column.
std::string read_models(std::string_view text) {
  auto r = deserialize_remote_models(text);
  return r ? std::string("ok") : r.error().text();
}

// An object in place of the list is refused at column 0, before anything is consumed. A third
// array element is refused where it begins: in [["a", "A", "x"]] that is column 13. A good model
// ahead of a bad one doesn't save the list.
TEST(RemoteModels, ReadOutcomes) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  const Case cases[] = {
      {R"([])", "ok"},
      {R"([{"id": "m1"}])", "ok"},
      {R"([{"id": "m1", "display_name": null, "extra": "x"}])", "ok"},
      {R"([["m1", "M"], ["m2"]])", "ok"},
      {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"({"id":"m1"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"display_name": "M"}])", "missing field `id` at line 1 column 22"},
      {R"([{"id": null}])", "invalid type: null, expected a string at line 1 column 12"},
      {R"([{"id": "m", "display_name": 3}])",
       "invalid type: integer `3`, expected a string at line 1 column 30"},
      {R"([{"id": "a", "id": "b"}])", "duplicate field `id` at line 1 column 17"},
      {R"([{"id": "a", "display_name": "x", "display_name": null}])",
       "duplicate field `display_name` at line 1 column 48"},
      {R"([[]])",
       "invalid length 0, expected struct RemoteModel with 2 elements at line 1 column 3"},
      {R"([["a", "A", "x"]])", "trailing characters at line 1 column 13"},
      {R"(["m1"])", R"(invalid type: string "m1", expected struct RemoteModel at line 1 column 5)"},
      {R"([{"id":"ok"}, 1])",
       "invalid type: integer `1`, expected struct RemoteModel at line 1 column 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_models(c.input), c.outcome) << c.input;
}

// A null name, a missing key and a one-element array all end as an empty optional.
TEST(RemoteModels, ReadsFieldsFromBothForms) {
  EXPECT_EQ(testing::read_ok(deserialize_remote_models(
                R"([{"id":"m1","display_name":null,"extra":"x"},["m2","二号"],["m3"]])")),
            (std::vector<RemoteModel>{{"m1", std::nullopt}, {"m2", "二号"}, {"m3", std::nullopt}}));
}

// An absent name is written as null rather than left out, so both keys appear for each model.
TEST(RemoteModels, WritesBothKeysAndReadsBack) {
  const std::vector<RemoteModel> models = {{"m1", std::nullopt}, {"m1", "M"}};
  EXPECT_EQ(testing::written([&](json::Writer& w) { serialize_remote_model(w, models[0]); }),
            R"({"id":"m1","display_name":null})");
  // The two models share an id on purpose of the comparison below: the list keeps both, in order,
  // without merging them.
  const std::string list = testing::written([&](json::Writer& w) {
    w.begin_array();
    for (const RemoteModel& m : models) serialize_remote_model(w, m);
    w.end_array();
  });
  EXPECT_EQ(list, R"([{"id":"m1","display_name":null},{"id":"m1","display_name":"M"}])");
  EXPECT_EQ(testing::read_ok(deserialize_remote_models(list)), models);
}

}  // namespace
}  // namespace kovrin::app
