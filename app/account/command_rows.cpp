/*
 * Builds the registry rows of the account commands, each joining a command name, a run mode, typed
 * arguments, a handler, a reply shape and the failure codes. The shapes are constant descriptors
 * laid out from the inside out, element types before the lists and objects that refer to them.
 * Handlers hold no state: they ask for the session store, the service base or the WeChat context
 * at each call and hand over to the client functions. What those return has to agree with the
 * shape and the codes in the row, so a change to a reply or an error code is made in both places.
 */
#include "app/account/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account/account_pages.hpp"
#include "app/account/admin_ai_logs.hpp"
#include "app/account/admin_config_fetch.hpp"
#include "app/account/avatar.hpp"
#include "app/account/contribution_client.hpp"
#include "app/account/wechat.hpp"
#include "app/backend_endpoint/backend_endpoint.hpp"
#include "app/login/login_flow.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/paths.hpp"

namespace kovrin::app {

namespace {
// Adapts read_revoke_target, whose error is plain text, to the json::Error that an argument reader
// reports; the text itself is kept.
std::expected<RevokeTarget, json::Error> read_revoke_target_arg(const json::Value& value) {
  auto target = read_revoke_target(value);
  if (!target) return std::unexpected(json::Error{target.error()});
  return std::move(*target);
}
}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template. It also has to come before the contribution_revoke row, which is the
// first use of RevokeTarget as an argument.
template <>
struct ArgReader<RevokeTarget> : ArgReaderOf<&read_revoke_target_arg> {};

namespace {

using S = std::string;
using OptS = std::optional<std::string>;
using Opener = Service<LoginOpener>;

// The reader looks at contributionId for kind "single" alone, so {"kind": "all"} is a complete
// target and {"kind": "single"} is not.
constexpr json::FieldDesc kRevokeTargetFields[] = {
    shape_field("kind", contract_type<S>),
    shape_field("contributionId", contract_type<S>, true),
};
constexpr json::TypeDesc kRevokeTarget = shape("RevokeTarget", kRevokeTargetFields);

}  // namespace

// Links the C++ type to the shape above, so that a row naming RevokeTarget needs no descriptor of
// its own. The pointer stays valid for the whole run, since kRevokeTarget has static storage.
template <>
struct ContractType<RevokeTarget> {
  static constexpr const json::TypeDesc* desc = &kRevokeTarget;
};

namespace {

// The element shapes come first: kListOf takes the address of a descriptor as a template argument,
// so kQuestionType and kPresetSubject must be declared before kAdminConfigFields names them.
constexpr json::FieldDesc kQuestionTypeFields[] = {
    shape_field("name", contract_type<S>),
    shape_field("level", contract_type<std::optional<std::int64_t>>),
    shape_field("sortOrder", contract_type<std::optional<std::int64_t>>),
};
constexpr json::TypeDesc kQuestionType = shape("AdminConfigQuestionType", kQuestionTypeFields);
constexpr json::FieldDesc kPresetSubjectFields[] = {
    shape_field("title", contract_type<S>),
    shape_field("category", contract_type<OptS>),
};
constexpr json::TypeDesc kPresetSubject = shape("AdminConfigPresetSubject", kPresetSubjectFields);
// Has to match admin_config_json member for member. That reply carries all four in this order and
// writes null for an absent value, which is why the last two are optional here.
constexpr json::FieldDesc kAdminConfigFields[] = {
    shape_field("questionTypes", &kListOf<&kQuestionType>),
    shape_field("presetSubjects", &kListOf<&kPresetSubject>),
    shape_field("syncProtocolVersion", contract_type<std::optional<std::uint32_t>>),
    shape_field("minSupportedVersion", contract_type<OptS>),
};
constexpr json::TypeDesc kAdminConfig = shape("AdminConfig", kAdminConfigFields);

// The two later stages of a contribution, revoked and purged, are optional; the id, the hash and
// the time of contributing are not.
constexpr json::FieldDesc kSummaryFields[] = {
    shape_field("contributionId", contract_type<S>),
    shape_field("questionHash", contract_type<S>),
    shape_field("contributedAt", contract_type<S>),
    shape_field("revokedAt", contract_type<OptS>),
    shape_field("purgeCompletedAt", contract_type<OptS>),
};
constexpr json::TypeDesc kSummary = shape("ContributionSummary", kSummaryFields);
// Describes the object contribution_list puts together, where activeCount is the service's own
// number read as a signed 64-bit integer.
constexpr json::FieldDesc kListFields[] = {
    shape_field("contributions", &kListOf<&kSummary>),
    shape_field("activeCount", contract_type<std::int64_t>),
};
constexpr json::TypeDesc kContributionList = shape("ContributionList", kListFields);
// These are the names contribution_create writes after renaming; the service itself says
// contribution_id and r2_key.
constexpr json::FieldDesc kCreatedFields[] = {
    shape_field("contributionId", contract_type<S>),
    shape_field("r2Key", contract_type<S>),
    shape_field("created", contract_type<bool>),
};
constexpr json::TypeDesc kContributionCreated = shape("ContributionCreated", kCreatedFields);
// Unsigned 64-bit, the same range contribution_revoke accepts from the service, so no count it
// lets through falls outside the shape.
constexpr json::FieldDesc kRevokedFields[] = {
    shape_field("revoked", contract_type<std::uint64_t>),
};
constexpr json::TypeDesc kContributionRevoked = shape("ContributionRevoked", kRevokedFields);

// Only categories is optional; the two flags are expected in each reply, bound or not.
constexpr json::FieldDesc kBindStatusFields[] = {
    shape_field("bound", contract_type<bool>),
    shape_field("categories", contract_type<std::optional<std::vector<S>>>),
    shape_field("unsubscribed", contract_type<bool>),
};
constexpr json::TypeDesc kBindStatus = shape("WechatBindStatus", kBindStatusFields);
constexpr json::FieldDesc kQrcodeFields[] = {
    shape_field("qrcodeUrl", contract_type<S>),
    shape_field("sceneId", contract_type<std::int32_t>),
    shape_field("expiresIn", contract_type<std::uint32_t>),
};
constexpr json::TypeDesc kQrcode = shape("WechatBindQrcode", kQrcodeFields);
constexpr json::FieldDesc kSubscribeStatusFields[] = {
    shape_field("authorizedCategories", contract_type<std::vector<S>>),
    shape_field("configuredCategories", contract_type<std::vector<S>>),
};
constexpr json::TypeDesc kSubscribeStatus = shape("WechatSubscribeStatus", kSubscribeStatusFields);

// The names here are in snake_case, unlike the camelCase of the other replies in these tables.
// They are what the caller receives, so changing one to fit the rest would break its readers.
constexpr json::FieldDesc kAiLogEntryFields[] = {
    shape_field("id", contract_type<S>),
    shape_field("user_id", contract_type<S>),
    shape_field("ts", contract_type<S>),
    shape_field("provider", contract_type<S>),
    shape_field("model", contract_type<S>),
    shape_field("purpose", contract_type<S>),
    shape_field("qid_hash", contract_type<S>),
    shape_field("prompt", contract_type<S>),
    shape_field("response", contract_type<S>),
    shape_field("input_tokens", contract_type<std::int32_t>),
    shape_field("output_tokens", contract_type<std::int32_t>),
    shape_field("cost_cny", contract_type<double>),
    shape_field("status", contract_type<S>),
    shape_field("error_code", contract_type<S>),
};
constexpr json::TypeDesc kAiLogEntry = shape("AdminAiLogEntry", kAiLogEntryFields);

// A macro, so that the WeChat rows share one list and each still gets its own Fails value. A new
// code coming out of the WeChat functions belongs here once and then holds for all of these rows.
#define KOVRIN_WECHAT_CODES                                                        \
  Fails {                                                                          \
    "E-WECHAT-NOT-LOGGED-IN", "E-WECHAT-INVALID-REQUEST", "E-WECHAT-UNAUTHORIZED", \
        "E-WECHAT-INVALID-LOGTO-TOKEN", "E-WECHAT-NOT-BOUND", "E-WECHAT-INTERNAL"  \
  }
// Covers the codes contribution_client.cpp can produce itself: not logged in, invalid request, the
// rejected token, and the internal code that everything else falls back to.
#define KOVRIN_CONTRIB_CODES                                                                 \
  Fails {                                                                                    \
    "E-CONTRIB-NOT-LOGGED-IN", "E-CONTRIB-INVALID-LOGTO-TOKEN", "E-CONTRIB-INVALID-REQUEST", \
        "E-CONTRIB-INTERNAL"                                                                 \
  }

// Both ways of failing end as an application error: a message returned by fetch_admin_config is
// passed on as it is, and a thrown exception gets the "join error" prefix, so the two can be told
// apart in a report.
std::expected<json::Value, AppError> fetch_admin_config_command() {
  try {
    auto config = fetch_admin_config();
    if (!config) return std::unexpected(app_error_from_message(config.error()));
    return admin_config_json(*config);
  } catch (const std::exception& e) {
    return std::unexpected(
        app_error_from_message(std::string("admin_config_fetch join error: ") + e.what()));
  }
}

// Failure of the query and failure to read back the text built here are kept apart: the first
// passes the query's message on, the second answers E-CMD-IO with its own wording.
std::expected<json::Value, AppError> run_admin_ai_logs_query(AdminAiLogFilters filters) {
  return run_labeled("查询管理员 AI 日志", [&]() -> std::expected<json::Value, AppError> {
    auto entries = query_admin_ai_logs(login_session_store(), backend_api_base(), filters);
    if (!entries) return std::unexpected(app_error_from_message(entries.error()));
    // The entry serialiser writes text while the command replies with a json::Value, so the array
    // is put together as text and parsed once. Two entries give "[{...},{...}]", and no entries
    // give "[]", an empty list and not null.
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i) out += ',';
      // Each entry gets a fresh string and writer, so the writer sees one complete value and the
      // commas between entries are left to this loop.
      std::string one;
      json::Writer w(one);
      serialize_admin_ai_log_entry(w, (*entries)[i]);
      out += one;
    }
    out += ']';
    auto v = json::parse(out);
    if (!v)
      return std::unexpected(
          command_error("E-CMD-IO", "errors.cmd.io", "解析管理员日志失败：" + v.error().text()));
    return std::move(*v);
  });
}

}  // namespace

