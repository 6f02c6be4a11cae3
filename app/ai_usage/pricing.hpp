// The price list built into the program, and the price of one AI call from it. Prices are per
// 1,000 tokens in US dollars or yuan; a call's cost is reported in yuan.
//
//   const auto* price = kovrin::app::lookup_model_pricing("openai", "gpt-4o");
//   double yuan = price ? kovrin::app::call_cost_cny(*price, 1000, 1000) : 0;   // 0.090625
//
// The built-in text is read once, on first use, and then shared read-only by every thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/json/error.hpp"

namespace kovrin::app {

struct ModelPricing {
  double input = 0;        // per 1,000 input tokens
  double output = 0;       // per 1,000 output tokens
  std::string currency{};  // "USD" or "CNY"
  std::string unit{};      // "1k_tokens"; the computation always counts per 1,000 tokens

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

struct PricingTable {
  std::uint32_t version = 0;
  std::string updated_at{};  // kept as text, never parsed
  double exchange_rate = 0;  // yuan per US dollar
  // provider ident -> model name ("*" for the provider's other models) -> price
  std::map<std::string, std::map<std::string, ModelPricing>> providers{};
};

// Reads a price list: {"version","updatedAt","exchangeRate","providers"} and, per model,
// {"input","output","currency","unit"}, all required, other keys skipped, a record key given
// twice refused, also the array forms; a repeated provider or model key keeps the later
// entry. Only white space may follow. The error carries the reader's text and position.
std::expected<PricingTable, json::Error> deserialize_pricing_table(std::string_view text);

// The built-in list, parsed on first use.
const PricingTable& builtin_pricing_table();

// The built-in row of exactly this ident and model, else the ident's "*" row, else none.
// Byte comparison: no trimming, no case folding.
const ModelPricing* lookup_model_pricing(std::string_view provider_ident, std::string_view model);

// (input ÷ 1000) × input price + (output ÷ 1000) × output price, times the exchange rate when
// the currency is exactly "USD"; any other currency counts as yuan. Not rounded.
double call_cost_cny(const ModelPricing& price, std::uint32_t input_tokens,
                     std::uint32_t output_tokens, double exchange_rate);
// The same with the built-in list's exchange rate.
double call_cost_cny(const ModelPricing& price, std::uint32_t input_tokens,
                     std::uint32_t output_tokens);

}  // namespace kovrin::app
