/*
 * Checks the model list descriptors and readers against literal JSON. The first two tests read
 * whole replies through the response descriptors; the others take one entry type each, run a table
 * of accepted and refused lists, and then compare the values that the matching reader returns.
 * Expected errors are matched with their wording and position, so adding a field to a record also
 * changes the element counts quoted here.
 */
#include "app/ai/model_lists.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

using testing::check_reads;
using testing::read_ok;
namespace oa = openai_models;
namespace an = anthropic_models;
namespace ge = gemini_models;

// A missing list has to read as an empty one, not as an error, even when the reply holds only keys
// the record does not declare.
TEST(ModelListReplies, AbsentOrEmptyListsAreEmpty) {
  // The last body has no data key at all, only unknown ones, so it covers skipping and defaulting
  // together.
  for (std::string_view body : {"{}", R"({"data":[]})", R"({"object":"list","has_more":true})"}) {
    EXPECT_EQ(read_ok(json::from_text(body, oa::kModelsListResponseJson)).data.size(), 0u);
    EXPECT_EQ(read_ok(json::from_text(body, an::kModelsListResponseJson)).data.size(), 0u);
    EXPECT_EQ(read_ok(json::from_text(body, kV0ResponseJson)).data.size(), 0u);
    EXPECT_EQ(read_ok(json::from_text(body, kModelsResponseJson)).data.size(), 0u);
  }
  EXPECT_EQ(read_ok(json::from_text("{}", ge::kModelsListResponseJson)).models.size(), 0u);
  EXPECT_EQ(read_ok(json::from_text("{}", kTagsResponseJson)).models.size(), 0u);
  // The array form of a reply with its one defaulted field left off. The outer brackets stand for
  // the record, not for the list of models.
  EXPECT_EQ(read_ok(json::from_text("[]", kTagsResponseJson)).models.size(), 0u);
  // Defaulting covers an absent key only; a null or an object in place of the list is still
  // refused. Columns count from 1. A null is reported at its last character, column 12, but an
  // object at the column before its opening brace, here 10.
  EXPECT_EQ(testing::read_text(R"({"data":null})", oa::kModelsListResponseJson),
            "invalid type: null, expected a sequence at line 1 column 12");
  EXPECT_EQ(testing::read_text(R"({"models":{}})", kTagsResponseJson),
            "invalid type: map, expected a sequence at line 1 column 10");
}

// Each body mixes declared keys with ones the record lacks, such as owned_by, nextPageToken or
// arch, to show that extras are skipped at both the reply and the entry level. The expected values
// stand in parentheses because the macro would otherwise split them at the commas inside the
// braces.
TEST(ModelListReplies, ReadsEachReplyWhole) {
  EXPECT_EQ(read_ok(json::from_text(R"({"data":[{"id":"gpt","object":"model","owned_by":"x"}],
                                        "object":"list"})",
                                    oa::kModelsListResponseJson)),
            (oa::ModelsListResponse{{{"gpt"}}}));
  EXPECT_EQ(read_ok(json::from_text(R"({"data":[{"id":"c","display_name":"C","type":"model"}],
                                        "has_more":false,"first_id":"c"})",
                                    an::kModelsListResponseJson)),
            (an::ModelsListResponse{{{"c", "C"}}}));
  EXPECT_EQ(read_ok(json::from_text(
                R"({"models":[{"name":"models/g","displayName":"G",
                               "supportedGenerationMethods":["generateContent"]}],
                    "nextPageToken":"t"})",
                ge::kModelsListResponseJson)),
            (ge::ModelsListResponse{{{"models/g", "G", {"generateContent"}}}}));
  // The size sits one level down, inside details, next to a format key that is skipped.
  EXPECT_EQ(read_ok(json::from_text(R"({"models":[{"name":"llama3:8b","model":"llama3:8b",
                                        "details":{"format":"gguf","parameter_size":"8.0B"}}]})",
                                    kTagsResponseJson)),
            (TagsResponse{{{"llama3:8b", TagDetails{"8.0B"}}}}));
  EXPECT_EQ(read_ok(json::from_text(R"({"object":"list","data":[{"id":"e","type":"embeddings",
                                        "state":"not-loaded","arch":"bert"}]})",
                                    kV0ResponseJson)),
            (V0Response{{{"e", "embeddings", "not-loaded"}}}));
  EXPECT_EQ(
      read_ok(json::from_text(R"({"data":[{"id":"m","object":"model"}]})", kModelsResponseJson)),
      (ModelsResponse{{{"m"}}}));
}