void register_account_avatar_command(CommandRegistry& r) {
  // Static because Returns is given its address, which must outlive this function: the handler's
  // row is used long after registration has returned.
  static constexpr json::TypeDesc kOptString{
      .kind = json::Kind::optional, .name = "option", .inner = contract_type<S>};
  r.add(command<>(
      "auth_get_avatar", Runs::async_blocking,
      []() -> std::expected<json::Value, AppError> {
        // Without a local directory the folder stays empty and the command still runs:
        // load_account_avatar verifies the token and then answers no picture, so the missing
        // directory is not itself an error.
        std::optional<std::filesystem::path> folder;
        if (auto dir = app_local_dir()) folder = *dir;
        return run_labeled("读取账号头像", [&]() -> std::expected<json::Value, AppError> {
          auto url = load_account_avatar(
              login_session_store(), oauth_client_config(),
              [](const OAuthClientConfig& c, std::string_view t) { return verify_id_token(c, t); },
              folder, build_public_http_client(5, true, true));
          // Three outcomes are told apart: an error of the session fails the command, an empty
          // optional becomes JSON null, and a data URL is moved out as a string. The first star
          // opens the expected, the second the optional.
          if (!url) return std::unexpected(std::move(url.error()));
          if (!*url) return json::Value(nullptr);
          return json::Value(std::move(**url));
        });
      },
      Returns{&kOptString},
      Fails{"E-CMD-IO", "E-EXT-LOGTO-NETWORK", "E-EXT-LOGTO-TIMEOUT", "E-EXT-LOGTO-500",
            "E-EXT-LOGTO-PARSE", "E-EXT-LOGTO-SIG", "E-EXT-LOGTO-JWKS", "E-EXT-LOGTO-UNKNOWN"}));
}

