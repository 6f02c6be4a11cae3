/*
 * Holds the built-in price list as JSON text and turns token counts into a cost in CNY. The text
 * is parsed once, on first use, into a shared table. A caller looks up the price of a provider's
 * model in that table and passes it to call_cost_cny, which converts dollar prices with the
 * table's exchange rate unless another rate is given.
 */
#include "app/ai_usage/pricing.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// The price list the program ships with.
constexpr std::string_view kBuiltinPricing = R"json(
{
  "version": 2,
  "updatedAt": "2026-08-02T00:00:00Z",
  "exchangeRate": 7.25,
  "note": "Prices per 1,000 tokens. Rows marked _estimate are estimates until the provider publishes a price.",
  "providers": {
    "openai": {
      "gpt-4o": {"input": 0.0025, "output": 0.01, "currency": "USD", "unit": "1k_tokens"},
      "gpt-4o-mini": {"input": 0.00015, "output": 0.0006, "currency": "USD", "unit": "1k_tokens"},
      "gpt-5.6-sol": {"input": 0.002, "output": 0.008, "currency": "USD", "unit": "1k_tokens", "_estimate": true},
      "gpt-5.6-luna": {"input": 0.0001, "output": 0.0004, "currency": "USD", "unit": "1k_tokens", "_estimate": true}
    },
    "anthropic": {
      "claude-sonnet-4-5": {"input": 0.003, "output": 0.015, "currency": "USD", "unit": "1k_tokens"},
      "claude-haiku-4-5": {"input": 0.0008, "output": 0.004, "currency": "USD", "unit": "1k_tokens"},
      "claude-sonnet-5": {"input": 0.0025, "output": 0.0125, "currency": "USD", "unit": "1k_tokens", "_estimate": true}
    },
    "gemini": {
      "gemini-2.5-pro": {"input": 0.00125, "output": 0.005, "currency": "USD", "unit": "1k_tokens"},
      "gemini-2.5-flash": {"input": 0.000075, "output": 0.0003, "currency": "USD", "unit": "1k_tokens"},
      "gemini-3.1-pro": {"input": 0.001, "output": 0.004, "currency": "USD", "unit": "1k_tokens", "_estimate": true},
      "gemini-3.6-flash": {"input": 0.00006, "output": 0.00024, "currency": "USD", "unit": "1k_tokens", "_estimate": true}
    },
    "deepseek": {
      "deepseek-chat": {"input": 0.0007, "output": 0.0028, "currency": "CNY", "unit": "1k_tokens"},
      "deepseek-coder": {"input": 0.0007, "output": 0.0028, "currency": "CNY", "unit": "1k_tokens"},
      "deepseek-v4-pro": {"input": 0.00132, "output": 0.00396, "currency": "USD", "unit": "1k_tokens", "_note": "list price in US dollars"},
      "deepseek-flash": {"input": 0.0003, "output": 0.0012, "currency": "USD", "unit": "1k_tokens", "_note": "list price in US dollars"},
      "deepseek-v4-flash": {"input": 0.0003, "output": 0.0012, "currency": "USD", "unit": "1k_tokens", "_note": "list price in US dollars"}
    },
    "qwen": {
      "qwen-max": {"input": 0.02, "output": 0.06, "currency": "CNY", "unit": "1k_tokens"},
      "qwen-plus": {"input": 0.0008, "output": 0.002, "currency": "CNY", "unit": "1k_tokens"},
      "qwen3.7-max": {"input": 0.016, "output": 0.048, "currency": "CNY", "unit": "1k_tokens", "_estimate": true},
      "qwen3.7-flash": {"input": 0.0003, "output": 0.0008, "currency": "CNY", "unit": "1k_tokens", "_estimate": true}
    },
    "zhipu": {
      "glm-4-plus": {"input": 0.05, "output": 0.05, "currency": "CNY", "unit": "1k_tokens"},
      "glm-4-flash": {"input": 0.0, "output": 0.0, "currency": "CNY", "unit": "1k_tokens"},
      "glm-5.2": {"input": 0.04, "output": 0.04, "currency": "CNY", "unit": "1k_tokens", "_estimate": true},
      "glm-4.7-flash": {"input": 0.0, "output": 0.0, "currency": "CNY", "unit": "1k_tokens", "_estimate": true}
    },
    "kimi_cn": {
      "moonshot-v1-8k": {"input": 0.012, "output": 0.012, "currency": "CNY", "unit": "1k_tokens"},
      "kimi-k3": {"input": 0.004, "output": 0.016, "currency": "CNY", "unit": "1k_tokens", "_estimate": true}
    },
    "kimi_intl": {
      "moonshot-v1-8k": {"input": 0.012, "output": 0.012, "currency": "CNY", "unit": "1k_tokens"},
      "kimi-k3": {"input": 0.004, "output": 0.016, "currency": "CNY", "unit": "1k_tokens", "_estimate": true}
    },
    "milm": {
      "MiLM-6B": {"input": 0.001, "output": 0.001, "currency": "CNY", "unit": "1k_tokens"},
      "mimo-v2.5-pro": {"input": 0.001, "output": 0.002, "currency": "CNY", "unit": "1k_tokens", "_estimate": true},
      "mimo-v2.5": {"input": 0.0005, "output": 0.001, "currency": "CNY", "unit": "1k_tokens", "_estimate": true}
    },
    "ollama": {
      "*": {"input": 0.0, "output": 0.0, "currency": "CNY", "unit": "1k_tokens"}
    }
  }
})json";