// In each row the JSON is followed by the expected outcome. Where a third string is present, it is
// a second expected outcome for the same JSON: the repeated id is an error at the end of the
// second key, column 15, in one and accepted in the other.
TEST(ModelsListEntryShapeA, ReadOutcomes) {
  check_reads(
      json::list_of(oa::kModelsListEntryJson),
      {
          {R"([{"id":"m","object":"model","owned_by":"x"},["n"]])", "ok"},
          {R"([{"object":"model"}])", "missing field `id` at line 1 column 19"},
          {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 15", "ok"},
          {R"([{"id":7}])", "invalid type: integer `7`, expected a string at line 1 column 8"},
          {R"([[]])",
           "invalid length 0, expected struct ModelsListEntry with 1 element at line 1 column 3"},
          {R"(["m"])",
           R"(invalid type: string "m", expected struct ModelsListEntry at line 1 column 4)"},
          {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
      });
  EXPECT_EQ(read_ok(deserialize_models_list_entries(R"([{"id":"m","object":"model"},["n"]])")),
            (std::vector<oa::ModelsListEntry>{{"m"}, {"n"}}));
  // One entry without an id fails the whole call; the good entry before it is not returned.
  EXPECT_FALSE(deserialize_models_list_entries(R"([{"id":"m"},{}])"));
}

// Covers the three ways to have no display name: an explicit null, a short array and, in the final
// check, an absent key. A value of the wrong type is still an error, even though the field is
// optional.
TEST(ModelsListEntryShapeB, ReadOutcomes) {
  check_reads(
      json::list_of(an::kModelsListEntryJson),
      {
          {R"([{"id":"m","display_name":null},["m","M"],["m"]])", "ok"},
          {R"([{"display_name":"M"}])", "missing field `id` at line 1 column 21"},
          {R"([[]])",
           "invalid length 0, expected struct ModelsListEntry with 2 elements at line 1 column 3"},
          {R"([{"id":"m","display_name":1}])",
           "invalid type: integer `1`, expected a string at line 1 column 27"},
          {R"([true])",
           "invalid type: boolean `true`, expected struct ModelsListEntry at line 1 column 5"},
      });
  EXPECT_EQ(read_ok(deserialize_anthropic_models_list_entry(R"([["m","M"],{"id":"n"}])")),
            (std::vector<an::ModelsListEntry>{{"m", "M"}, {"n", std::nullopt}}));
}

// Unlike displayName, which may be null, supportedGenerationMethods is a plain list and refuses
// null; leaving it out gives an empty list. The row with display_name shows that the snake_case
// spelling is an unknown key here, so the error comes from the repeated name after it.
TEST(ModelsListEntryShapeC, ReadOutcomes) {
  check_reads(
      json::list_of(ge::kModelsListEntryJson),
      {
          {R"([{"name":"models/x"}])", "ok"},
          {R"([{"name":"models/x","displayName":null}])", "ok"},
          {R"([["models/x"]])", "ok"},
          {R"([{"name":"models/x","supportedGenerationMethods":null}])",
           "invalid type: null, expected a sequence at line 1 column 53"},
          {R"([{"name":"models/x","supportedGenerationMethods":["a",1]}])",
           "invalid type: integer `1`, expected a string at line 1 column 55"},
          {R"([{"displayName":"X"}])", "missing field `name` at line 1 column 20"},
          {R"([{"name":"a","display_name":"skipped","name":"b"}])",
           "duplicate field `name` at line 1 column 44", "ok"},
          {R"([[]])",
           "invalid length 0, expected struct ModelsListEntry with 3 elements at line 1 column 3"},
          {R"([["a","A",[],1]])", "trailing characters at line 1 column 14",
           "invalid length 4, expected fewer elements in array"},
      });
  // The short array form and the full object form may be mixed in one list. The first entry has
  // only its name, so the display name is none and the methods are empty.
  EXPECT_EQ(
      read_ok(deserialize_gemini_models_list_entries(
          R"([["models/x"],{"name":"models/y","displayName":"Y",
                   "supportedGenerationMethods":["generateContent","countTokens"]}])")),
      (std::vector<ge::ModelsListEntry>{{"models/x", std::nullopt, {}},
                                        {"models/y", "Y", {"generateContent", "countTokens"}}}));
}

// The first row lists the accepted forms of details: absent, null, an empty object and an empty
// array. A bare string such as "7B" is refused, since the size must sit inside a details record.
TEST(TagModels, ReadOutcomes) {
  check_reads(
      json::list_of(kTagModelJson),
      {
          {R"([{"name":"a"},{"name":"b","details":null},{"name":"c","details":{}},["d",[]]])",
           "ok"},
          {R"([{"model":"a"}])", "missing field `name` at line 1 column 14"},
          {R"([[]])",
           "invalid length 0, expected struct TagModel with 2 elements at line 1 column 3"},
          {R"([{"name":"a","details":"7B"}])",
           R"(invalid type: string "7B", expected struct TagDetails at line 1 column 27)"},
          {R"([{"name":"a","details":{"parameter_size":7}}])",
           "invalid type: integer `7`, expected a string at line 1 column 42"},
          {R"([{"name":"a","details":{"parameter_size":"1B","parameter_size":"2B"}}])",
           "duplicate field `parameter_size` at line 1 column 62", "ok"},
          {R"([5])", "invalid type: integer `5`, expected struct TagModel at line 1 column 2"},
      });
  // Entries a and b end up without details, while c has details without a size. The size of d
  // keeps its spaces and lower-case letter: reading does not tidy the text, which is left to
  // whatever interprets it.
  EXPECT_EQ(read_ok(deserialize_tag_model(
                R"([{"name":"a"},{"name":"b","details":null},{"name":"c","details":{}},
                    {"name":"d","details":{"parameter_size":" 12.9b ","family":"x"}}])")),
            (std::vector<TagModel>{{"a", std::nullopt},
                                   {"b", std::nullopt},
                                   {"c", TagDetails{}},
                                   {"d", TagDetails{" 12.9b "}}}));
}

// Null gives no details, whereas [] and an object with a null size both give details that hold no
// size. The three must not be merged, because the optional tells them apart.
TEST(TagDetails, OneOrNone) {
  EXPECT_EQ(read_ok(deserialize_tag_details("null")), std::optional<TagDetails>{});
  EXPECT_EQ(read_ok(deserialize_tag_details("[]")), std::optional<TagDetails>{TagDetails{}});
  EXPECT_EQ(read_ok(deserialize_tag_details(R"({"parameter_size":null})")),
            std::optional<TagDetails>{TagDetails{}});
  EXPECT_EQ(read_ok(deserialize_tag_details(R"(["3.8B"])")),
            std::optional<TagDetails>{TagDetails{"3.8B"}});
  // The value stands alone instead of inside a list, so its error is at column 1.
  auto bad = deserialize_tag_details("1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid type: integer `1`, expected struct TagDetails at line 1 column 1");
}

// Both optional fields accept null and may be left off the array form, singly or together, but id
// is required in every form.
TEST(V0Entries, ReadOutcomes) {
  check_reads(
      json::list_of(kV0EntryJson),
      {
          {R"([{"id":"m","type":null,"state":null},["m"],["m","llm"]])", "ok"},
          {R"([{"type":"llm"}])", "missing field `id` at line 1 column 15"},
          {R"([[]])",
           "invalid length 0, expected struct V0Entry with 3 elements at line 1 column 3"},
          {R"([{"id":"m","state":1}])",
           "invalid type: integer `1`, expected a string at line 1 column 20"},
          {R"([{"id":"m","type":"a","type":"b"}])", "duplicate field `type` at line 1 column 28",
           "ok"},
          {R"(["m"])", R"(invalid type: string "m", expected struct V0Entry at line 1 column 4)"},
      });
  // A full array fills id, type and state by position; the object with only an id leaves the other
  // two empty.
  EXPECT_EQ(read_ok(deserialize_v0_entries(R"([["m","llm","loaded"],{"id":"n"}])")),
            (std::vector<V0Entry>{{"m", "llm", "loaded"}, {"n", std::nullopt, std::nullopt}}));
}

// This record has the same single field as shape A but its own name, so its errors say ModelEntry.
// Null is refused as an element, because the entries themselves are not optional.
TEST(ModelEntries, ReadOutcomes) {
  check_reads(
      json::list_of(kModelEntryJson),
      {
          {R"([{"id":"m","object":"model"},["n"]])", "ok"},
          {R"([{}])", "missing field `id` at line 1 column 3"},
          {R"([[]])",
           "invalid length 0, expected struct ModelEntry with 1 element at line 1 column 3"},
          {R"([null])", "invalid type: null, expected struct ModelEntry at line 1 column 5"},
      });
  EXPECT_EQ(read_ok(deserialize_model_entries(R"([{"id":"m"},["n"]])")),
            (std::vector<ModelEntry>{{"m"}, {"n"}}));
}

}  // namespace
}  // namespace kovrin::app
