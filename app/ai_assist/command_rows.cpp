/*
 * Ties the AI commands to the command registry. A row names the command, its arguments, where it
 * runs, the reply's shape and the error codes it may fail with. The ArgReader specializations turn
 * JSON arguments into typed values, a lambda passes these to the command function, and
 * writer_reply pairs the result with the serializer that writes it. The ContractType
 * specializations and the shape tables describe the same data for the contract, so a field changed
 * in a reader or writer has to be changed in its description too.
 */
#include "app/ai_assist/command_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ai/ai_settings.hpp"
#include "app/ai/chat_wire.hpp"
#include "app/ai/provider.hpp"
#include "app/ai/rag_conversation.hpp"
#include "app/ai_assist/ai_invoke.hpp"
#include "app/ai_assist/ai_log_commands.hpp"
#include "app/ai_assist/command_args.hpp"
#include "app/ai_assist/custom_provider_commands.hpp"
#include "app/ai_assist/figure_commands.hpp"
#include "app/ai_assist/settings_commands.hpp"
#include "app/ai_usage/ai_log.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "app/dispatch/json_reply.hpp"
#include "app/exam_render/live_preview.hpp"
#include "app/import_store/import_conventions.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::app {

// The readers report a refusal as text, and ArgReaderOf adapts such a function to the registry.
// These specializations must stand before the rows below: C++ requires an explicit specialization
// to be declared before a use that would instantiate the general template.
template <>
struct ArgReader<ChatRequest> : ArgReaderOf<&read_call_request> {};
template <>
struct ArgReader<RagQueryRequest> : ArgReaderOf<&read_rag_query_request> {};
template <>
struct ArgReader<FigureRequest> : ArgReaderOf<&read_figure_request> {};
template <>
struct ArgReader<LogFilter> : ArgReaderOf<&read_log_filter> {};
// Gives the contract the description that belongs to the request's reader. A pointer is enough
// because the description is a constant with static storage.
template <>
struct ContractType<ChatRequest> {
  static constexpr const json::TypeDesc* desc = &kCallRequestDesc;
};
template <>
struct ContractType<RagQueryRequest> {
  static constexpr const json::TypeDesc* desc = &kRagQueryRequestDesc;
};
template <>
struct ContractType<FigureRequest> {
  static constexpr const json::TypeDesc* desc = &kFigureRequestDesc;
};
template <>
struct ContractType<LogFilter> {
  static constexpr const json::TypeDesc* desc = &kLogFilterDesc;
};
// Configs and fallback models take their description from the same JSON codec their argument
// readers use below, so reading and contract cannot drift apart.
template <>
struct ContractType<CustomProviderConfig> {
  static constexpr const json::TypeDesc* desc = &kCustomProviderConfigJson.desc;
};
template <>
struct ContractType<FallbackModel> {
  static constexpr const json::TypeDesc* desc = &kFallbackModelJson.desc;
};

template <>
struct ArgReader<CustomProviderConfig> {
  // The codec's error is reduced to its text, the error type an argument reader returns.
  static std::expected<CustomProviderConfig, std::string> read(const json::Value& v) {
    auto config = json::from_args(v, kCustomProviderConfigJson);
    if (!config) return std::unexpected(config.error().text());
    return std::move(*config);
  }
};

