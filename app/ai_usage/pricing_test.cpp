/*
 * Checks the shipped price list, the lookup with the cost of a call, and the reader of price
 * lists. The first two tests go through the shared built-in table, so a change to its version,
 * date, rate, row count or the prices used here needs a matching change below. The third gives the
 * reader texts of its own and leaves that table alone.
 */
#include "app/ai_usage/pricing.hpp"

#include <gtest/gtest.h>

namespace kovrin::app {
namespace {

TEST(Pricing, TheBuiltInListAsShipped) {
  const PricingTable& t = builtin_pricing_table();
  EXPECT_EQ(t.version, 2u);
  EXPECT_EQ(t.updated_at, "2026-08-02T00:00:00Z");
  // Exact comparison is fine because 7.25 has an exact binary form.
  EXPECT_EQ(t.exchange_rate, 7.25);
  std::size_t rows = 0;
  for (const auto& [ident, models] : t.providers) {
    for (const auto& [model, price] : models) {
      ++rows;
      EXPECT_EQ(price.unit, "1k_tokens") << ident << " " << model;
      EXPECT_TRUE(price.currency == "USD" || price.currency == "CNY");
    }
  }
  // Counts the "*" rows too, since they are ordinary entries of the inner map.
  EXPECT_EQ(rows, 32u);
  EXPECT_EQ(&builtin_pricing_table(), &t);  // read once
}

TEST(Pricing, LookupAndCostOfACall) {
  struct Case {
    const char* ident;
    const char* model;
    std::uint32_t in, out;
    bool known;
    double cost;
  };
  // Dollar rows take the rate, yuan rows do not: gpt-4o at 1000 and 500 tokens is 0.0075 × 7.25 =
  // 0.054375, deepseek-chat at 2000 and 500 is 0.0014 + 0.0014 = 0.0028. A free model is known at
  // cost 0, which `known` keeps apart from a model without a price.
  const Case cases[] = {
      {"openai", "gpt-4o", 1000, 1000, true, (0.0025 + 0.01) * 7.25},
      {"openai", "gpt-4o", 1000, 500, true, (0.0025 + 0.005) * 7.25},
      {"openai", "gpt-unknown", 1000, 1000, false, 0},  // openai has no "*" row
      {"deepseek", "deepseek-chat", 2000, 500, true, 2 * 0.0007 + 0.5 * 0.0028},
      {"deepseek", "deepseek-chat", 1000, 1000, true, 0.0035},
      {"ollama", "qwen2.5:7b", 5000, 5000, true, 0},
      {"zhipu", "glm-4-flash", 1000, 1000, true, 0},
      {"zhipu", "GLM-4-Plus", 1000, 1000, false, 0},
      {"zhipu", " glm-4-plus", 1000, 1000, false, 0},
      {"lm_studio", "any", 1000, 1000, false, 0},
      {"custom:my-box", "m", 1000, 1000, false, 0},
      {"kimi_cn", "moonshot-v1-8k", 1000, 0, true, 0.012},
      {"kimi_intl", "moonshot-v1-8k", 0, 1000, true, 0.012},
      {"milm", "MiLM-6B", 3000, 0, true, 0.003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ident) + " " + c.model);
    const ModelPricing* p = lookup_model_pricing(c.ident, c.model);
    ASSERT_EQ(p != nullptr, c.known);
    const double cost = p ? call_cost_cny(*p, c.in, c.out) : 0;
    EXPECT_NEAR(cost, c.cost, 1e-12);
  }
  // The dereference relies on the loop having asserted that this row exists.
  EXPECT_NEAR(call_cost_cny(*lookup_model_pricing("openai", "gpt-4o"), 1000, 1000), 0.090625,
              1e-15);
}

TEST(Pricing, ReadingAPriceList) {
  const std::string row =
      R"({"input": 0.001, "output": 0.002, "currency": "CNY", "unit": "1k_tokens"})";
  // `head` stands in for the version member, so a case can spoil or repeat it; "note" is an
  // unknown key whose nested value must be skipped whole.
  auto table = [&](std::string providers, std::string head = R"("version": 2)") {
    return "{" + head + R"(, "updatedAt": "t", "exchangeRate": 7, "note": {"x": [1]},)" +
           R"( "providers": )" + providers + "}";
  };
  struct Case {
    std::string text;
    const char* error;  // part of the error, or null
  };
  // A version of 2.0 has the wrong type, while -1 and 4294967296 (2^32, one past the largest
  // uint32) are integers out of range. The array form goes by position, so three elements leave
  // out the providers.
  const Case cases[] = {
      {table(R"({"a": {"m": )" + row + "}}"), nullptr},
      {table(
           R"({"a": {"m": {"input": 0, "output": 1, "currency": "USD", "unit": "u", "_estimate": true}}})"),
       nullptr},
      {table(R"({"a": {"m": {"input": "0.001", "output": 1, "currency": "USD", "unit": "u"}}})"),
       "invalid type"},
      {table(R"({"a": {"m": {"input": null, "output": 1, "currency": "USD", "unit": "u"}}})"),
       "invalid type"},
      {table(R"({"a": {"m": {"input": 1, "output": 1, "currency": "USD"}}})"),
       "missing field `unit`"},
      {table("{}", R"("version": 2.0)"), "invalid type"},
      {table("{}", R"("version": -1)"), "invalid value"},
      {table("{}", R"("version": 4294967296)"), "invalid value"},
      {table("{}", R"("version": 2, "version": 2)"), "duplicate field `version`"},
      {table("{}") + " x", "trailing characters"},
      {table("[]"), "invalid type"},
      {R"([2, "2026-08-02T00:00:00Z", 7.25, {}])", nullptr},
      {R"([2, "2026-08-02T00:00:00Z", 7.25])", "invalid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = deserialize_pricing_table(c.text);
    if (!c.error) {
      EXPECT_TRUE(t) << t.error().text();
      continue;
    }
    // Must stop here on success, because error() may only be read when there is no value.
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().text().find(c.error), std::string::npos) << t.error().text();
  }

  // Repeats keys of the two maps, which is allowed, unlike the repeated record field refused
  // above.
  auto t = deserialize_pricing_table(
      table(R"({"a": {"m": {"input": 1, "output": 1, "currency": "USD", "unit": "u"}, "m": )" +
            row + R"(}, "b": {"x": )" + row + R"(}, "b": {"y": )" + row + R"(}, "empty": {}})"));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->exchange_rate, 7.0);
  EXPECT_EQ(t->providers.at("a").at("m").input, 0.001);  // the later entry replaces
  EXPECT_EQ(t->providers.at("b").size(), 1u);            // the later provider object alone
  EXPECT_TRUE(t->providers.at("b").contains("y"));
  EXPECT_TRUE(t->providers.at("empty").empty());
  EXPECT_EQ(deserialize_pricing_table("{}").error().line, 1u);
}

}  // namespace
}  // namespace kovrin::app
