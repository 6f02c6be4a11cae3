/*
 * Carries out the exam commands: it checks requests, calls the storage, copy and render functions,
 * and turns their failures into coded errors. Composing an exam checks every question against the
 * library index before any record is created. Full renders run as jobs on the blocking pool while
 * the calling thread waits, so the jobs may borrow the caller's arguments. Render options are
 * decoded by hand, and the render result and tool check are written out as JSON text by hand.
 */
#include "app/exam_commands/exam_commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "app/dispatch/blocking_pool.hpp"
#include "app/exam/exam_error.hpp"
#include "app/exam/exam_store.hpp"
#include "app/exam/xelatex_run.hpp"
#include "app/exam_render/build_copies.hpp"
#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/render/tool_discovery.hpp"
#include "base/atomic_file.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Runs `work` on the blocking pool and waits for it; an exception escaping it is the
// "渲染任务异常终止" error.
template <class F>
auto run_unbounded(F work) -> decltype(work()) {
  // The callable must return a std::expected with AppError as its error type, since the handlers
  // below return std::unexpected through the same return type.
  auto done = run_blocking(std::move(work));
  try {
    // Blocks until the job has finished and rethrows what it threw. This wait is what lets the
    // callers below capture their parameters by reference.
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(command_error("E-BG-RENDER", "errors.legacy.e_bg_render",
                                         fmt::format("渲染任务异常终止：{}", e.what())));
  } catch (...) {
    // Catches thrown values not derived from std::exception, which carry no message to report; the
    // error code stays the same as above.
    return std::unexpected(command_error("E-BG-RENDER", "errors.legacy.e_bg_render",
                                         "渲染任务异常终止：unknown failure"));
  }
}

}  // namespace

// Reads the clock once and leaves the rest to compose_exam_at, which takes the time as a parameter
// and so can be run with a fixed one. A clock failure ends the command before the library is
// opened.
std::expected<ExamSaveResult, AppError> compose_exam(const std::string& library_root,
                                                     const ExamPlanWire& plan) {
  auto now = unix_now();
  if (!now) return std::unexpected(now.error());
  return compose_exam_at(library_root, plan, static_cast<std::int64_t>(*now));
}

// Runs in a fixed order: convert the plan, open the index, look up each question, fetch the
// hashes, create the record. Each step returns on failure, so a bad plan or missing question
// leaves no record behind.
std::expected<ExamSaveResult, AppError> compose_exam_at(const std::string& library_root,
                                                        const ExamPlanWire& plan,
                                                        std::int64_t now) {
  // The converted plan serves only the checks below; create_exam_record is given the original wire
  // plan.
  auto converted = exam_plan_from_wire(plan);
  if (!converted) return std::unexpected(converted.error());
  auto index = open_library_index(library_root);
  if (!index)
    return std::unexpected(exam_error("E-CMD-IO", "打开题库索引失败: " + index.error().message));
  std::vector<std::string> used;
  for (const auto& g : converted->groups) {
    for (const auto& it : g.items) {
      // The result has two levels: the outer one fails when the lookup itself breaks, the inner
      // one is empty when the index has no such question. The first is an IO error, the second is
      // judged by allow_missing.
      auto found = src_file_of_qid(*index, it.qid);
      if (!found)
        return std::unexpected(exam_error(
            "E-CMD-IO", fmt::format("查 qid {} 失败: {}", it.qid, found.error().message)));
      if (!*found && !converted->allow_missing) {
        return std::unexpected(
            exam_error("E-CMD-MISSING-QID",
                       fmt::format("qid {} 在题库中不存在(开启 allowMissing 可跳过)", it.qid)));
      }
      // Ids are collected as they come: one used in two groups appears twice, and a missing one
      // let through by allow_missing is included too. Groups [a, b] and [a] give a, b, a.
      used.push_back(it.qid);
    }
  }
  // Fetched in one call after the loop, so no hashes are read for a plan that fails a lookup.
  auto hashes = fetch_content_hashes(*index, used);
  if (!hashes)
    return std::unexpected(exam_error("E-CMD-IO", "读题目 hash 失败: " + hashes.error().message));
  auto created = create_exam_record(library_root, plan, std::move(*hashes), now);
  if (!created) return std::unexpected(created.error());
  return std::move(*created);
}