void register_account_commands(CommandRegistry& r) {
  // The three page rows run on the main thread and receive the LoginOpener service, whose `open`
  // does the opening. The caller sends a name and not an address, and each row has one failure
  // code of its own.
  r.add(command<Arg<"action", S>, Opener>(
      "open_account_url", Runs::main_thread,
      [](S action, LoginOpener& o) { return open_account_url(o.open, action); },
      Fails{"E-CMD-ACCOUNT-URL"}));
  r.add(command<Arg<"action", S>, Opener>(
      "open_doc_url", Runs::main_thread,
      [](S action, LoginOpener& o) { return open_doc_url(o.open, action); },
      Fails{"E-CMD-DOC-URL"}));
  r.add(command<Arg<"provider", S>, Opener>(
      "open_provider_key_url", Runs::main_thread,
      [](S provider, LoginOpener& o) { return open_provider_key_url(o.open, provider); },
      Fails{"E-CMD-PROVIDER-KEY-URL"}));
  // Runs as async_blocking because fetch_admin_config blocks until the web service has answered;
  // on the main thread it would hold up the interface.
  r.add(command<>("admin_config_fetch", Runs::async_blocking, &fetch_admin_config_command,
                  Returns{&kAdminConfig}, Fails{"E-CMD-IO"}));
  r.add(command<>(
      "contribution_list", Runs::async_task,
      [] { return contribution_list(login_session_store(), backend_api_base()); },
      Returns{&kContributionList}, KOVRIN_CONTRIB_CODES));
  // The content is taken as raw JSON and passed on whole. contribution_create makes the one check
  // on it, that `body` is a string, and uploads the other members as they came.
  r.add(command<Arg<"content", json::Value>>(
      "contribution_create", Runs::async_task,
      [](json::Value content) {
        return contribution_create(login_session_store(), backend_api_base(), content);
      },
      Returns{&kContributionCreated}, KOVRIN_CONTRIB_CODES));
  // The target reaches the handler already read by the ArgReader above, so the handler deals with
  // just the two valid forms, one contribution or all.
  r.add(command<Arg<"target", RevokeTarget>>(
      "contribution_revoke", Runs::async_task,
      [](RevokeTarget target) {
        return contribution_revoke(login_session_store(), backend_api_base(), target);
      },
      Returns{&kContributionRevoked}, KOVRIN_CONTRIB_CODES));
  // The WeChat handlers build their context anew for each call, so nothing from an earlier login
  // is kept in the row.
  r.add(command<>(
      "wechat_bind_status", Runs::async_task,
      [] { return wechat_bind_status(default_wechat_context()); }, Returns{&kBindStatus},
      KOVRIN_WECHAT_CODES));
  r.add(command<>(
      "wechat_bind_request_qrcode", Runs::async_task,
      [] { return wechat_bind_request_qrcode(default_wechat_context()); }, Returns{&kQrcode},
      KOVRIN_WECHAT_CODES));
  // Has no Returns, like the preferences, authorize and notify rows below: the caller learns of
  // success or failure but gets no described value.
  r.add(command<>(
      "wechat_unbind", Runs::async_task, [] { return wechat_unbind(default_wechat_context()); },
      KOVRIN_WECHAT_CODES));
  r.add(command<Arg<"categories", std::vector<S>>>(
      "wechat_set_preferences", Runs::async_task,
      [](std::vector<S> categories) {
        return wechat_set_preferences(default_wechat_context(), categories);
      },
      KOVRIN_WECHAT_CODES));
  r.add(command<>(
      "wechat_subscribe_authorize", Runs::async_task,
      [] { return wechat_subscribe_authorize(default_wechat_context()); }, KOVRIN_WECHAT_CODES));
  r.add(command<>(
      "wechat_subscribe_status", Runs::async_task,
      [] { return wechat_subscribe_status(default_wechat_context()); }, Returns{&kSubscribeStatus},
      KOVRIN_WECHAT_CODES));
  // A conflictCount left out arrives as an empty optional and is passed on that way, so "not
  // given" stays distinct from a count of 0.
  r.add(command<Arg<"eventType", S>, Opt<"conflictCount", std::uint32_t>>(
      "wechat_notify_sync_event", Runs::async_task,
      [](S event_type, std::optional<std::uint32_t> count) {
        return wechat_notify_sync_event(default_wechat_context(), event_type, count);
      },
      KOVRIN_WECHAT_CODES));
}

void register_account_ai_commands(CommandRegistry& r) {
  // All five filters may be left out. A missing offset becomes 0 and a missing limit 100, so a
  // bare call asks for the first hundred entries; offset 40 with limit 20 is passed on as given.
  // The three text filters stay empty optionals and get no default here.
  r.add(command<Opt<"userId", S>, Opt<"provider", S>, Opt<"status", S>, Opt<"offset", std::int64_t>,
                Opt<"limit", std::int64_t>>(
      "ai_admin_logs_query", Runs::async_blocking,
      [](OptS user_id, OptS provider, OptS status, std::optional<std::int64_t> offset,
         std::optional<std::int64_t> limit) {
        return run_admin_ai_logs_query(AdminAiLogFilters{std::move(user_id), std::move(provider),
                                                         std::move(status), offset.value_or(0),
                                                         limit.value_or(100)});
      },
      Returns{&kListOf<&kAiLogEntry>}, Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
