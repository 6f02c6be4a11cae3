// The failure of a rich-block render.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace kovrin::app
