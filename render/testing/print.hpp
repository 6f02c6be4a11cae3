// Readable test failures for the translator's error values.
#pragma once

#include <ostream>

#include "render/translate_error.hpp"

namespace kovrin::render {

inline void PrintTo(const TranslateError& e, std::ostream* os) {
  *os << translate_error_kind_name(e.kind) << "(\"" << e.payload << "\")";
}

}  // namespace kovrin::render
