/*
 * Prints the bare message, with no code or quotes around it.
 */
#include "app/library/library_error.hpp"

#include <ostream>

namespace kovrin::app {

std::ostream& operator<<(std::ostream& out, const LibraryError& error) {
  return out << error.message;
}

}  // namespace kovrin::app