// The fallback list: an array whose entries are read one by one with the record's rules.
template <>
struct ArgReader<std::vector<FallbackModel>> {
  static std::expected<std::vector<FallbackModel>, std::string> read(const json::Value& v) {
    // A value that is not an array, null included, is refused here; without the check as_array()
    // would be asked for an array that is not there. An empty array passes and gives an empty
    // list.
    if (!v.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<FallbackModel> models;
    for (const json::Value& item : v.as_array()) {
      auto model = json::from_args(item, kFallbackModelJson);
      // The first bad entry refuses the whole argument, so the command never receives a shortened
      // list.
      if (!model) return std::unexpected(model.error().text());
      models.push_back(std::move(*model));
    }
    return models;
  }
};

namespace {

using S = std::string;
using Strings = std::vector<std::string>;

// Short names for where a row's handler runs. In the rows below, the settings and log rows use the
// main thread except for ai_get_settings, which is blocking work, and the four commands that ask a
// model are async tasks.
constexpr Runs kMain = Runs::main_thread;
constexpr Runs kAsync = Runs::async_task;
constexpr Runs kBlocking = Runs::async_blocking;

// The codec writes one entry, so the array around the entries is written here; an empty list gives
// an empty array, not null.
void write_custom_list(json::Writer& w, const std::vector<CustomProviderConfig>& list) {
  w.begin_array();
  for (const CustomProviderConfig& c : list) serialize_custom_provider_config(w, c);
  w.end_array();
}

void write_log_rows(json::Writer& w, const std::vector<AiLogRow>& rows) {
  w.begin_array();
  for (const AiLogRow& row : rows) serialize_ai_log_row(w, row);
  w.end_array();
}

// The replies' shapes, as their writers build them.
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using OptS = std::optional<std::string>;

// The three key maps are keyed by a string and sit beside the settings instead of inside them.
// Only the stored settings come back from the update and consent rows; this wider view belongs to
// ai_get_settings.
constexpr json::FieldDesc kAiSettingsViewFields[] = {
    shape_field("settings", &kAiSettingsJson.desc),
    shape_field("keys_present", contract_type<std::map<S, bool>>),
    shape_field("key_counts", contract_type<std::map<S, U64>>),
    shape_field("key_errors", contract_type<std::map<S, bool>>),
    // Always null in this reply: the interface probes the local servers itself.
    shape_field("ollama", contract_type<std::optional<json::Value>>),
    shape_field("lmstudio", contract_type<std::optional<json::Value>>),
};
constexpr json::TypeDesc kAiSettingsView = shape("AiSettingsView", kAiSettingsViewFields);

// Named constants rather than temporaries, because the rows below keep their addresses in Returns.
constexpr json::TypeDesc kCustomProviderConfigs = list_of(kCustomProviderConfigJson.desc);
constexpr json::TypeDesc kFallbackModels = list_of(kFallbackModelJson.desc);

constexpr json::FieldDesc kAiTextReplyFields[] = {
    shape_field("text", contract_type<S>),
    shape_field("usage", &kTokenUsageJson.desc),
    shape_field("cost_cny", contract_type<double>),
};
constexpr json::TypeDesc kAiTextReply = shape("AiTextReply", kAiTextReplyFields);

// Has a name of its own because shape_field takes a pointer to the nested description.
constexpr json::TypeDesc kRagCitations = list_of(kRagCitationJson.desc);
constexpr json::FieldDesc kRagQueryReplyFields[] = {
    shape_field("text", contract_type<S>),
    shape_field("citations", &kRagCitations),
    shape_field("usage", &kTokenUsageJson.desc),
    shape_field("cost_cny", contract_type<double>),
};
constexpr json::TypeDesc kRagQueryReply = shape("RagQueryReply", kRagQueryReplyFields);

// Both figure commands: the generated code under "tikz", TikZ or Typst.
constexpr json::FieldDesc kFigureReplyFields[] = {
    shape_field("success", contract_type<bool>),        shape_field("tikz", contract_type<OptS>),
    shape_field("png_path", contract_type<OptS>),       shape_field("attempts", contract_type<U32>),
    shape_field("diagnostics", contract_type<Strings>), shape_field("usage", &kTokenUsageJson.desc),
    shape_field("cost_cny", contract_type<double>),
};
constexpr json::TypeDesc kFigureReply = shape("FigureReply", kFigureReplyFields);

// Describes one row of the array write_log_rows produces; kAiLogRows wraps it for the reply. The
// token counts are 32-bit unsigned while the time stamp is a signed 64-bit value.
constexpr json::FieldDesc kAiLogRowFields[] = {
    shape_field("ts", contract_type<std::int64_t>),
    shape_field("provider", contract_type<S>),
    shape_field("model", contract_type<S>),
    shape_field("purpose", contract_type<S>),
    shape_field("qid_hash", contract_type<S>),
    shape_field("input", contract_type<S>),
    shape_field("output", contract_type<S>),
    shape_field("input_tokens", contract_type<U32>),
    shape_field("output_tokens", contract_type<U32>),
    // Null when the stored cost is not a finite number.
    shape_field("cost_cny", contract_type<std::optional<double>>),
    shape_field("pricing_known", contract_type<bool>),
    shape_field("status", contract_type<S>),
    shape_field("error_code", contract_type<S>),
    shape_field("candidate_qid_hashes", contract_type<Strings>),
};
constexpr json::TypeDesc kAiLogRow = shape("AiLogRow", kAiLogRowFields);
constexpr json::TypeDesc kAiLogRows = list_of(kAiLogRow);

}  // namespace

// In each row the lambda's parameters follow the Arg and Opt list in order and type: the first is
// "libPath", and so on. Two neighbours of the same type swapped on one side would still compile
// and pass the wrong value.
void register_ai_assist_settings_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>>(
      "ai_get_settings", kBlocking,
      [](S lib) { return writer_reply(ai_get_settings(lib), serialize_ai_settings_view); },
      Returns{&kAiSettingsView}, Fails{"E-CMD-IO"}));
  // An Opt reaches the lambda as an optional, so an argument left out stays distinct from an empty
  // string. The three endpoints have the same type, which makes their order here, in the lambda
  // and in the call below worth checking together.
  r.add(command<Arg<"libPath", S>, Opt<"defaultProvider", Provider>, Opt<"ollamaEndpoint", S>,
                Opt<"lmstudioEndpoint", S>, Opt<"milmEndpoint", S>, Opt<"selectedModel", S>>(
      "ai_update_settings", kMain,
      [](S lib, std::optional<Provider> provider, std::optional<S> ollama,
         std::optional<S> lmstudio, std::optional<S> milm, std::optional<S> model) {
        return writer_reply(
            ai_update_settings(lib, std::move(provider), std::move(ollama), std::move(lmstudio),
                               std::move(milm), std::move(model)),
            serialize_ai_settings);
      },
      Returns{&kAiSettingsJson.desc}, Fails{"E-CMD-IO"}));
  r.add(command<Arg<"libPath", S>, Arg<"consented", bool>>(
      "ai_set_consent", kMain,
      [](S lib, bool consented) {
        return writer_reply(ai_set_consent(lib, consented), serialize_ai_settings);
      },
      Returns{&kAiSettingsJson.desc}, Fails{"E-CMD-IO"}));
}

