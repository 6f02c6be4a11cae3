// `kovrin import-ocr`: one PDF or image through OCR and AI into a library's review inbox,
// optionally approved, with one JSON report on standard output or in the `--report` file.
// The provider keys come from KOVRIN_OCR_KEY and KOVRIN_AI_KEY and are never printed, logged
// or stored; the AI consent must be given with --consent-ai and is recorded in the
// application configuration folder the desktop program shares.
//
//   int status = kovrin::cli::run_import_ocr_cli({"scan.pdf", "--lib", lib, "--consent-ai"});
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kovrin::cli {

struct ImportOcrArgs {
  std::optional<std::string> file;
  std::optional<std::string> lib;
  std::string ocr = "mineru_saas";
  std::string ai = "deep_seek";
  std::string model = "deepseek-flash";
  std::uint32_t max_windows = 400;
  std::optional<std::string> report;
  bool consent_ai = false;
  bool approve = false;
};

// The option grammar and the checks that follow it (path, --lib, --consent-ai), in that
// order; the text is the one-line message printed before the usage.
std::expected<ImportOcrArgs, std::string> parse_import_ocr_args(
    const std::vector<std::string>& args);

// The three usage lines, without a final line break.
std::string_view import_ocr_usage();

// The variable's value when it is set and valid UTF-8 (the empty text included).
std::optional<std::string> read_env_text(const char* name);

// `text` with each non-empty key replaced by "[REDACTED]" and user home paths redacted as the
// log does: what the failure report may show of a pipeline error.
std::string redact_report_error(std::string text, const std::vector<std::string>& keys);

int run_import_ocr_cli(const std::vector<std::string>& args);

}  // namespace kovrin::cli