// The built-in list also has keys without a descriptor here, such as "_estimate", "_note" and the
// top-level "note". Parsing must go on accepting such unknown keys, or the built-in table could
// not be loaded.
constexpr json::FieldDesc kPriceFields[] = {
    json::field<&ModelPricing::input>("input"),
    json::field<&ModelPricing::output>("output"),
    json::field<&ModelPricing::currency>("currency"),
    json::field<&ModelPricing::unit>("unit"),
};
constexpr auto kPrice = json::record<ModelPricing>("ModelPricing", kPriceFields);
// The maps nest as the JSON does: provider identifier, then model name, then price. Each constant
// refers to the one before it, so their order matters.
constexpr auto kModels = json::map_of(kPrice);
constexpr auto kProviders = json::map_of(kModels);

// The JSON keys are spelled out apart from the member names, so renaming updated_at in the code
// leaves the "updatedAt" of the text readable.
constexpr json::FieldDesc kTableFields[] = {
    json::field<&PricingTable::version>("version"),
    json::field<&PricingTable::updated_at>("updatedAt"),
    json::field<&PricingTable::exchange_rate>("exchangeRate"),
    json::field<&PricingTable::providers>("providers", kProviders),
};
constexpr auto kTable = json::record<PricingTable>("PricingTable", kTableFields);

}  // namespace

// Bad text comes back as an error value here; it is builtin_pricing_table that treats one as
// fatal.
std::expected<PricingTable, json::Error> deserialize_pricing_table(std::string_view text) {
  return json::from_text(text, kTable);
}

const PricingTable& builtin_pricing_table() {
  // A static local is initialized once even when several threads arrive together, and lives until
  // the program ends. The pointers that lookup_model_pricing gives out point into this table and
  // rely on that.
  static const PricingTable table = [] {
    auto parsed = deserialize_pricing_table(kBuiltinPricing);
    // The text is a constant, so a parse failure would come back on every run and no caller could
    // repair it. The process ends here, and callers never have to handle a missing table.
    if (!parsed) {
      std::fputs("workers/ai-pricing.json 不合法 —— 编译期就该失败\n", stderr);
      std::abort();
    }
    // The explicit move is needed: *parsed is not a plain local variable, so returning it without
    // the move would copy the whole table.
    return std::move(*parsed);
  }();
  return table;
}

// The exact model name wins over the provider's "*" entry. "ollama" with an unlisted model gives
// the zero price of "*", while "openai" with an unlisted model gives null, as there is no "*" and
// no match by prefix. Null means that the price is unknown, which differs from a listed price of
// 0. The result belongs to the shared table and must not be freed.
const ModelPricing* lookup_model_pricing(std::string_view provider_ident, std::string_view model) {
  const auto& providers = builtin_pricing_table().providers;
  auto p = providers.find(std::string(provider_ident));
  if (p == providers.end() || p->second.empty()) return nullptr;
  if (auto m = p->second.find(std::string(model)); m != p->second.end()) return &m->second;
  if (auto any = p->second.find("*"); any != p->second.end()) return &any->second;
  return nullptr;
}

// For "gpt-4o" with 2,000 input and 500 output tokens at a rate of 7.25: 2 × 0.0025 + 0.5 × 0.01 =
// 0.01 USD, which gives 0.0725 CNY.
double call_cost_cny(const ModelPricing& price, std::uint32_t input_tokens,
                     std::uint32_t output_tokens, double exchange_rate) {
  // The division is done in floating point; with integers, 500 tokens would count as 0 thousands
  // and cost nothing. The price's unit field is not consulted: prices are taken as per 1,000
  // tokens.
  double cost = static_cast<double>(input_tokens) / 1000.0 * price.input +
                static_cast<double>(output_tokens) / 1000.0 * price.output;
  // Only the exact text "USD" is converted; an amount in any other currency is returned as it is,
  // so the rate has no effect on prices in CNY.
  if (price.currency == "USD") cost *= exchange_rate;
  return cost;
}

double call_cost_cny(const ModelPricing& price, std::uint32_t input_tokens,
                     std::uint32_t output_tokens) {
  // Uses the rate that came with the built-in prices. The first call may therefore parse the
  // table, even when the price itself was made elsewhere.
  return call_cost_cny(price, input_tokens, output_tokens, builtin_pricing_table().exchange_rate);
}

}  // namespace kovrin::app
