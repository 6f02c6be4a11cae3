// The two private schemes of the window shell's web views: `plugin-panel` serves an installed
// plug-in's panel files (only in developer mode, only files inside the plug-in's folder), and
// `import-web` serves the isolated copy of a page that a web import fetched, under a policy
// that refuses everything the page could load. Both read only the request's path, as it came.
//
//   shell.register_scheme("import-web", [](const SchemeRequest& r) {
//     return serve_import_web_scheme(r.path);
//   });
#pragma once

#include <string>
#include <string_view>

#include "app/plugin/plugin_state.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {

// The policy of every web-import page and of every refusal there (218 bytes).
inline constexpr std::string_view kDenyAllPolicy =
    "default-src 'none'; script-src 'none'; style-src 'none'; img-src 'none'; "
    "connect-src 'none'; frame-src 'none'; child-src 'none'; media-src 'none'; "
    "font-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The status alone, with the deny-all policy and no body.
SchemeResponse fixed_scheme_response(int status);

// "/<key>/…" → the pending page of <key> (200, HTML, deny-all policy, nosniff); 400 for no key,
// 404 for a key no import holds.
SchemeResponse serve_import_web_scheme(std::string_view path);

// "/<plug-in id>/<file>" → the file of an enabled plug-in with a panel, in developer mode
// (200 with its type and the panel policy of its own folder); bare 400, 403 or 404 otherwise.
// A null state answers 404.
SchemeResponse serve_plugin_panel_scheme(app::PluginState* state, std::string_view path);

// The Content-Type of a panel file name (its extension, ASCII lower-cased).
std::string panel_content_type(std::string_view file_name);

}  // namespace kovrin::shell
