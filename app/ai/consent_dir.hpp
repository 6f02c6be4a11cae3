// The process-wide folder of the AI consent record and the other application-level AI files.
// Filled once at start by the program (as resolved, not made absolute); later fills are ignored.
//
//   kovrin::app::set_ai_consent_dir("cfg");
//   auto dir = kovrin::app::ai_consent_dir();   // "cfg"
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kovrin::app {

// Fills the cell. Returns true when this call filled it, false when it was already filled (the
// first value stays). Thread-safe.
bool set_ai_consent_dir(std::filesystem::path dir);

// The recorded folder, or the error "AI 同意目录未初始化" while the cell is empty.
std::expected<std::filesystem::path, std::string> ai_consent_dir();

}  // namespace kovrin::app
