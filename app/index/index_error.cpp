/*
 * Carries a database failure into an index error and on into a command error; that last step
 * passes only the text, so callers must test `locked` before it.
 */
#include "app/index/index_error.hpp"

#include <ostream>

namespace kovrin::app {

IndexError::IndexError(const DbError& error)
    : locked(is_busy_or_locked(error)), message(error.message) {}

AppError index_app_error(IndexError error) {
  return app_error_from_message(std::move(error.message));
}

std::ostream& operator<<(std::ostream& out, const IndexError& error) {
  return out << error.message;
}

}  // namespace kovrin::app
