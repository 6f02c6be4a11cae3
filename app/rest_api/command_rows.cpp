/*
 * Registers the REST API commands, tying each command name to its handler, the thread it runs on,
 * the shape of its reply and the error codes it may return. The handlers only pass arguments on to
 * the functions in commands, tokens and call_log, along with the managed server state and
 * configuration folder where needed. The shapes describe replies that are built elsewhere, so a
 * key changed there has to change here too.
 */
#include "app/rest_api/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_config/config_dir.hpp"
#include "app/rest_api/call_log.hpp"
#include "app/rest_api/commands.hpp"
#include "app/rest_api/tokens.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using ConfigFolder = Service<AppConfigFolder>;
using ServerSt = State<"state", HttpApiServerState, "HttpApiServerState">;
// Shared by every row below, so starting, stopping and counting all occupy the main thread until
// they finish.
constexpr Runs kMain = Runs::main_thread;

constexpr json::FieldDesc kSettingsFields[] = {
    shape_field("enabled", contract_type<bool>),
    shape_field("enabled_at", contract_type<std::optional<S>>),
    shape_field("bind", contract_type<S>),
    shape_field("port", contract_type<std::optional<std::uint16_t>>),
};
constexpr json::TypeDesc kSettings = shape("RestApiSettings", kSettingsFields);

// The two keys that start_info in commands.cpp writes; start and status both reply with them.
constexpr json::FieldDesc kServerInfoFields[] = {
    shape_field("addr", contract_type<S>),
    shape_field("lib_path", contract_type<S>),
};
constexpr json::TypeDesc kServerInfo = shape("RestServerInfo", kServerInfoFields);
// Status answers null when no server runs, so its shape is the optional form of the one start
// returns.
constexpr json::TypeDesc kServerInfoOrNone{
    .kind = json::Kind::optional, .name = "option", .inner = &kServerInfo};

// The only shape here with the token text; the shape for listed tokens has no such field.
constexpr json::FieldDesc kCreatedFields[] = {
    shape_field("id", contract_type<std::int64_t>),
    shape_field("name", contract_type<S>),
    shape_field("scope", contract_type<S>),
    shape_field("token", contract_type<S>),
};
constexpr json::TypeDesc kCreated = shape("RestApiTokenCreated", kCreatedFields);

// These keys are camelCase while the settings use snake_case. Replies are matched by exact key, so
// keep each spelling. A revocation or last use that has not happened is null.
constexpr json::FieldDesc kTokenInfoFields[] = {
    shape_field("id", contract_type<std::int64_t>),
    shape_field("name", contract_type<S>),
    shape_field("scope", contract_type<S>),
    shape_field("createdAt", contract_type<S>),
    shape_field("revokedAt", contract_type<std::optional<S>>),
    shape_field("lastUsedAt", contract_type<std::optional<S>>),
};
constexpr json::TypeDesc kTokenInfo = shape("RestApiTokenInfo", kTokenInfoFields);
constexpr json::TypeDesc kTokenInfos = list_of(kTokenInfo);

}  // namespace

void register_rest_api_commands(CommandRegistry& r) {
  // libPath is read (the interface always sends it) where the settings and tokens, which
  // belong to the application, do not use it.
  r.add(command<Arg<"libPath", S>, ConfigFolder>(
      "http_api_get_settings", kMain,
      [](const S&, AppConfigFolder& config) { return http_api_get_settings(config.dir); },
      Returns{&kSettings}));
  // Takes the server state because switching off also stops the server, which is where E-CMD-LOCK
  // can come from.
  r.add(command<Arg<"libPath", S>, Arg<"enabled", bool>, ServerSt, ConfigFolder>(
      "http_api_set_enabled", kMain,
      [](const S&, bool enabled, HttpApiServerState& state, AppConfigFolder& config) {
        return http_api_set_enabled(config.dir, enabled, state);
      },
      Returns{&kSettings}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"libPath", S>, ServerSt, ConfigFolder>(
      "http_api_start", kMain,
      [](const S& lib, HttpApiServerState& state, AppConfigFolder& config) {
        // The options argument is left at its default here; a caller that needs other options
        // calls the function directly.
        return http_api_start(config.dir, lib, state);
      },
      Returns{&kServerInfo}, Fails{"E-CMD-IFACE-NOT_ENABLED", "E-CMD-IO", "E-CMD-LOCK"}));
  // No libPath: the managed state holds at most one server, whichever library it serves. Stopping
  // when none runs succeeds.
  r.add(command<ServerSt>(
      "http_api_stop", kMain, [](HttpApiServerState& state) { return http_api_stop(state); },
      ReturnsNull{}, Fails{"E-CMD-LOCK"}));
  r.add(command<ServerSt>(
      "http_api_status", kMain, [](HttpApiServerState& state) { return http_api_status(state); },
      Returns{&kServerInfoOrNone}, Fails{"E-CMD-LOCK"}));
  // The word is optional here because only some binds need it; the handler decides. A missing or
  // wrong word therefore comes back as E-CMD-IO and not as an argument error.
  r.add(command<Arg<"libPath", S>, Arg<"bind", S>, Opt<"confirmWord", S>, ServerSt, ConfigFolder>(
      "http_api_set_bind", kMain,
      [](const S& lib, const S& bind, const std::optional<S>& word, HttpApiServerState& state,
         AppConfigFolder& config) { return http_api_set_bind(config.dir, lib, bind, word, state); },
      Returns{&kSettings}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // A refused scope has its own code, so the interface can tell it from a failure to read or write
  // the tokens.
  r.add(command<Arg<"libPath", S>, Arg<"name", S>, Arg<"scope", S>, ConfigFolder>(
      "http_api_create_token", kMain,
      [](const S&, const S& name, const S& scope, AppConfigFolder& config) {
        return create_rest_api_token(config.dir, name, scope);
      },
      Returns{&kCreated}, Fails{"E-CMD-IFACE-BAD_SCOPE", "E-CMD-IO"}));
  r.add(command<Arg<"libPath", S>, ConfigFolder>(
      "http_api_list_tokens", kMain,
      [](const S&, AppConfigFolder& config) { return list_rest_api_tokens(config.dir); },
      Returns{&kTokenInfos}, Fails{"E-CMD-IO"}));
  // The id is the one given in the create reply and in the list; the name is not used to find a
  // token.
  r.add(command<Arg<"libPath", S>, Arg<"id", std::int64_t>, ConfigFolder>(
      "http_api_revoke_token", kMain,
      [](const S&, std::int64_t id, AppConfigFolder& config) {
        return revoke_rest_api_token(config.dir, id);
      },
      ReturnsNull{}, Fails{"E-CMD-IO"}));
  // Here libPath is really used, since the call log lies in the library and not in the
  // configuration folder. A row count is never negative, so the unsigned type fits.
  r.add(command<Arg<"libPath", S>>(
      "http_api_call_count", kMain, [](const S& lib) { return http_api_call_count(lib); },
      Returns{contract_type<std::uint64_t>}, Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
