/*
 * Imports one document through the OCR and AI pipeline from the command line and reports the
 * outcome as JSON. The arguments are parsed first, then the two keys are read from the
 * environment, the consent is stored and the provider names are resolved; a failure in any of
 * these steps ends the run before the pipeline starts. Once the pipeline has run, a report is
 * built for success and failure alike, with the keys removed from the error text, and goes to a
 * file or to standard output.
 */
#include "app/bin/kovrin/cmd_import_ocr.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/ai/provider.hpp"
#include "app/ai_usage/ai_settings_store.hpp"
#include "app/bin/kovrin/config.hpp"
#include "app/bin/kovrin/import_ocr_report.hpp"
#include "app/commands/import_gate.hpp"
#include "app/error/app_error.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/search_state.hpp"
#include "app/logging/redact.hpp"
#include "app/ocr/ocr_records.hpp"
#include "app/ocr_pipeline/ocr_runner.hpp"
#include "base/atomic_file.hpp"
#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::cli {

namespace {

// Printed after argument and key errors, and handed out by import_ocr_usage().
constexpr std::string_view kUsage =
    "用法：kovrin import-ocr <文件> --lib <题库路径> --consent-ai [--ocr mineru_saas] [--ai "
    "deep_seek] [--model deepseek-flash] [--max-windows 400] [--report <out.json>] [--approve]\n"
    "环境变量：KOVRIN_OCR_KEY、KOVRIN_AI_KEY\n"
    "注意：--consent-ai 会把 AI 同意持久写入应用配置目录（与 GUI 共享，不随题库走）；--approve "
    "只入库本次导入产生的候选。";

// A word with a single dash does not count, so "-x" is taken as the file path, while a bare "--"
// is turned down.
bool begins_with_two_dashes(std::string_view w) { return w.starts_with("--"); }

// "+" then decimal digits (leading zeros allowed), 1..4294967295.
std::optional<std::uint32_t> positive_u32(std::string_view w) {
  // At most one sign is dropped: "+007" gives 7, while "+", "++7" and "-1" give nothing.
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v below 2^32 before the next multiplication by ten, so the
    // 64-bit value cannot overflow however long the word is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The command-line entry into the pipeline: the library's own index for the local duplicate
// checks when it opens, none otherwise.
std::expected<app::OcrImportSummary, app::AppError> run_ocr_pipeline_with_index(
    const app::OcrPipelineInput& input, const app::OcrProgressFn& progress) {
  // An index that does not open is not an error here: a warning is logged and the pipeline runs
  // with an empty optional.
  std::optional<app::LibIndex> index;
  if (auto opened = app::open_library_index(input.lib_path)) {
    index = std::move(*opened);
  } else {
    log_warn("kovrin_local_lib::ocr::pipeline",
             fmt::format("[ocr::pipeline] 打开题库索引失败，本地查重将跳过：{}",
                         opened.error().message));
  }
  app::SearchState holder(std::move(index));
  // Local to this call, so the lock is shared with nothing outside this run. Both it and the
  // holder outlive the pipeline, which has returned before they are destroyed.
  app::ImportGate gate;
  return app::run_ocr_pipeline(input, holder, gate.lock, progress);
}

void print_error_with_usage(const std::string& message) {
  fmt::print(stderr, "{}\n{}\n", message, kUsage);
}

}  // namespace

std::string_view import_ocr_usage() { return kUsage; }

// Stops at the first bad word; what is missing is reported only after all words were read, in the
// order file, library, consent. An option given twice keeps its last value.
std::expected<ImportOcrArgs, std::string> parse_import_ocr_args(
    const std::vector<std::string>& args) {
  ImportOcrArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--lib" || w == "--ocr" || w == "--ai" || w == "--model" || w == "--report") {
      // w refers to the element and not to the index, so the comparisons below still see the
      // option's name even when the call has moved i on to the value.
      auto v = take_option_value(args, i, w);
      if (!v) return std::unexpected(std::move(v.error()));
      if (w == "--lib") {
        out.lib = std::move(*v);
      } else if (w == "--ocr") {
        out.ocr = std::move(*v);
      } else if (w == "--ai") {
        out.ai = std::move(*v);
      } else if (w == "--model") {
        out.model = std::move(*v);
      } else {
        out.report = std::move(*v);
      }
    } else if (w == "--max-windows") {
      // A missing value and an unusable number give the same message, so this option does not go
      // through take_option_value.
      if (i + 1 >= args.size() || begins_with_two_dashes(args[i + 1]))
        return std::unexpected("--max-windows 需要正整数");
      auto n = positive_u32(args[i + 1]);
      if (!n) return std::unexpected("--max-windows 需要正整数");
      out.max_windows = *n;
      ++i;
    } else if (w == "--consent-ai") {
      out.consent_ai = true;
    } else if (w == "--approve") {
      out.approve = true;
    } else if (begins_with_two_dashes(w) || out.file) {
      // The first plain word is the file, and a second one is an error: "a.pdf b.pdf" reports
      // b.pdf as unknown.
      return std::unexpected(fmt::format("未知参数：{}", w));
    } else {
      out.file = w;
    }
  }
  if (!out.file) return std::unexpected("缺少文件路径");
  if (!out.lib) return std::unexpected("缺少 --lib（本命令不使用 default_lib）");
  // Checked here so that a run without the flag ends before a key is read or a provider is called.
  if (!out.consent_ai)
    return std::unexpected("会调用 OCR/AI 服务商并产生费用，请显式传 --consent-ai");
  return out;
}

