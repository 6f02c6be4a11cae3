// Panics: an exception or a failed contract that nothing handles. Where it is seen (the
// catch at the top of every thread our code starts, and the std::terminate handler for the
// rest) it becomes a PanicInfo handed to the process-wide panic hook; a PoisonMutex held on
// the way out is poisoned by the unwinding itself. Before a hook is installed the panic is
// printed to standard error.
//
//   kovrin::set_panic_hook([](const kovrin::PanicInfo& p) { record(p); });
//   kovrin::run_thread_body([] { work(); });   // a panic ends this thread only
//   kovrin::panic("index out of range");      // throws kovrin::Panic with its location
//
// The backtrace is the panicking thread's as rendered by Boost.Stacktrace: for kovrin::Panic
// it is taken where it was thrown, for std::terminate where the exception was thrown (the
// stack is not unwound then), for other exceptions caught at a thread's top where they were
// caught.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovrin {

struct PanicLocation {
  std::string file;  // as the compiler gave it
  std::uint32_t line = 0;
};

struct PanicInfo {
  bool text_payload = false;  // the payload was a text (an exception's what(), a thrown string)
  std::string message;        // that text, whole; empty when the payload was not a text
  PanicLocation location;
  std::string backtrace;  // one frame per line
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook (the earlier one is dropped, not chained). An empty hook
// restores the default (print to standard error). Thread-safe.
void set_panic_hook(PanicHook hook);

// A contract failure: carries its message, its source location and the backtrace where it
// was thrown.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where);
  const PanicLocation& location() const noexcept { return location_; }
  const std::string& backtrace() const noexcept { return *backtrace_; }

 private:
  PanicLocation location_;
  std::shared_ptr<const std::string> backtrace_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Hands the panic `e` (seen at `where`, with `backtrace` when it carries none of its own) to
// the hook. Never throws.
void report_panic(std::exception_ptr e, std::source_location where, std::string backtrace);

// Runs `body`; an exception that escapes it is reported as a panic and goes no further.
// Gives false when that happened.
bool run_thread_body(const std::function<void()>& body,
                     std::source_location where = std::source_location::current()) noexcept;

// Installs the std::terminate handler that reports the current exception (or a panic with
// the message "std::terminate called" when there is none) and then aborts. Once per process;
// later calls do nothing.
void install_terminate_handler();

// The text of a caught payload: an exception's what() or a thrown string; any other payload
// gives "非字符串 panic payload". Cut to its first 500 characters.
std::string panic_payload_message(std::exception_ptr e);

// The text of the payload, if it is one.
std::optional<std::string> panic_payload_text(std::exception_ptr e);

// The current thread's backtrace, one frame per line.
std::string current_backtrace();

// `text` cut to its first `n` Unicode scalar values.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace kovrin
