#pragma once

// Shared between the runtime's own files; plain types only, like the public header.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/wasm_runtime/wasm_runtime.hpp"

namespace kovrin::wasm_runtime {

// The host functions the rewrite calls. Every function entry and loop header calls the tick of
// the most work the code after it can do before the next tick (its instructions, the values
// its branches move, the locals a call sets up), rounded up to a power of two: "tick_<k>"
// counts 2^k and takes and gives nothing, so a tick costs what a plain call costs. "tick_bulk"
// (i32 size -> i32 size) runs before every bulk memory or table instruction with the size it
// is about to fill or copy.
inline constexpr const char* kTickModule = "kovrin:runtime";
inline constexpr std::uint32_t kWorkTicks = 32;
inline std::string tick_name(std::uint32_t k) { return "tick_" + std::to_string(k); }
inline constexpr const char* kBulkTickName = "tick_bulk";
// How much work (about one instruction each) passes between two looks at the clock, and how
// many bytes or table entries of a bulk instruction count as one.
inline constexpr std::uint64_t kWorkPerClockCheck = 65536;
inline constexpr unsigned kBulkBytesPerWorkShift = 4;

// rewrite_module with the load's deadline given: past it, the load is refused with
// load_too_long's text.
RewriteOutcome rewrite_module_until(const std::vector<std::uint8_t>& bytes, const Limits& limits,
                                    std::chrono::steady_clock::time_point deadline);
std::string load_too_long(const Limits& limits);

// The interpreter's own validation; false with its readable text in *error.
bool validate_module(const std::vector<std::uint8_t>& bytes, std::string* error);

}  // namespace kovrin::wasm_runtime
