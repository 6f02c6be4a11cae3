#include "app/ai_model_list/cache_records.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(CachedLists, MapKeysMustBePlainU64Digits) {
  const std::string entry = R"({"provider":"openai","models":[],"fetched_at":1})";
  struct Case {
    std::string key;
    bool ok;
    std::uint64_t value = 0;
  } cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false},
      {"abc", false},
      {"-1", false},
      {"1.0", false},
      {"01", false},
      {" 1", false},
      {"1e3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = deserialize_cached_lists("{\"" + c.key + "\":" + entry + "}");
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (r && c.ok) {
      EXPECT_TRUE(r->contains(c.value)) << c.key;
    }
  }
}

TEST(CachedLists, FieldRules) {
  struct Case {
    const char* entry;
    bool ok;
  } cases[] = {
      {R"({"provider":"p","models":[{"id":"m"}],"fetched_at":5,"extra":[1,{}]})", true},
      {R"({"provider":"p","base_url":"u","models":[],"fetched_at":5})", true},
      {R"({"provider":"p","models":[],"fetched_at":1.5})", false},
      {R"({"provider":"p","models":[],"fetched_at":-1})", false},
      {R"({"provider":"p","models":[],"fetched_at":18446744073709551616})", false},
      {R"({"provider":"p","models":[]})", false},
      {R"({"models":[],"fetched_at":1})", false},
      {R"({"provider":null,"models":[],"fetched_at":1})", false},
      {R"({"provider":"p","base_url":null,"models":[],"fetched_at":1})", false},
      {R"({"provider":"p","provider":"q","models":[],"fetched_at":1})", false},
      {R"({"provider":"p","models":[{"display_name":"x"}],"fetched_at":1})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deserialize_cached_lists(std::string("{\"7\":") + c.entry + "}").has_value(), c.ok)
        << c.entry;
}

TEST(CachedLists, ArrayFormMissingBaseAndRepeatedKeys) {
  auto r = deserialize_cached_lists(
      R"({"1":["openai","",[],0],"2":{"provider":"q","models":[],"fetched_at":3},)"
      R"("2":{"provider":"r","models":[],"fetched_at":4}} )");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->at(1), (CachedList{"openai", "", {}, 0}));
  EXPECT_EQ(r->at(2).provider, "r");  // the later entry wins
  EXPECT_EQ(r->at(2).base_url, "");
  EXPECT_FALSE(deserialize_cached_lists(R"({"1":["openai","",[]]})").has_value());
  EXPECT_FALSE(deserialize_cached_lists("{} x").has_value());
}

TEST(CacheFile, RoundTripsThroughItsText) {
  CachedLists lists;
  lists[42] = {"custom:x", "http://127.0.0.1:9/v1", {{"m1", std::nullopt}, {"m2", "M 2"}}, 99};
  lists[0] = {"openai", "", {}, 1};
  const std::string text = serialize_cache_file(lists);
  EXPECT_NE(
      text.find(R"("42":{"provider":"custom:x","base_url":"http://127.0.0.1:9/v1",)"
                R"("models":[{"id":"m1","display_name":null},{"id":"m2","display_name":"M 2"}],)"
                R"("fetched_at":99})"),
      std::string::npos)
      << text;
  auto back = deserialize_cache_file(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->entries, lists);
  EXPECT_TRUE(deserialize_cache_file("{}").value().entries.empty());
  EXPECT_FALSE(deserialize_cache_file(R"({"entries":{"1":{"provider":"p","models":[]}}})"));
}

}  // namespace
}  // namespace kovrin::app
