#include "base/panic.hpp"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"

namespace kovrin {
namespace {

std::mutex g_hook_mu;
PanicHook g_hook;

void default_hook(const PanicInfo& p) {
  std::string text = "panic at " + p.location.file + ":" + std::to_string(p.location.line) + ": " +
                     (p.text_payload ? p.message : std::string("unknown panic")) + "\n" +
                     p.backtrace;
  std::fputs(text.c_str(), stderr);
}

void call_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  try {
    if (hook)
      hook(info);
    else
      default_hook(info);
  } catch (...) {
    // A failing hook has nowhere to report to.
  }
}

void on_terminate() noexcept {
  std::exception_ptr e = std::current_exception();
  if (e) {
    report_panic(e, std::source_location::current(), current_backtrace());
  } else {
    report_panic(std::make_exception_ptr(std::runtime_error("std::terminate called")),
                 std::source_location::current(), current_backtrace());
  }
  std::abort();
}

}  // namespace

std::string current_backtrace() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return {};
  }
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

Panic::Panic(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)),
      location_{where.file_name(), where.line()},
      backtrace_(std::make_shared<const std::string>(current_backtrace())) {}

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

std::optional<std::string> panic_payload_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string(x.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::string panic_payload_message(std::exception_ptr e) {
  auto text = panic_payload_text(e);
  return first_chars(text ? *text : std::string("非字符串 panic payload"), 500);
}

void report_panic(std::exception_ptr e, std::source_location where, std::string backtrace) {
  try {
    PanicInfo info;
    auto text = panic_payload_text(e);
    info.text_payload = text.has_value();
    if (text) info.message = std::move(*text);
    info.location = {where.file_name(), where.line()};
    info.backtrace = std::move(backtrace);
    try {
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      info.location = p.location();
      info.backtrace = p.backtrace();
    } catch (...) {
    }
    call_hook(info);
  } catch (...) {
  }
}

bool run_thread_body(const std::function<void()>& body, std::source_location where) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(std::current_exception(), where, current_backtrace());
    return false;
  }
}

void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(on_terminate); });
}

}  // namespace kovrin
