#pragma once

// The plug-in runtime: one WebAssembly module, checked and rewritten before it runs, in an
// instance with a memory cap, a time limit per call, a minimal WASI and the host functions the
// caller binds. This header is compiled both by the C++17 library that holds the interpreter and
// by the C++23 rest of the program, so it shows plain standard types only.
//
// The ABI between host and plug-in (README.md, "Writing a plug-in's back end"):
// - the host keeps blocks of bytes addressed by i64 handles (1, 2, ...); the blocks of one
//   call live in an arena of at most 64 MiB that is emptied when the call ends;
// - module "kovrin" offers input_length() -> i64, input_read(ptr i32), block_new(ptr i32,
//   len i32) -> i64, block_length(h i64) -> i64, block_read(h i64, ptr i32), output_set(h i64)
//   and error_set(h i64);
// - host functions bound by the caller are imported from module "env"; each argument is the
//   handle of a block holding UTF-8 text, and a function with a result returns the handle of a
//   new block;
// - an export serves calls when it takes nothing and returns nothing or one i32; a non-zero
//   result or an error the plug-in set fails the call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovrin::wasm_runtime {

// The largest linear memory any instance may have, in 64 KiB pages (32 MiB).
inline constexpr std::uint32_t kMaxMemoryPages = 512;
// The largest module the runtime loads, in bytes (32 MiB).
inline constexpr std::size_t kMaxModuleBytes = std::size_t{32} << 20;
// The largest number of entries a table may have.
inline constexpr std::uint32_t kMaxTableEntries = 65536;
// The most bytes the host blocks of one call may hold together.
inline constexpr std::size_t kCallArenaBytes = std::size_t{64} << 20;
// The deepest nesting of blocks, loops and ifs a function body may have.
inline constexpr std::uint32_t kMaxNesting = 2048;
// The most locals, and the most instructions, one function may have: together they bound what
// one call frame can put on the interpreter's host-side stack between two ticks.
inline constexpr std::uint32_t kMaxLocals = 50000;
inline constexpr std::uint32_t kMaxFunctionInstructions = 1000000;
// The most values the interpreter's stack may hold (16 bytes each: 16 MiB), checked at every
// tick; the call fails with "value stack exhausted" beyond it.
inline constexpr std::size_t kMaxStackValues = std::size_t{1} << 20;

enum class ValueKind { i32, i64, f32, f64, other };

struct ExportInfo {
  std::string name;
  bool is_function = false;
  std::vector<ValueKind> params;
  std::vector<ValueKind> results;
};

// What a host function sees and answers. On success `result` is the text handed back (used only
// when the function declares a result); on failure `error` becomes the text that ends the
// plug-in's call.
struct HostReply {
  bool ok = true;
  std::string result;
  std::string error;
};

struct HostFunction {
  std::string name;               // imported as env.<name>
  std::uint32_t param_count = 0;  // each argument: the i64 handle of a text block
  bool has_result = false;        // one i64 result: the handle of the reply's text
  std::function<HostReply(const std::vector<std::string>& args)> call;
};

struct Limits {
  std::uint32_t memory_pages = kMaxMemoryPages;  // capped at kMaxMemoryPages
  std::uint32_t time_limit_ms = 5000;            // per export call, and for the set-up
  // For reading, checking and rewriting the module and making the instance, start function
  // and `_initialize` aside (each runs under time_limit_ms). Checking is bounded by the
  // module's size beside this: a module whose checks would take too long is refused at once.
  std::uint32_t load_time_limit_ms = 20000;
};

struct CallOutcome {
  bool ok = false;
  std::string output;  // the block the plug-in set as its output (empty when none)
  std::string error;   // why the call failed; contains "timeout" when the time limit ended it
  std::string debug;   // what the plug-in wrote to stdout and stderr, at most 4 KiB
  // The call did not come back by itself (a trap, the time limit, a host function's error):
  // the module may have stopped halfway through changing its memory and globals.
  bool interrupted = false;
};

// Checks and rewrites a module without running it: the bytes that would run, or the reason it
// is refused. Used by the instance and by tools that only want to know.
struct RewriteOutcome {
  bool ok = false;
  std::vector<std::uint8_t> module;
  std::string error;
};
RewriteOutcome rewrite_module(const std::vector<std::uint8_t>& bytes, const Limits& limits);

class Instance {
 public:
  // Loads, checks, rewrites and instantiates one module, links its imports (WASI, the ABI, the
  // given host functions) and calls its `_initialize` export once when it has one. On failure
  // returns null and sets *error.
  static std::unique_ptr<Instance> create(const std::vector<std::uint8_t>& bytes,
                                          const Limits& limits,
                                          std::vector<HostFunction> host_functions,
                                          std::string* error);
  // The same for the module in the open file `fd`, read from where it stands; a file above
  // kMaxModuleBytes is refused before it is read. The caller opens it (and closes it).
  static std::unique_ptr<Instance> create_from_descriptor(int fd, const Limits& limits,
                                                          std::vector<HostFunction> host_functions,
                                                          std::string* error);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::vector<ExportInfo>& exports() const;

  // Runs one export with `input` as the call's input. Never throws and never ends the process
  // for anything the module does. One call at a time per instance. Past the time limit the
  // call ends with the error "timeout" within milliseconds, whatever the module runs: the
  // clock is looked at after a bounded amount of work (instructions weighed by what they move,
  // bulk instructions by their size) and around every host function.
  CallOutcome call(const std::string& export_name, const std::string& input);

  struct State;

 private:
  explicit Instance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kovrin::wasm_runtime
