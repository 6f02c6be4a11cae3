#include "app/import_store/import_conventions.hpp"

#include <system_error>

namespace kovrin::app {

std::filesystem::path resolve_library_root(const std::filesystem::path& lib_path) {
  std::error_code ec;
  // is_directory follows links, so a linked library keeps its candidates and history in the
  // library itself rather than in the link's parent folder.
  if (std::filesystem::is_directory(lib_path, ec)) return lib_path;
  std::filesystem::path parent = lib_path.parent_path();
  return parent.empty() ? lib_path : parent;
}

std::optional<ImportAiChoice> import_ai_choice(std::optional<Provider> provider,
                                               std::optional<std::string> model,
                                               std::optional<std::string> api_key) {
  if (!provider || !model) return std::nullopt;
  return ImportAiChoice{std::move(*provider), std::move(*model), std::move(api_key)};
}

}  // namespace kovrin::app
