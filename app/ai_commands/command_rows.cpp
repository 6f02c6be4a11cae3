#include "app/ai_commands/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/local_model_probe.hpp"
#include "app/ai/provider.hpp"
#include "app/ai/remote_model.hpp"
#include "app/ai_commands/ai_commands.hpp"
#include "app/ai_model_list/cache_records.hpp"
#include "app/ai_model_list/model_list.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/import_store/import_conventions.hpp"
#include "app/settings_file/settings_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using S = std::string;
using Strings = std::vector<std::string>;

constexpr Runs kAsync = Runs::async_task;
constexpr Runs kBlocking = Runs::async_blocking;

// What the key, probe and model-list handlers take from the AI usage core: the library's
// settings and custom providers as the call path reads them, and the model-list cache file
// read forgivingly (a damaged cache is logged and starts empty).
AiCommandServices ai_command_services() {
  AiCommandServices s;
  s.load_ai_settings = [](const std::string& library) { return load_ai_settings(library); };
  s.find_custom_provider = [](const std::string& library,
                              const std::string& ident) -> std::optional<CustomModelEndpoint> {
    auto config = find_ai_custom_provider(library, ident);
    if (!config) return std::nullopt;
    return custom_model_endpoint(*config);
  };
  s.read_cache_file = [](std::string_view label, const fs::path& path) -> CacheFile {
    auto text = read_settings_text(label, path);
    if (!text) return {};
    auto file = deserialize_cache_file(*text);
    if (!file) {
      warn_settings_malformed(label, path, file.error());
      return {};
    }
    return std::move(*file);
  };
  return s;
}

const AiCommandServices& services() {
  static const AiCommandServices s = ai_command_services();
  return s;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The replies' shapes, as their writers build them.
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using OptS = std::optional<std::string>;

constexpr json::FieldDesc kKeyPoolPingFailureFields[] = {
    shape_field("index", contract_type<U64>),
    shape_field("code", contract_type<S>),
    shape_field("message", contract_type<S>),
};
constexpr json::TypeDesc kKeyPoolPingFailure =
    shape("KeyPoolPingFailure", kKeyPoolPingFailureFields);
constexpr json::TypeDesc kKeyPoolPingFailures = list_of(kKeyPoolPingFailure);
constexpr json::FieldDesc kKeyPoolPingReplyFields[] = {
    shape_field("total", contract_type<U64>),
    shape_field("passed", contract_type<U64>),
    shape_field("failures", &kKeyPoolPingFailures),
};
constexpr json::TypeDesc kKeyPoolPingReply = shape("KeyPoolPingReply", kKeyPoolPingReplyFields);

// The names model_list_error_kind_name gives.
constexpr json::VariantDesc kModelListErrorKindVariants[] = {
    {"invalid_key", {}, nullptr},      {"endpoint_not_supported", {}, nullptr},
    {"rate_limited", {}, nullptr},     {"network", {}, nullptr},
    {"endpoint_changed", {}, nullptr},
};
constexpr json::TypeDesc kModelListErrorKind{
    .kind = json::Kind::enumeration,
    .name = "ModelListErrorKind",
    .variants = kModelListErrorKindVariants,
    .variant_count = std::size(kModelListErrorKindVariants)};
constexpr json::TypeDesc kOptionalModelListErrorKind{
    .kind = json::Kind::optional, .name = "option", .inner = &kModelListErrorKind};
constexpr json::TypeDesc kRemoteModels = list_of(kRemoteModelJson.desc);
constexpr json::FieldDesc kModelListReplyFields[] = {
    shape_field("models", &kRemoteModels),
    shape_field("fetched_at", contract_type<U64>),
    shape_field("from_cache", contract_type<bool>),
    shape_field("error_kind", &kOptionalModelListErrorKind),
    shape_field("error", contract_type<OptS>),
};
constexpr json::TypeDesc kModelListReply = shape("ModelListReply", kModelListReplyFields);

}  // namespace

