/*
 * Registers the MCP settings commands by name, tying each to the function that does the work. A
 * row states the arguments taken from the call, the managed objects handed in, the thread, the
 * shape of the reply and the error codes that may come back. The lambdas only adapt: they drop
 * arguments the function has no use for and pass on the folder held in AppConfigFolder. The
 * constant shapes above the rows describe JSON that is built elsewhere, so a change to a reply has
 * to be made in both places.
 */
#include "app/mcp/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_config/config_dir.hpp"
#include "app/mcp/commands.hpp"
#include "app/sqlite_util/call_logs.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using ConfigFolder = Service<AppConfigFolder>;
using ServerSt = State<"state", McpHttpServerState, "McpHttpServerState">;
constexpr Runs kMain = Runs::main_thread;

// Mirrors the settings reply member by member, in the same order. The optional fields are those
// that may be null, such as http_port before a port has been stored.
constexpr json::FieldDesc kMcpSettingsFields[] = {
    shape_field("enabled", contract_type<bool>),
    shape_field("enabled_at", contract_type<std::optional<S>>),
    shape_field("transport", contract_type<S>),
    shape_field("http_token", contract_type<std::optional<S>>),
    shape_field("http_bind", contract_type<S>),
    shape_field("http_port", contract_type<std::optional<std::uint16_t>>),
};
constexpr json::TypeDesc kMcpSettings = shape("McpSettings", kMcpSettingsFields);

constexpr json::FieldDesc kServerStartInfoFields[] = {
    shape_field("addr", contract_type<S>),
    shape_field("token", contract_type<S>),
};
constexpr json::TypeDesc kServerStartInfo = shape("ServerStartInfo", kServerStartInfoFields);
// The status command replies null when no server runs, so its shape wraps the start reply, which
// is never null.
constexpr json::TypeDesc kServerStartInfoOrNone{
    .kind = json::Kind::optional, .name = "option", .inner = &kServerStartInfo};

}  // namespace

// In each row the template arguments and the lambda's parameters follow the same order, so adding
// an argument means changing both.
void register_mcp_commands(CommandRegistry& r) {
  // libPath is read (the interface always sends it) but not used by the settings reads.
  r.add(command<Arg<"libPath", S>, ConfigFolder>(
      "mcp_get_settings", kMain,
      [](const S&, AppConfigFolder& config) { return mcp_get_settings(config.dir); },
      Returns{&kMcpSettings}));
  // The lock code is listed because switching off also stops the server, which needs the state.
  r.add(command<Arg<"libPath", S>, Arg<"enabled", bool>, ServerSt, ConfigFolder>(
      "mcp_set_enabled", kMain,
      [](const S&, bool enabled, McpHttpServerState& state, AppConfigFolder& config) {
        return mcp_set_enabled(config.dir, enabled, state);
      },
      Returns{&kMcpSettings}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"libPath", S>, ServerSt, ConfigFolder>(
      "mcp_http_start", kMain,
      [](const S& lib, McpHttpServerState& state, AppConfigFolder& config) {
        return mcp_http_start(config.dir, lib, state);
      },
      Returns{&kServerStartInfo}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // Touches no settings, so it takes no folder and lists no E-CMD-IO; success has no value and is
  // sent as null.
  r.add(command<ServerSt>(
      "mcp_http_stop", kMain, [](McpHttpServerState& state) { return mcp_http_stop(state); },
      ReturnsNull{}, Fails{"E-CMD-LOCK"}));
  r.add(command<Arg<"libPath", S>, ServerSt, ConfigFolder>(
      "mcp_http_status", kMain,
      [](const S&, McpHttpServerState& state, AppConfigFolder& config) {
        return mcp_http_status(config.dir, state);
      },
      Returns{&kServerStartInfoOrNone}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // confirmWord may be left out of the call and then arrives as an empty optional, which is enough
  // for the default bind address.
  r.add(command<Arg<"libPath", S>, Arg<"bind", S>, Opt<"confirmWord", S>, ServerSt, ConfigFolder>(
      "mcp_set_http_bind", kMain,
      [](const S& lib, const S& bind, const std::optional<S>& word, McpHttpServerState& state,
         AppConfigFolder& config) { return mcp_set_http_bind(config.dir, lib, bind, word, state); },
      Returns{&kMcpSettings}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<Arg<"libPath", S>, ServerSt, ConfigFolder>(
      "mcp_regenerate_http_token", kMain,
      [](const S& lib, McpHttpServerState& state, AppConfigFolder& config) {
        return mcp_regenerate_http_token(config.dir, lib, state);
      },
      Returns{&kMcpSettings}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  // Works from the library path alone, without the server state, so no lock error is listed.
  r.add(command<Arg<"libPath", S>>(
      "mcp_call_count", kMain, [](const S& lib) { return mcp_call_count(lib); },
      Returns{contract_type<std::uint64_t>}, Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
