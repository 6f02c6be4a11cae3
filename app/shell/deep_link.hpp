// Links of the product's scheme ("kovrin:"): picking them out of a command line, registering
// the program as their handler with the desktop, and routing them once they arrive.
//
//   for (auto& url : product_links(arguments)) { ... }    // "KOVRIN://callback?x" included
//   register_link_handler({"kovrin"}, "/usr/bin/kovrin_local", data_home);
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/login_session/login_state.hpp"

namespace kovrin::shell {

class Shell;

// The file name of the program's desktop entry (its application id).
std::string desktop_entry_name();

// The arguments that parse as URLs whose scheme (compared as the parser lower-cases it) is
// one of `schemes`, in their order and as given; paths, options and other schemes are
// skipped.
std::vector<std::string> product_links(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& schemes);

// Writes "<data_home>/applications/<desktop_entry_name()>" with one MimeType entry
// "x-scheme-handler/<scheme>" per scheme and `program` as the command, then asks xdg-mime (in
// the background) to make it the default handler of each. Fails with the first failure's
// text (no scheme, a file that cannot be written, xdg-mime that cannot be started).
std::expected<void, std::string> register_link_handler(const std::vector<std::string>& schemes,
                                                       const std::filesystem::path& program,
                                                       const std::filesystem::path& data_home);

// What a link asks for.
enum class LinkRoute { login_callback, stale_login, unknown };

// The route of one link, read as the sign-in reads it: a login callback (scheme "kovrin" in
// any case, host exactly "callback") whose query's `state` names the pending login completes
// it; a callback with any other state, or none, is stale; everything else (a host written in
// capitals too) is unknown.
LinkRoute route_product_link(const std::string& url, app::LoginState& logins);

// Any local program can start the program with links: of one call's links at most the first
// kLoggedLinks are logged (then one line counts the rest), each cut to kLoggedLinkBytes bytes
// at a character boundary, with its full length.
inline constexpr std::size_t kLoggedLinks = 8;
inline constexpr std::size_t kLoggedLinkBytes = 512;

// Routes each link (logged within the bounds above; the login flow itself comes later).
void route_deep_links(app::LoginState* logins, const std::vector<std::string>& urls);

// Shows the main window and routes the links: the first login callback among them is handed
// to the sign-in.
void dispatch_deep_link(Shell& shell, app::LoginState* logins,
                        const std::vector<std::string>& urls);

}  // namespace kovrin::shell
