/*
 * Registers the commands that start, stop and report on the media server, all bound to the managed
 * MediaServerState. Constant descriptors tell the registry the shape of the results, while the
 * handlers only forward to the functions of media_server.hpp.
 */
#include "app/media_http/command_rows.hpp"

#include <string>

#include "app/media_http/media_server.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using MediaServerSt = State<"state", MediaServerState, "MediaServerState">;
constexpr Runs kMain = Runs::main_thread;

constexpr json::FieldDesc kMediaServerFields[] = {
    shape_field("addr", contract_type<S>),
    shape_field("token", contract_type<S>),
};
constexpr json::TypeDesc kMediaServer = shape("MediaServerInfo", kMediaServerFields);
// Points at the same descriptor that the start command returns, so the two commands cannot drift
// apart in the fields they describe.
constexpr json::TypeDesc kMediaServerOrNone{
    .kind = json::Kind::optional, .name = "option", .inner = &kMediaServer};

}  // namespace

void register_media_http_commands(CommandRegistry& r) {
  // The row takes the library first and the state second; the lambda swaps them for
  // start_media_server.
  r.add(command<Arg<"library", S>, MediaServerSt>(
      "start_media_server", kMain,
      [](S library, MediaServerState& state) { return start_media_server(state, library); },
      Returns{&kMediaServer}, Fails{"E-CMD-IO", "E-CMD-LOCK"}));
  r.add(command<MediaServerSt>(
      "stop_media_server", kMain, [](MediaServerState& state) { return stop_media_server(state); },
      ReturnsNull{}, Fails{"E-CMD-LOCK"}));
  r.add(command<MediaServerSt>(
      "media_server_status", kMain,
      [](MediaServerState& state) { return media_server_status(state); },
      Returns{&kMediaServerOrNone}, Fails{"E-CMD-LOCK"}));
}

}  // namespace kovrin::app
