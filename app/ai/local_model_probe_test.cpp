/*
 * Pins two behaviours: how a model's size text becomes a warning level, and the exact JSON text
 * written for a probe result. Both tests walk a table of cases and call the code under test
 * directly, with no server involved. The JSON is compared as whole strings, so a change in key
 * order, spacing or null handling fails a case.
 */
#include "app/ai/local_model_probe.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"

namespace kovrin::app {
namespace {

// The cases fix the bounds: below 7 is red, from 7 up to but not including 13 is yellow, and 13 or
// more gives none. So 6.99B is red, 12.9B yellow and 13B none. Text that is not a finite number
// also gives none, the same result as a large model.
TEST(LocalModelWarnLevel, FromTheSizeText) {
  using L = LocalModelWarnLevel;
  struct Case {
    std::optional<std::string_view> size;
    L level;
  };
  // The number may carry one sign or an exponent: 1e1B reads as 10 and is yellow, while -1B lies
  // below 7 and is red. Repeated unit letters pass when adjacent (7Bb), but not with a space
  // between them (7 B B).
  const Case cases[] = {
      {"3.8B", L::red},       {"6.99B", L::red},     {"0.5B", L::red},   {"7B", L::yellow},
      {" 12.9b ", L::yellow}, {"12.9 B", L::yellow}, {"7Bb", L::yellow}, {"13B", L::none},
      {"70.6B", L::none},     {"+8B", L::yellow},    {"-1B", L::red},    {"1e1B", L::yellow},
      {"1e-50", L::red},  // underflows to zero
      {"1e50", L::none},  // overflows to infinity
      {"inf", L::none},       {"NaN", L::none},      {"nanB", L::none},  {"", L::none},
      {"B", L::none},         {"  ", L::none},       {"8x7B", L::none},  {"7 B B", L::none},
      {"+-3B", L::none},      {"0x10", L::none},     {"七B", L::none},   {std::nullopt, L::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_model_warn_level(c.size), c.level) << (c.size ? *c.size : "(none)");
  }
}

TEST(LocalModelProbe, WritesKeysInOrderAndLeavesOutAnAbsentErrorKind) {
  struct Case {
    LocalModelProbe probe;
    std::string json;
  };
  // An unset error is still written as null, whereas an unset error_kind drops its key. The two
  // are independent: the endpoint_changed case has a kind but no error text.
  const Case cases[] = {
      {{.available = false, .endpoint = "http://127.0.0.1:11434"},
       R"({"available":false,"endpoint":"http://127.0.0.1:11434","models":[],"error":null})"},
      {{.available = false,
        .endpoint = "http://127.0.0.1:1234/v1",
        .error = "需要令牌",
        .error_kind = LocalModelErrorKind::auth_required},
       R"({"available":false,"endpoint":"http://127.0.0.1:1234/v1","models":[],"error":"需要令牌","error_kind":"auth_required"})"},
      {{.available = false, .endpoint = "e", .error_kind = LocalModelErrorKind::endpoint_changed},
       R"({"available":false,"endpoint":"e","models":[],"error":null,"error_kind":"endpoint_changed"})"},
      {{.available = false,
        .endpoint = "e",
        .error = "x",
        .error_kind = LocalModelErrorKind::keychain_unavailable},
       R"({"available":false,"endpoint":"e","models":[],"error":"x","error_kind":"keychain_unavailable"})"},
      {{.available = true,
        .endpoint = "e",
        .models = {{"qwen2.5:3b", "3.1B", LocalModelWarnLevel::red},
                   {"llama3:8b", "8.0B", LocalModelWarnLevel::yellow},
                   {"big", std::nullopt, LocalModelWarnLevel::none}}},
       R"({"available":true,"endpoint":"e","models":[{"name":"qwen2.5:3b","parameter_size":"3.1B","warn_level":"red"},{"name":"llama3:8b","parameter_size":"8.0B","warn_level":"yellow"},{"name":"big","parameter_size":null,"warn_level":"none"}],"error":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::written([&](json::Writer& w) { serialize_local_model_probe(w, c.probe); }),
              c.json);
  }
  // A single entry keeps parameter_size as null when the size is unknown, so its three keys are
  // present either way.
  EXPECT_EQ(testing::written([](json::Writer& w) {
              serialize_local_model_entry(w, {"m", std::nullopt, LocalModelWarnLevel::none});
            }),
            R"({"name":"m","parameter_size":null,"warn_level":"none"})");
}

}  // namespace
}  // namespace kovrin::app
