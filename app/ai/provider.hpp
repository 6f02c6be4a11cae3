// The AI provider choice that every AI call names, the fallback models of the AI settings, the
// purpose of an AI call and the JSON reply format a call may ask for, with their JSON forms.
//
//   auto p = kovrin::app::deserialize_ai_provider(R"({"kind":"custom","name":"my-llm"})");
//   // p->kind == ProviderKind::custom, p->name == "my-llm"
//   kovrin::app::serialize_ai_provider(writer, "default_provider", *p);
//   // "default_provider":{"kind":"custom","name":"my-llm"}
//
// A provider is an object with the tag `kind` (one of the twelve JSON names, compared byte for
// byte) and, for `custom` only, the content `name`; it is also read from the two-element array
// [kind, name]. Every other JSON value is refused with the expectation
// "adjacently tagged enum Provider".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

// Declaration order is the order of the JSON names in "unknown variant" errors.
enum class ProviderKind : std::uint8_t {
  open_ai,
  anthropic,
  gemini,
  deep_seek,
  qwen,
  zhipu,
  kimi_cn,
  kimi_intl,
  mi_lm,
  ollama,
  lm_studio,
  custom,
};

struct Provider {
  ProviderKind kind = ProviderKind::open_ai;
  std::string name = {};  // the user-defined provider's name; meaningful for `custom` only

  // The name counts only for `custom`.
  friend bool operator==(const Provider& a, const Provider& b) noexcept {
    return a.kind == b.kind && (a.kind != ProviderKind::custom || a.name == b.name);
  }
};

// A library's own provider as the model lists and key checks reach it: its base address and
// whether it speaks the OpenAI-compatible format (the only one they serve).
struct CustomModelEndpoint {
  std::string base_url;
  bool openai_compatible = false;
};

struct FallbackModel {
  Provider provider;
  std::string model;

  friend bool operator==(const FallbackModel&, const FallbackModel&) = default;
};

enum class AiPurpose : std::uint8_t {
  explain,
  variant,
  difficulty,
  polish,
  extract,
  classify,
  solve,
  tikz,
};

// The only reply format there is: one JSON object.
enum class ResponseFormatType : std::uint8_t { json_object };

struct ResponseFormat {
  ResponseFormatType type = ResponseFormatType::json_object;

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;
};

// Descriptors for records that embed these types (settings files, command arguments).
extern const json::Type<Provider> kProviderJson;
extern const json::Type<FallbackModel> kFallbackModelJson;
extern const json::Type<AiPurpose> kAiPurposeJson;
extern const json::Type<ResponseFormat> kResponseFormatJson;

// The variant of a JSON name ("open_ai" … "custom"), or none for any other text.
std::optional<ProviderKind> ai_provider_variant_index(std::string_view name);

// Reads a provider from JSON text (only white space may follow); fails with the JSON reader's
// error, e.g. "missing field `name`" for a custom provider without one, or "duplicate field
// `kind`" for a tag given twice.
std::expected<Provider, json::Error> deserialize_ai_provider(std::string_view text);
// Reads a provider from an already parsed value (no repeated keys, no positions).
std::expected<Provider, json::Error> deserialize_ai_provider_value(const json::Value& value);
// Reads a provider from a command's argument value; the same rules as the parsed value.
std::expected<Provider, json::Error> deserialize_ai_provider_args(const json::Value& value);

// Writes the member `key` with the provider object: {"kind":…} or, for `custom`,
// {"kind":"custom","name":…}. Compact or pretty as the writer is set up.
void serialize_ai_provider(json::Writer& w, std::string_view key, const Provider& provider);

// Writes one fallback model object, keys `provider` then `model`.
void serialize_fallback_model(json::Writer& w, const FallbackModel& model);

// The purpose of a JSON name ("explain" … "tikz"), or none for any other text.
std::optional<AiPurpose> ai_purpose_variant_index(std::string_view name);
// Reads a purpose from a command's argument value: the name as a string, or an object with
// the name as its single key and null as its value.
std::expected<AiPurpose, json::Error> deserialize_ai_purpose_args(const json::Value& value);

// Reads the optional `response_format` of a command's arguments: null gives none, otherwise an
// object (or one-element array) whose `type` is "json_object".
std::expected<std::optional<ResponseFormat>, json::Error> deserialize_response_format(
    const json::Value& value);

// Writes the member `response_format` with {"type":"json_object"}.
void serialize_response_format(json::Writer& w, const ResponseFormat& format);

}  // namespace kovrin::app
