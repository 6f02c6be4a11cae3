// The failure of an index operation: the text the library's commands have always shown for it,
// and whether it is a lock failure (another connection held `lib.db` past the busy wait), which
// callers retry or report as a locked file rather than as a fault of the question.
//
//   auto done = kovrin::app::reindex_file(index, abs, rel, text, texts);
//   if (!done && done.error().locked) return std::unexpected(locked_error(done.error().message));
//   if (!done) return std::unexpected(kovrin::app::index_app_error(done.error()));
#pragma once

#include <iosfwd>
#include <string>

#include "app/db/sqlite.hpp"
#include "app/error/app_error.hpp"

namespace kovrin::app {

struct IndexError {
  bool locked = false;
  std::string message;

  IndexError() = default;
  // The index's own refusals and the texts of the layers below it that are no database errors.
  IndexError(std::string text) : message(std::move(text)) {}  // NOLINT: implicit on purpose
  IndexError(const char* text) : message(text) {}             // NOLINT: implicit on purpose
  // A database error: `locked` for SQLite's busy and locked codes, its message as the text.
  IndexError(const DbError& error);  // NOLINT: implicit on purpose

  friend bool operator==(const IndexError&, const IndexError&) = default;
};

// The command error of an index failure, as the commands have always made it from the text
// (app_error_from_message: the index's texts carry no code, so "E-CMD-IO" with the text).
AppError index_app_error(IndexError error);

// The text, for test failure output.
std::ostream& operator<<(std::ostream& out, const IndexError& error);

}  // namespace kovrin::app
