// The failure of a rich-block render, and its conversion into the AppError a command returns.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/error/app_error.hpp"

namespace kovrin::app {

struct TypstDiagnostic {
  std::string message{};
  std::uint32_t line = 0;
};

struct RichBlockRenderError {
  struct Message {
    std::string text{};
  };
  struct TypstCompile {
    std::string message{};
    std::vector<TypstDiagnostic> diagnostics{};
  };
  struct Unsupported {
    std::string description{};
  };
  std::variant<Message, TypstCompile, Unsupported> value;
};

// A plain message goes through app_error_from_message; a Typst compile failure and an
// unsupported fragment become Command "E-CMD-RENDER-FAILED" (a compile failure carries its
// diagnostics in the context).
AppError app_error_from_render_error(RichBlockRenderError error);

}  // namespace kovrin::app