// An unset variable and one that is not valid UTF-8 look the same to the caller. One set to the
// empty string counts as present.
std::optional<std::string> read_env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string redact_report_error(std::string text, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // An empty key matches at every position, so the loop below would insert the marker without
    // end.
    if (key.empty()) continue;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), app::logging::kRedacted);
      // The search goes on behind the inserted marker, so a key that happens to occur within the
      // marker is not replaced again and again.
      at += app::logging::kRedacted.size();
    }
  }
  return app::logging::redact_user_paths(text);
}

int run_import_ocr_cli(const std::vector<std::string>& words) {
  auto args = parse_import_ocr_args(words);
  if (!args) {
    print_error_with_usage(args.error());
    return 1;
  }
  // The environment is read only once the consent flag is known to be there.
  const auto ocr_key = read_env_text("KOVRIN_OCR_KEY");
  const auto ai_key = read_env_text("KOVRIN_AI_KEY");
  if (!ocr_key || !ai_key) {
    print_error_with_usage("缺少环境变量 KOVRIN_OCR_KEY / KOVRIN_AI_KEY");
    return 1;
  }

  // Stored before the pipeline is started; if it cannot be written, the run stops here.
  if (auto consent = app::record_ai_consent(*args->lib, true); !consent) {
    fmt::print(stderr, "写入题库 AI 同意设置失败：{}\n", consent.error());
    return 1;
  }

  // The provider is given as an object whose one member is "kind", so an unknown name fails at
  // this point with its own message.
  auto ocr = app::deserialize_ocr_provider_args(json::Object{{"kind", args->ocr}});
  if (!ocr) {
    fmt::print(stderr, "未知 OCR provider {}：{}\n", args->ocr, ocr.error().message);
    return 1;
  }
  auto ai = app::deserialize_ai_provider_args(json::Object{{"kind", args->ai}});
  if (!ai) {
    fmt::print(stderr, "未知 AI provider {}：{}\n", args->ai, ai.error().message);
    return 1;
  }

  app::OcrPipelineInput input;
  input.file_path = *args->file;
  input.lib_path = *args->lib;
  input.ocr_provider = std::move(*ocr);
  // The keys are copied, not moved, because redact_report_error needs them again if the pipeline
  // fails.
  input.ocr_api_key = *ocr_key;
  input.ai_provider = std::move(*ai);
  input.ai_model = args->model;
  input.ai_api_key = *ai_key;
  input.max_ai_windows = args->max_windows;

  std::vector<StageRecord> stages;
  // A steady clock is not affected by changes of the system time, so the elapsed seconds cannot
  // come out negative.
  const auto start = std::chrono::steady_clock::now();
  // The callback fills stages by reference while the pipeline runs, so a failure report still
  // lists the stages reached before the error.
  auto summary = run_ocr_pipeline_with_index(
      input, [&](std::string_view stage) { cli_progress_stage(start, stages, stage); });
  const double elapsed = seconds_since(start);

  json::Value report;
  if (!summary) {
    report = import_ocr_failure_report(
        elapsed, redact_report_error(app::fmt_app_error(summary.error()), {*ocr_key, *ai_key}),
        stages);
  } else {
    // The summary's text is parsed back into a JSON value so that it can be nested in the report;
    // if that fails, null takes its place.
    auto parsed = json::parse(app::ocr_import_summary_text(*summary));
    report = build_import_ocr_report(parsed ? *parsed : json::Value(nullptr), elapsed,
                                     std::move(stages));
    if (args->approve) {
      std::vector<std::string> ids;
      // Approval is limited to the candidates of this run. Its result is added to the report and
      // does not change the exit status.
      for (const auto& c : summary->candidates) ids.push_back(c.item_id);
      report.set("approve", approve_imported_candidates(*args->lib, ids));
    }
  }

  const std::string text = import_ocr_report_text(report);
  if (args->report) {
    // A report that cannot be written gives 1 even after a successful import.
    if (auto written = write_file_atomic(*args->report, text); !written) {
      fmt::print(stderr, "写报告失败：{}\n", written.error().message());
      return 1;
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Only the printed form gets a line break added; the file holds the text as it is.
    std::fputc('\n', stdout);
  }
  // A failed pipeline has still delivered its report by now, so a calling script has to look at
  // the status and not at whether there is output.
  return summary ? 0 : 1;
}

}  // namespace kovrin::cli