void register_ai_commands_commands(CommandRegistry& r) {
  r.add(command<Arg<"provider", Provider>, Arg<"key", S>>(
      "ai_set_key", kBlocking,
      [](Provider provider, S key) { return ai_set_key(provider, key, services()); },
      Fails{"E-CMD-IO"}));
  r.add(command<Arg<"provider", Provider>>(
      "ai_clear_key", kBlocking,
      [](Provider provider) { return ai_clear_key(provider, services()); }, Fails{"E-CMD-IO"}));
  r.add(command<Opt<"libPath", S>, Arg<"provider", Provider>, Opt<"inlineKey", S>>(
      "ai_ping_key", kAsync,
      [](std::optional<S> lib, Provider provider, std::optional<S> key) {
        return ai_ping_key(view_of(lib), provider, view_of(key), services());
      },
      Fails{"E-EXT-AI-401", "E-EXT-AI-429", "E-EXT-AI-500", "E-EXT-AI-TIMEOUT", "E-EXT-AI-QUOTA",
            "E-EXT-AI-CONTENT_FILTER", "E-EXT-AI-EMPTY_RESPONSE", "E-EXT-AI-OUTPUT_TRUNCATED",
            "E-EXT-AI-NETWORK", "E-EXT-AI-DISABLED", "E-EXT-AI-UNIMPLEMENTED",
            "E-EXT-AI-ENDPOINT_CHANGED", "E-EXT-AI-UNKNOWN", "E-CMD-IO"}));
  r.add(command<Opt<"libPath", S>, Arg<"provider", Provider>, Opt<"inlineKeys", Strings>>(
      "ai_ping_key_pool", kAsync,
      [](std::optional<S> lib, Provider provider, std::optional<Strings> keys) {
        return writer_reply(ai_ping_key_pool(view_of(lib), provider, keys, services()),
                            serialize_key_pool_ping_reply);
      },
      Returns{&kKeyPoolPingReply},
      Fails{"E-EXT-AI-401", "E-EXT-AI-429", "E-EXT-AI-500", "E-EXT-AI-TIMEOUT", "E-EXT-AI-QUOTA",
            "E-EXT-AI-CONTENT_FILTER", "E-EXT-AI-EMPTY_RESPONSE", "E-EXT-AI-OUTPUT_TRUNCATED",
            "E-EXT-AI-NETWORK", "E-EXT-AI-DISABLED", "E-EXT-AI-UNIMPLEMENTED",
            "E-EXT-AI-ENDPOINT_CHANGED", "E-EXT-AI-UNKNOWN", "E-CMD-IO"}));
  r.add(command<Opt<"libPath", S>, Arg<"provider", Provider>, Opt<"force", bool>>(
      "ai_list_models", kAsync,
      [](std::optional<S> lib, Provider provider, std::optional<bool> force) {
        return writer_reply(ai_list_models(view_of(lib), provider, force, services()),
                            serialize_model_list_reply);
      },
      Returns{&kModelListReply}));
  r.add(command<Opt<"endpoint", S>, Opt<"force", bool>>(
      "ai_detect_ollama", kAsync,
      [](std::optional<S> endpoint, std::optional<bool> force) {
        return writer_reply(ai_detect_ollama(view_of(endpoint), force.value_or(false)),
                            serialize_local_model_probe);
      },
      Returns{&kLocalModelProbeJson.desc}));
  r.add(command<Opt<"endpoint", S>, Opt<"force", bool>>(
      "ai_detect_lmstudio", kAsync,
      [](std::optional<S> endpoint, std::optional<bool> force) {
        return writer_reply(
            ai_detect_lmstudio(view_of(endpoint), force.value_or(false), services()),
            serialize_local_model_probe);
      },
      Returns{&kLocalModelProbeJson.desc}));
}

}  // namespace kovrin::app
