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
  // A failure outside the compiler (a refused fragment, a missing folder, a failed write), as
  // the command answers it.
  struct Failed {
    AppError error;
  };
  struct TypstCompile {
    std::string message{};
    std::vector<TypstDiagnostic> diagnostics{};
  };
  struct Unsupported {
    std::string description{};
  };
  std::variant<Failed, TypstCompile, Unsupported> value;
};

// A Failed error as it is; a Typst compile failure and an unsupported fragment become Command
// "E-CMD-RENDER-FAILED" (a compile failure carries its diagnostics in the context).
AppError app_error_from_render_error(RichBlockRenderError error);

}  // namespace kovrin::app
