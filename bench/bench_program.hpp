// What the in-process benchmark programs share: the wall and processor clock of a timed step,
// an application handle without a window (progress events go nowhere), the texts to stage and
// the way a program gives up.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_auth/event_auth.hpp"
#include "app/import_pipeline/staging_commands.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"

namespace kovrin::bench {

// The window is not there: progress events go nowhere.
class NoWindow final : public app::AppHandle {
 public:
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           const json::Value&) override {
    return {};
  }
};

// Processor seconds (user and system) of the whole process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Started when made: the wall and processor seconds since.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double wall_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_s() const { return cpu_seconds() - cpu; }
};

// Says `text` on standard error; the program's exit status.
inline int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The `files` argument of `import_stage_texts` read from a JSON file:
// [{"fileName": …, "content": …}, …].
inline std::expected<std::vector<app::ImportTextInput>, std::string> read_texts(
    const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected("cannot read the texts: " + bytes.error().message());
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected("the texts are no JSON: " + parsed.error().text());
  auto inputs = app::read_import_text_inputs(*parsed);
  if (!inputs)
    return std::unexpected("the texts are not a list of fileName/content: " + inputs.error());
  return std::move(*inputs);
}

}  // namespace kovrin::bench
