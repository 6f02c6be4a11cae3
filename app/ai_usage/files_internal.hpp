// File helpers shared by the AI usage stores. Internal to the module.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kovrin::app::internal {

// The whole file as UTF-8 text; none when it does not exist; the failure's text otherwise
// (a file that is not valid UTF-8 fails too).
std::expected<std::optional<std::string>, std::string> read_optional_text(
    const std::filesystem::path& path);

}  // namespace kovrin::app::internal
