// Test helpers that ask the command-line tools about rendered output (pdftotext, pdffonts,
// pdftohtml, identify): the standard output of a shell command, of a tool run on bytes written
// to a file first, and the text runs of a PDF with their font families.
//
//   std::string text = kovrin::render::testing::tool_on_bytes("pdftotext -raw", pdf, dir /
//   "a.pdf");
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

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

// One run of text of a PDF page as pdftohtml reports it: the text and its font family.
struct TextRun {
  std::string family;
  std::string text;
};

// The text runs of every page of `pdf`, in page order.
inline std::vector<TextRun> text_runs(const std::filesystem::path& pdf) {
  const std::string xml = command_output("pdftohtml -xml -i -stdout '" + pdf.string() + "'");
  std::map<std::string, std::string> families;
  const std::regex spec(R"re(<fontspec id="(\d+)"[^>]* family="([^"]*)")re");
  for (std::sregex_iterator m(xml.begin(), xml.end(), spec), end; m != end; ++m)
    families[(*m)[1]] = (*m)[2];
  std::vector<TextRun> runs;
  const std::regex text(R"re(<text [^>]*font="(\d+)"[^>]*>(.*)</text>)re");
  const std::regex tags("<[^>]*>");
  for (std::sregex_iterator m(xml.begin(), xml.end(), text), end; m != end; ++m)
    runs.push_back(TextRun{families[(*m)[1]], std::regex_replace((*m)[2].str(), tags, "")});
  return runs;
}

// The families of the runs that hold one of the curly quotation marks, one entry per mark
// found (a run with two marks counts twice).
inline std::vector<std::string> quotation_mark_families(const std::vector<TextRun>& runs) {
  std::vector<std::string> out;
  for (const TextRun& run : runs) {
    for (std::string_view mark : {"“", "”", "‘", "’"}) {
      for (std::size_t at = run.text.find(mark); at != std::string::npos;
           at = run.text.find(mark, at + mark.size()))
        out.push_back(run.family);
    }
  }
  return out;
}

}  // namespace kovrin::render::testing
