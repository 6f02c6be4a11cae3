// The web view's way to local files: "asset://localhost/<percent-encoded absolute path>"
// answers a file's bytes when the path lies inside a folder the program allowed (the
// configuration's cache and data folders, and the folders the back end adds, such as a
// library's live-preview pages), and only to the main window's page.
//
//   auto scope = std::make_shared<AssetFolders>();
//   scope->allow_directory("/home/t/数学.library/.index/preview");
//   shell.register_scheme("asset", [scope](const SchemeRequest& r) { return serve_asset(*scope, r);
//   });
//
// Refusals are answers, never failures: 404 for a file that is not there, 403 for one outside
// every allowed folder (also through "..", or a link that leads out) and for a database (one
// of a library in scope, or one this process has open, whatever its name: never opened), 405
// for a method other than GET or HEAD. A file's answer lets the application's own origin read it
// across origins (Access-Control-Allow-Origin), so a canvas the page draws it on stays readable.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_scope/asset_scope.hpp"
#include "app/shell/shell.hpp"

namespace kovrin::shell {

// The allowed folders; thread-safe (the back end adds folders from its tasks).
class AssetFolders final : public app::AssetScope {
 public:
  // Adds the folder (canonical when it exists, else as an absolute path, lexically normal).
  // Fails for a relative path.
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir) override;
  // Adds one existing file (canonical). Fails for a relative path or a missing file.
  std::expected<void, std::string> allow_file(const std::filesystem::path& file) override;
  // Whether `file` (canonical) lies inside an allowed folder or is an allowed file.
  bool allows(const std::filesystem::path& file) const;
  // The allowed folders `file` (canonical) lies inside: a library folder among them keeps its
  // databases in its ".index".
  std::vector<std::filesystem::path> folders_holding(const std::filesystem::path& file) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
  std::set<std::filesystem::path> files_;
};

// The folders of the configuration's patterns ("$APPCACHE/**", "$APPDATA/**"): each variable
// becomes its folder; a pattern with another variable or without the trailing "/**" is left
// out (logged).
void allow_configured_folders(AssetFolders& folders, const std::vector<std::string>& patterns,
                              const std::filesystem::path& app_cache,
                              const std::filesystem::path& app_data);

// The answer to one request of the asset scheme.
SchemeResponse serve_asset(const AssetFolders& folders, const SchemeRequest& request);

}  // namespace kovrin::shell