namespace {

using Scope = Service<AssetScope>;

// The generated picture lies in the render cache the interface named, which the window may not
// read from: the window may show that one file, and nothing else of the folder.
std::expected<FigureReply, AppError> shown_figure(std::expected<FigureReply, AppError> reply,
                                                  AssetScope& scope) {
  // An error, or a reply without a picture path, passes through unchanged. The permission is given
  // before the reply goes back, so the window cannot learn the path before it may read the file.
  if (reply && reply->png_path) {
    // A refused permission is logged and the reply still goes out: the generated code,
    // diagnostics, usage and cost remain useful even if the picture cannot be shown.
    if (auto ok = scope.allow_file(std::filesystem::path(*reply->png_path)); !ok)
      log_warn("ai", ok.error());
  }
  return reply;
}

}  // namespace

void register_ai_assist_commands(CommandRegistry& r) {
  // No Fails here, because ai_custom_list returns a plain list: a missing or unreadable file gives
  // an empty one instead of an error.
  r.add(command<Arg<"libPath", S>>(
      "ai_custom_list", kMain,
      [](S lib) { return writer_reply(ai_custom_list(lib), write_custom_list); },
      Returns{&kCustomProviderConfigs}));
  // Replies with the entry as stored, not as sent: the text fields are trimmed and the ident is
  // derived from the name. For a name sent as " My LLM " the interface gets back "My LLM" with
  // "custom:my-llm", and needs that ident for a later delete.
  r.add(command<Arg<"libPath", S>, Arg<"config", CustomProviderConfig>>(
      "ai_custom_upsert", kMain,
      [](S lib, CustomProviderConfig config) {
        return writer_reply(ai_custom_upsert(lib, std::move(config)),
                            serialize_custom_provider_config);
      },
      Returns{&kCustomProviderConfigJson.desc}, Fails{"E-CMD-IO"}));
  // The result holds nothing on success, so there is neither a writer nor a Returns. The
  // credential store is not passed, which leaves the function's default, the system's store.
  r.add(command<Arg<"libPath", S>, Arg<"ident", S>>(
      "ai_custom_delete", kMain, [](S lib, S ident) { return ai_custom_delete(lib, ident); },
      Fails{"E-CMD-IO"}));
  r.add(command<Arg<"libPath", S>>(
      "ai_get_fallback_models", kMain,
      [](S lib) { return writer_reply(ai_get_fallback_models(lib), serialize_fallback_models); },
      Returns{&kFallbackModels}, Fails{"E-CMD-IO"}));
  // Takes no "libPath", unlike the row that reads the list. The argument is the full list, read by
  // the ArgReader above, and the reply is again a list in the same shape.
  r.add(command<Arg<"models", std::vector<FallbackModel>>>(
      "ai_set_fallback_models", kMain,
      [](std::vector<FallbackModel> models) {
        return writer_reply(ai_set_fallback_models(models), serialize_fallback_models);
      },
      Returns{&kFallbackModels}, Fails{"E-CMD-IO"}));
  // The request is taken by value, so the handler has its own copy for as long as the task runs.
  // The E-EXT-AI codes are the same in all four model commands; a new code for one of them has to
  // be considered for each list.
  r.add(command<Arg<"libPath", S>, Arg<"request", ChatRequest>>(
      "ai_invoke", kAsync,
      [](S lib, ChatRequest request) {
        return writer_reply(ai_invoke(lib, request), serialize_ai_text_reply);
      },
      Returns{&kAiTextReply},
      Fails{"E-EXT-AI-DISABLED", "E-EXT-AI-401", "E-EXT-AI-429", "E-EXT-AI-500", "E-EXT-AI-TIMEOUT",
            "E-EXT-AI-QUOTA", "E-EXT-AI-CONTENT_FILTER", "E-EXT-AI-EMPTY_RESPONSE",
            "E-EXT-AI-OUTPUT_TRUNCATED", "E-EXT-AI-NETWORK", "E-EXT-AI-UNIMPLEMENTED",
            "E-EXT-AI-ENDPOINT_CHANGED", "E-EXT-AI-UNKNOWN", "E-CMD-IO"}));
  // Differs from the direct call in its request type and in the citations its reply carries next
  // to text, usage and cost.
  r.add(command<Arg<"libPath", S>, Arg<"request", RagQueryRequest>>(
      "ai_rag_query", kAsync,
      [](S lib, RagQueryRequest request) {
        return writer_reply(ai_rag_query(lib, request), serialize_rag_query_reply);
      },
      Returns{&kRagQueryReply},
      Fails{"E-EXT-AI-DISABLED", "E-EXT-AI-401", "E-EXT-AI-429", "E-EXT-AI-500", "E-EXT-AI-TIMEOUT",
            "E-EXT-AI-QUOTA", "E-EXT-AI-CONTENT_FILTER", "E-EXT-AI-EMPTY_RESPONSE",
            "E-EXT-AI-OUTPUT_TRUNCATED", "E-EXT-AI-NETWORK", "E-EXT-AI-UNIMPLEMENTED",
            "E-EXT-AI-ENDPOINT_CHANGED", "E-EXT-AI-UNKNOWN", "E-CMD-IO"}));
  // Scope is a service the registry supplies, not something the interface sends. It stands last in
  // the list and arrives as the lambda's reference parameter, which shown_figure uses to open the
  // picture to the window.
  r.add(command<Arg<"libPath", S>, Arg<"request", FigureRequest>, Scope>(
      "ai_generate_tikz", kAsync,
      [](S lib, FigureRequest request, AssetScope& scope) {
        return writer_reply(shown_figure(ai_generate_tikz(lib, request), scope),
                            serialize_figure_reply);
      },
      Returns{&kFigureReply},
      Fails{"E-EXT-AI-DISABLED", "E-EXT-AI-401", "E-EXT-AI-429", "E-EXT-AI-500", "E-EXT-AI-TIMEOUT",
            "E-EXT-AI-QUOTA", "E-EXT-AI-CONTENT_FILTER", "E-EXT-AI-EMPTY_RESPONSE",
            "E-EXT-AI-OUTPUT_TRUNCATED", "E-EXT-AI-NETWORK", "E-EXT-AI-UNIMPLEMENTED",
            "E-EXT-AI-ENDPOINT_CHANGED", "E-EXT-AI-UNKNOWN", "E-CMD-IO"}));
  // Shares request, reply shape and serializer with the TikZ row, so the Typst source also travels
  // under "tikz".
  r.add(command<Arg<"libPath", S>, Arg<"request", FigureRequest>, Scope>(
      "ai_generate_typst_figure", kAsync,
      [](S lib, FigureRequest request, AssetScope& scope) {
        return writer_reply(shown_figure(ai_generate_typst_figure(lib, request), scope),
                            serialize_figure_reply);
      },
      Returns{&kFigureReply},
      Fails{"E-EXT-AI-DISABLED", "E-EXT-AI-401", "E-EXT-AI-429", "E-EXT-AI-500", "E-EXT-AI-TIMEOUT",
            "E-EXT-AI-QUOTA", "E-EXT-AI-CONTENT_FILTER", "E-EXT-AI-EMPTY_RESPONSE",
            "E-EXT-AI-OUTPUT_TRUNCATED", "E-EXT-AI-NETWORK", "E-EXT-AI-UNIMPLEMENTED",
            "E-EXT-AI-ENDPOINT_CHANGED", "E-EXT-AI-UNKNOWN", "E-CMD-IO"}));
  // The filter's own keys are snake_case, such as from_ts, although the command's argument names
  // are camelCase. A camelCase key inside the filter is ignored as unknown, which leaves that
  // condition unset.
  r.add(command<Arg<"libPath", S>, Arg<"filter", LogFilter>>(
      "ai_log_query", kMain,
      [](S lib, LogFilter filter) {
        return writer_reply(ai_log_query(lib, filter), write_log_rows);
      },
      Returns{&kAiLogRows}, Fails{"E-CMD-IO"}));
  // The result is returned directly, with no writer or shape. It takes the same filter type as
  // ai_log_query, so one filter object can serve both.
  r.add(command<Arg<"libPath", S>, Arg<"filter", LogFilter>>(
      "ai_log_count", kMain, [](S lib, LogFilter filter) { return ai_log_count(lib, filter); },
      Fails{"E-CMD-IO"}));
  // "beforeTs" is a separate optional argument beside the filter and not one of its fields. It is
  // handed on as an optional, so leaving it out is not the same as sending 0.
  r.add(command<Arg<"libPath", S>, Arg<"filter", LogFilter>, Opt<"beforeTs", std::int64_t>>(
      "ai_log_purge", kMain,
      [](S lib, LogFilter filter, std::optional<std::int64_t> before) {
        return ai_log_purge(lib, filter, before);
      },
      Fails{"E-CMD-IO"}));
  // The destination is a path sent by the interface; the rows go to that file and not into the
  // reply.
  r.add(command<Arg<"libPath", S>, Arg<"filter", LogFilter>, Arg<"destPath", S>>(
      "ai_log_export_csv", kMain,
      [](S lib, LogFilter filter, S dest) { return ai_log_export_csv(lib, filter, dest); },
      Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
