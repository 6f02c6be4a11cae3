// Test helpers that ask the command-line tools about rendered output (pdftotext, pdffonts,
// identify): the standard output of a shell command, and of a tool run on bytes written to a
// file first.
//
//   std::string text = kovrin::render::testing::tool_on_bytes("pdftotext -raw", pdf, dir /
//   "a.pdf");
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"

namespace kovrin::render::testing {

// The standard output of `command` run by the shell; empty when it cannot be run.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Writes `bytes` to `file`, then runs `tool` with the file as its last arguments (for tools
// that write to standard output with "-", pass it in `after`).
inline std::string tool_on_bytes(std::string_view tool, std::string_view bytes,
                                 const std::filesystem::path& file, std::string_view after = "") {
  kovrin::testing::write_file(file, bytes);
  return command_output(std::string(tool) + " '" + file.string() + "' " + std::string(after));
}

}  // namespace kovrin::render::testing
