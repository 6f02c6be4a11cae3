#pragma once

// Shared between the runtime's own files; plain types only, like the public header.

#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::wasm_runtime {

// The host function the rewrite calls at every function entry and loop header.
inline constexpr const char* kTickModule = "kovrin:runtime";
inline constexpr const char* kTickName = "tick";
// How many ticks pass between two looks at the clock.
inline constexpr std::uint32_t kTicksPerClockCheck = 4096;

// The interpreter's own validation; false with its readable text in *error.
bool validate_module(const std::vector<std::uint8_t>& bytes, std::string* error);

}  // namespace kovrin::wasm_runtime
