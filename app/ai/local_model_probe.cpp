/*
 * Turns the size text of a local model into a warn level and writes probe results as JSON. The
 * descriptor tables at the top define the keys and enum words; the probe's table nests the
 * entry's, so a model looks the same written alone or within a probe. Reading a size goes through
 * parse_f32, and a text it cannot read gives no warning.
 */
#include "app/ai/local_model_probe.hpp"

#include <charconv>
#include <cmath>

#include "base/json/codec.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

// The words carry no enum values, so their order has to follow the declaration of
// LocalModelWarnLevel; the error kinds below work the same way.
constexpr json::VariantDesc kWarnLevelVariants[] = {
    json::unit_variant("none"), json::unit_variant("yellow"), json::unit_variant("red")};
constexpr auto kWarnLevel =
    json::enumeration<LocalModelWarnLevel>("LocalModelWarnLevel", kWarnLevelVariants);

constexpr json::VariantDesc kErrorKindVariants[] = {json::unit_variant("auth_required"),
                                                    json::unit_variant("endpoint_changed"),
                                                    json::unit_variant("keychain_unavailable")};
constexpr auto kErrorKind =
    json::enumeration<LocalModelErrorKind>("LocalModelErrorKind", kErrorKindVariants);
constexpr auto kOptionalErrorKind = json::optional_of(kErrorKind);

constexpr json::FieldDesc kEntryFields[] = {
    json::field<&LocalModelEntry::name>("name"),
    json::field<&LocalModelEntry::parameter_size>("parameter_size"),
    json::field<&LocalModelEntry::warn_level>("warn_level", kWarnLevel),
};
constexpr auto kEntry = json::record<LocalModelEntry>("LocalModelEntry", kEntryFields);
constexpr auto kEntryList = json::list_of(kEntry);

constexpr json::FieldDesc kProbeFields[] = {
    json::field<&LocalModelProbe::available>("available"),
    json::field<&LocalModelProbe::endpoint>("endpoint"),
    json::field<&LocalModelProbe::models>("models", kEntryList),
    json::field<&LocalModelProbe::error>("error"),
    json::field<&LocalModelProbe::error_kind>("error_kind", kOptionalErrorKind,
                                              {.omit = json::Omit::if_none}),
};

// Reads a whole text as a 32-bit float the way model servers' size texts are meant: an
// optional sign, digits with an optional point and exponent, or inf/infinity/nan. A number
// beyond the float range is infinite (or zero for a tiny one), as a float parser gives it.
std::optional<float> parse_f32(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand; the second
  // test keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up: "7.6x" stops at the x and is refused.
  if (end != s.data() + s.size()) return std::nullopt;
  // By the standard, from_chars leaves value untouched when out of range, so returning it here
  // would turn 1e60 into 0.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = s.front() == '-';
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (tiny) return negative ? -0.0f : 0.0f;
    return negative ? -INFINITY : INFINITY;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// constinit guarantees the descriptor is set up at compile time, so static initializers in other
// source files can use it in whatever order they run.
constinit const json::Type<LocalModelProbe> kLocalModelProbeJson =
    json::record<LocalModelProbe>("LocalModelProbe", kProbeFields);

LocalModelWarnLevel local_model_warn_level(std::optional<std::string_view> parameter_size) {
  if (!parameter_size) return LocalModelWarnLevel::none;
  std::string_view s = trim(*parameter_size);
  while (!s.empty() && (s.back() == 'B' || s.back() == 'b')) s.remove_suffix(1);
  // Needed for texts like "7 B", which leave "7 " once the letter is gone; parse_f32 would refuse
  // the trailing space.
  s = trim(s);
  const std::optional<float> size = parse_f32(s);
  if (!size || std::isnan(*size)) return LocalModelWarnLevel::none;
  // Both limits are strict: "3.1B" is red, "7B" and "7.6B" are yellow, and "13B" gives none.
  if (*size < 7.0f) return LocalModelWarnLevel::red;
  if (*size < 13.0f) return LocalModelWarnLevel::yellow;
  return LocalModelWarnLevel::none;
}

void serialize_local_model_probe(json::Writer& w, const LocalModelProbe& probe) {
  json::write(w, kLocalModelProbeJson, probe);
}

void serialize_local_model_entry(json::Writer& w, const LocalModelEntry& entry) {
  json::write(w, kEntry, entry);
}

}  // namespace kovrin::app
