// The failure of a library operation (descriptor, folder tree, migration paths, snapshot, pack
// export, card image): the text the library's commands have always shown for it. The commands
// answer it as their own error (most as "E-CMD-IO" with the text, the folder commands with
// their codes).
//
//   auto meta = kovrin::app::library::read_library(root);
//   if (!meta) return std::unexpected(kovrin::app::plain_io_error(meta.error().message));
#pragma once

#include <iosfwd>
#include <string>

namespace kovrin::app {

struct LibraryError {
  std::string message;

  LibraryError() = default;
  LibraryError(std::string text) : message(std::move(text)) {}  // NOLINT: implicit on purpose
  LibraryError(const char* text) : message(text) {}             // NOLINT: implicit on purpose

  friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

// The text, for test failure output.
std::ostream& operator<<(std::ostream& out, const LibraryError& error);

}  // namespace kovrin::app