std::expected<std::string, AppError> read_exam_pdf(const std::string& pdf_path,
                                                   ExamPdfPreviewState& state) {
  auto bytes = read_pdf_preview(state, pdf_path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

std::expected<void, AppError> copy_exam_pdf(const std::string& library_root,
                                            const std::string& source_path,
                                            const std::string& destination_path) {
  // The argument order changes here: the library root comes first in this function but last in
  // copy_build_pdf. All three are strings, so a mix-up would still compile.
  if (auto ok = copy_build_pdf(source_path, destination_path, library_root); !ok)
    return std::unexpected(ok.error());
  return {};
}

std::expected<void, AppError> copy_exam_tex(const std::string& library_root,
                                            const std::string& source_path,
                                            const std::string& destination_path) {
  // Same change of order as for the PDF: source, destination, then library root.
  if (auto ok = copy_build_tex(source_path, destination_path, library_root); !ok)
    return std::unexpected(ok.error());
  return {};
}

std::expected<ExamBundleExportResult, AppError> export_exam_bundle(
    const std::string& library_root, const std::string& pdf_path,
    const std::optional<std::string>& tex_path, const std::string& destination_path) {
  return write_exam_bundle(library_root, pdf_path, tex_path, destination_path);
}

// Writes text supplied by the caller, not a file from a build, which is why it takes no library
// root. Both the text and the destination's extension are checked before anything is written.
std::expected<void, AppError> export_exam_tex(const std::string& source_tex,
                                              const std::string& destination_path) {
  // The limit counts bytes, not characters, and text of exactly the limit passes. NUL needs its
  // own test because it is a valid UTF-8 character and would pass the check before it.
  if (source_tex.size() > kEditedSourceMaxBytes || !is_valid_utf8(source_tex) ||
      source_tex.find('\0') != std::string::npos) {
    return std::unexpected(exam_error("E-CMD-PARSE", "TeX 源码无效或超过 2 MiB 上限"));
  }
  if (path_extension(fs::path(destination_path)) != "tex")
    return std::unexpected(exam_error("E-CMD-PARSE", "LaTeX 导出路径扩展名必须为 .tex"));
  if (auto ok = write_file_atomic(fs::path(destination_path), source_tex); !ok)
    return std::unexpected(exam_error("E-CMD-IO", "导出 LaTeX 失败: " + ok.error().message()));
  return {};
}

// Accepts an absent or null value, an array by position, or an object by key. Whatever is left out
// keeps the default set by RenderOpts. The error is plain text, which the argument reader hands on
// as its detail.
std::expected<RenderOpts, std::string> deserialize_render_opts(const json::Value* opts) {
  RenderOpts out;
  if (opts == nullptr || opts->is_null()) return out;
  // Stores the value only after the type check. Null is refused here, unlike for
  // `variantOverride`, so a boolean must be left out to keep its default.
  auto read_bool = [](const json::Value& v, std::string_view key,
                      bool& into) -> std::expected<void, std::string> {
    if (!v.is_bool())
      return std::unexpected(fmt::format("invalid type for `{}`, expected a boolean", key));
    into = v.as_bool();
    return {};
  };
  // An explicit null means no override and gives the same result as leaving the key out. An empty
  // string is kept as a set value.
  auto read_variant = [&](const json::Value& v) -> std::expected<void, std::string> {
    if (v.is_null()) {
      out.variant_override.reset();
      return {};
    }
    if (!v.is_string())
      return std::unexpected(std::string("invalid type for `variantOverride`, expected a string"));
    out.variant_override = v.as_string();
    return {};
  };
  // Elements are matched by position in the order allowMissing, keepIntermediates,
  // variantOverride, and trailing ones may be left out. [true, false] sets the two booleans and
  // leaves the override unset; [] gives the defaults; four elements are an error.
  if (opts->is_array()) {
    const auto& a = opts->as_array();
    if (a.size() > 3)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct RenderOpts with 3 elements", a.size()));
    if (a.size() > 0)
      if (auto ok = read_bool(a[0], "allowMissing", out.allow_missing); !ok)
        return std::unexpected(ok.error());
    if (a.size() > 1)
      if (auto ok = read_bool(a[1], "keepIntermediates", out.keep_intermediates); !ok)
        return std::unexpected(ok.error());
    if (a.size() > 2)
      if (auto ok = read_variant(a[2]); !ok) return std::unexpected(ok.error());
    return out;
  }
  if (!opts->is_object())
    return std::unexpected(std::string("invalid type: expected struct RenderOpts"));
  // Holds views into the keys of `opts`, which outlives the set, so no key is copied.
  std::set<std::string_view> seen;
  for (const auto& m : opts->as_object()) {
    const bool known =
        m.key == "variantOverride" || m.key == "keepIntermediates" || m.key == "allowMissing";
    // Unknown keys are skipped before the duplicate test, so even a repeated unknown key is
    // accepted. Only a repeated known key fails, whether or not its two values agree.
    if (!known) continue;
    if (!seen.insert(m.key).second)
      return std::unexpected(fmt::format("duplicate field `{}`", m.key));
    // Starts out as success and is overwritten by exactly one branch. The last branch can assume
    // allowMissing, because the filter above lets only three names through; a new option must be
    // added in both places.
    std::expected<void, std::string> ok;
    if (m.key == "variantOverride")
      ok = read_variant(m.value);
    else if (m.key == "keepIntermediates")
      ok = read_bool(m.value, m.key, out.keep_intermediates);
    else
      ok = read_bool(m.value, m.key, out.allow_missing);
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

// Writes the keys in the order of the ExamRenderResult descriptor in the command rows.
std::string serialize_exam_render_result(const ExamRenderResult& r) {
  std::string out;
  json::Writer w(out);
  // Writes the key even when the value is empty, with null in its place, so a reader finds every
  // field in each reply.
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
      w.string(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("pdfPath");
  w.string(r.pdf_path);
  opt("texPath", r.tex_path);
  opt("texSource", r.tex_source);
  opt("buildLogPath", r.build_log_path);
  w.key("warnings");
  w.begin_array();
  for (const auto& s : r.warnings) w.string(s);
  w.end_array();
  w.key("durationMs");
  w.unsigned_integer(r.duration_ms);
  w.key("estimatedDurationMs");
  w.unsigned_integer(r.estimated_duration_ms);
  w.key("engine");
  w.string(r.engine);
  opt("engineReason", r.engine_reason);
  opt("engineDetail", r.engine_detail);
  w.end_object();
  return out;
}

std::expected<ExamRenderResult, AppError> render_exam_pdf(const std::string& library_root,
                                                          const std::string& exam_id,
                                                          const std::optional<RenderOpts>& opts,
                                                          const std::optional<fs::path>& resources,
                                                          PluginExports* plugins,
                                                          ExamPdfPreviewState& state) {
  // Capturing by reference is sound only because run_unbounded waits for the job. Were the call
  // made asynchronous, these parameters would have to be copied.
  return run_unbounded([&]() -> std::expected<ExamRenderResult, AppError> {
    // Stands in when the caller passes no plugins. It is declared inside the job and so lives
    // until exam_render_job returns; the choice below yields a reference, so neither object is
    // copied.
    PassThroughPlugins pass;
    return exam_render_job(state, plugins != nullptr ? *plugins : pass, library_root, exam_id,
                           resources, opts);
  });
}

// Takes the TeX text as given and has no plugin parameter, but shares the pool, the waiting and
// the exception handling with render_exam_pdf.
std::expected<ExamRenderResult, AppError> render_exam_pdf_from_source(
    const std::string& library_root, const std::string& exam_id, const std::string& source_tex,
    const std::optional<fs::path>& resources, ExamPdfPreviewState& state) {
  return run_unbounded([&]() -> std::expected<ExamRenderResult, AppError> {
    return exam_render_from_source_job(state, library_root, exam_id, source_tex, resources);
  });
}

std::string check_toolchain() {
  auto found = [](const std::vector<std::string>& names) -> std::optional<std::string> {
    const fs::path p = find_executable_on_path(names);
    // A search result counts only if it passes this test; otherwise the tool is reported as not
    // found, which becomes null in `detail`.
    if (!absolute_path_exists(p)) return std::nullopt;
    return p.string();
  };
  const auto xelatex = found({"xelatex"});
  const auto pdftoppm = found({"pdftoppm"});
  const auto pdftocairo = found({"pdftocairo"});
  const auto pdfcrop = found({"pdfcrop"});
  // Ghostscript's console program has other names on Windows, so several are tried. The result is
  // reported under `gs` whichever name matched.
  const auto gs = found({"gswin64c", "gswin32c", "gs"});
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("xelatex");
  w.boolean(xelatex.has_value());
  w.key("pdf2img");
  // One of the three tools is enough. With only pdftocairo found this is true; with only pdfcrop
  // found it is false, as pdfcrop does not count here.
  w.boolean(pdftoppm || pdftocairo || gs);
  w.key("sandbox");
  w.boolean(false);
  w.key("ok");
  w.boolean(false);
  w.key("detail");
  w.begin_object();
  // The pairs hold pointers to the optionals above, so no path is copied. The keys must match the
  // ToolchainCheckPaths descriptor.
  for (const auto& [k, v] :
       std::vector<std::pair<std::string_view, const std::optional<std::string>*>>{
           {"xelatex", &xelatex},
           {"pdftoppm", &pdftoppm},
           {"pdftocairo", &pdftocairo},
           {"pdfcrop", &pdfcrop},
           {"gs", &gs}}) {
    w.key(k);
    // The first star follows the pointer to the optional, the second reads the string inside, so
    // the test must come before the second one.
    if (*v)
      w.string(**v);
    else
      w.null();
  }
  w.end_object();
  w.end_object();
  return out;
}

std::uint64_t render_concurrency_limit() { return kRenderConcurrency; }

}  // namespace kovrin::app
