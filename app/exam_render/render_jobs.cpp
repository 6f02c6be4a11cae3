/*
 * Turns an exam, or hand-edited LaTeX for one, into a PDF and keeps its bytes for the preview.
 * Both jobs go through run_pdf_job, which waits for the paper's slot, reads the clock, renders,
 * and registers the PDF while the slot is still held; the registry entry is released after the
 * slot is gone. The registry of per-paper mutexes and the preview snapshot each have their own
 * lock. The edited-source path checks its text and the exam record before it creates a folder or
 * writes a file.
 */
#include "app/exam_render/render_jobs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "app/exam/exam_error.hpp"
#include "app/exam/exam_store.hpp"
#include "app/exam/layout_template.hpp"
#include "app/exam/render_lock.hpp"
#include "app/exam/xelatex_run.hpp"
#include "app/render/tool_discovery.hpp"
#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "src/exam_plan.hpp"
#include "src/slug.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// mu guards the map and is held just long enough to find, add or erase an entry, not during a
// render. The entries are shared pointers because their use count tells whether a job still holds
// or awaits one.
struct InFlightRenders {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> entries;
};
InFlightRenders& in_flight() {
  static InFlightRenders registry;
  return registry;
}

AppError bg_render(std::string detail) {
  return command_error("E-BG-RENDER", "errors.legacy.e_bg_render", std::move(detail));
}

// A clock reading is whole seconds; the render's files are named by it.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

}  // namespace

ExamPdfPreviewState& exam_pdf_preview_state() {
  static ExamPdfPreviewState state;
  return state;
}

std::string render_job_key(const fs::path& library_root, std::string_view paper_id) {
  std::error_code ec;
  // Resolves links, dots and a trailing slash, so two spellings of one folder meet on one mutex.
  // It fails when the folder does not exist, and then different spellings give different keys.
  const fs::path canonical = fs::canonical(library_root, ec);
  std::string root = ec ? library_root.string() : canonical.string();
  return root + '\x1f' + std::string(paper_id);
}

std::expected<PaperRenderSlot, AppError> acquire_paper_render_slot(
    const std::string& key, std::string_view library_root_text, std::chrono::milliseconds wait) {
  std::shared_ptr<std::mutex> entry;
  {
    std::lock_guard lock(in_flight().mu);
    auto& slot = in_flight().entries[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    // Copied while mu is held: from here the use count is at least 2, so a release by another job
    // leaves the entry in the map and later requests find this same mutex.
    entry = slot;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // std::mutex has no timed lock, so the wait is a poll every 10 ms. The try comes before the
    // deadline test, so a wait of 0 can still get a free slot.
    std::unique_lock held(*entry, std::try_to_lock);
    // held points at the mutex itself, which stays put when the shared pointer moves. The slot
    // destroys its members in reverse order, so it unlocks before it drops the reference.
    if (held.owns_lock()) return PaperRenderSlot(std::move(entry), std::move(held));
    if (std::chrono::steady_clock::now() >= deadline) {
      // The seconds are cut, not rounded: a wait of 1500 ms is reported as 1s. The registry entry
      // stays, so the caller must release it after a failure too.
      return std::unexpected(bg_render(fmt::format(
          "同一试卷的前一次渲染未在 {}s 内完成，已放弃排队（library_root={}）",
          std::chrono::duration_cast<std::chrono::seconds>(wait).count(), library_root_text)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void release_paper_render_entry(const std::string& key) {
  std::lock_guard lock(in_flight().mu);
  auto it = in_flight().entries.find(key);
  // A count of 1 is the map's own reference. It cannot grow during this test, as a new job takes
  // its reference from the map under mu; with a live slot or waiter the count is higher and
  // nothing is erased.
  if (it != in_flight().entries.end() && it->second.use_count() == 1) in_flight().entries.erase(it);
}

std::size_t in_flight_render_count() {
  std::lock_guard lock(in_flight().mu);
  return in_flight().entries.size();
}

bool is_generated_pdf_name(std::string_view name) {
  return name.starts_with("exam-") || name.starts_with("advanced-") || name.starts_with("handout-");
}

std::expected<void, AppError> register_pdf_preview(ExamPdfPreviewState& state,
                                                   const fs::path& library_root,
                                                   const std::string& pdf_path) {
  std::error_code ec;
  // Both paths are resolved before they are compared, so a link in the build folder is judged by
  // the file it leads to.
  const fs::path pdf = fs::canonical(fs::path(pdf_path), ec);
  if (ec) return std::unexpected(exam_error("E-CMD-IO", "读取 PDF 路径失败: " + ec.message()));
  const fs::path build = fs::canonical(library_root / ".index" / "build", ec);
  if (ec) return std::unexpected(exam_error("E-CMD-IO", "读取 PDF 缓存目录失败: " + ec.message()));
  if (!path_within(pdf, build))
    return std::unexpected(exam_error("E-CMD-PARSE", "PDF 预览源必须是当前题库渲染结果"));
  const std::string name = pdf.filename().string();
  if (name.empty() || name == ".." || pdf.extension() != ".pdf" || !is_generated_pdf_name(name)) {
    return std::unexpected(exam_error("E-CMD-PARSE", "PDF 预览源不是已生成的试卷或讲义"));
  }
  if (!fs::is_regular_file(pdf, ec)) {
    return std::unexpected(exam_error(
        "E-CMD-IO", "读取 PDF 失败: " + (ec ? ec.message() : std::string("not a regular file"))));
  }
  // One byte more than the limit is asked for, which tells a file of exactly 67108864 bytes,
  // accepted, from a longer one without reading the rest.
  auto bytes = read_file_prefix(pdf, kPdfPreviewMaxBytes + 1);
  if (!bytes)
    return std::unexpected(exam_error("E-CMD-IO", "读取 PDF 快照失败: " + bytes.error().message()));
  if (bytes->size() < 5 || bytes->size() > kPdfPreviewMaxBytes || !bytes->starts_with("%PDF-")) {
    return std::unexpected(exam_error("E-CMD-PARSE", "PDF 预览文件无效或超过 64 MiB"));
  }
  // Locked only after the checks and the read, so a failure leaves the earlier snapshot and
  // readers do not wait on the disk. The path is kept as given, since read_pdf_preview compares
  // text.
  auto held = state.snapshot.lock();
  if (!held) return std::unexpected(exam_error("E-CMD-IO", "PDF 预览状态不可用"));
  **held = PdfPreviewSnapshot{pdf_path, std::move(*bytes)};
  return {};
}

std::expected<std::string, AppError> read_pdf_preview(ExamPdfPreviewState& state,
                                                      std::string_view pdf_path) {
  auto held = state.snapshot.lock();
  if (!held) return std::unexpected(exam_error("E-CMD-IO", "PDF 预览状态不可用"));
  const auto& snap = **held;
  if (!snap || snap->path != pdf_path) {
    return std::unexpected(exam_error("E-CMD-PARSE", "该 PDF 尚未登记，请重新生成后预览"));
  }
  return snap->bytes;
}

std::expected<std::uint64_t, AppError> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast.
  if (since.count() < 0)
    return std::unexpected(exam_error("E-CMD-IO", "时钟读取失败: 系统时间早于 1970-01-01"));
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace {

// The frame every PDF job shares: the paper's slot, the clock, the render, the snapshot of
// its PDF; the slot and then the registry entry are given back on every path.
template <class Render>
std::expected<ExamRenderResult, AppError> run_pdf_job(ExamPdfPreviewState& state,
                                                      const fs::path& library_root,
                                                      std::string_view paper_id, Render render) {
  // Worked out once, so that the release uses the key of the acquire even if the folder is moved
  // or removed meanwhile.
  const std::string key = render_job_key(library_root, paper_id);
  // The lambda bounds the slot's life: a return inside it destroys the slot, and only then can the
  // release below find a use count of 1.
  std::expected<ExamRenderResult, AppError> out =
      [&]() -> std::expected<ExamRenderResult, AppError> {
    auto slot = acquire_paper_render_slot(key, library_root.string());
    if (!slot) return std::unexpected(slot.error());
    auto now = unix_now();
    if (!now) return std::unexpected(now.error());
    std::expected<ExamRenderResult, AppError> result = render(*now);
    if (!result) return std::unexpected(result.error());
    // Done inside the slot, before another edited-source job for this paper can tidy the PDF away.
    if (auto ok = register_pdf_preview(state, library_root, result->pdf_path); !ok)
      return std::unexpected(ok.error());
    return std::move(*result);
  }();
  release_paper_render_entry(key);
  return out;
}

}  // namespace

std::expected<ExamRenderResult, AppError> exam_render_job(
    ExamPdfPreviewState& state, PluginExports& plugins, const fs::path& library_root,
    std::string_view exam_id, const std::optional<fs::path>& resource_root,
    const std::optional<RenderOpts>& opts) {
  return run_pdf_job(state, library_root, exam_id, [&](std::uint64_t now) {
    return render_exam_to_pdf(library_root, resource_root, exam_id, opts.value_or(RenderOpts{}),
                              now, plugins, current_render_engine());
  });
}

namespace {

// Deletes every older advanced- file of the paper and this run's .tex and .aux; keeps the new
// PDF and log and every other file.
void tidy_advanced_files(const fs::path& build_dir, const fs::path& keep_pdf,
                         const fs::path& keep_log) {
  std::error_code ec;
  for (fs::directory_iterator it(build_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (!name.starts_with("advanced-") || p == keep_pdf || p == keep_log) continue;
    const std::string ext = p.extension().string();
    if (ext != ".tex" && ext != ".log" && ext != ".aux" && ext != ".pdf") continue;
    // A separate error code, so that a file that cannot be deleted does not end the scan through
    // ec.
    std::error_code rm;
    fs::remove(p, rm);
  }
}

std::expected<ExamRenderResult, AppError> compile_edited_source(
    const fs::path& library_root, std::string_view exam_id, std::string_view source_tex,
    const std::optional<fs::path>& resource_root, std::uint64_t now,
    std::chrono::steady_clock::time_point started) {
  if (source_tex.size() > kEditedSourceMaxBytes)
    return std::unexpected(exam_error("E-CMD-PARSE", "TeX 源码超过 2 MiB 上限"));
  if (source_tex.find('\0') != std::string_view::npos)
    return std::unexpected(exam_error("E-CMD-PARSE", "TeX 源码包含 NUL 字节"));
  if (auto bad = find_unsafe_tex_primitive(source_tex))
    return std::unexpected(unsafe_tex_app_error("源码重编译的试卷源码", *bad));
  if (auto ok = validate_exam_id(exam_id); !ok)
    return std::unexpected(exam_error("E-CMD-PARSE", "exam id 不合法: " + ok.error()));
  // The record's contents are not used; a paper that cannot be loaded must stop here, before its
  // build folder is created.
  if (auto m = load_exam_manifest(library_root, exam_id); !m) return std::unexpected(m.error());
  const fs::path build_dir = library_root / ".index" / "build" / fs::path(std::string(exam_id));
  std::error_code ec;
  fs::create_directories(build_dir, ec);
  if (ec) return std::unexpected(exam_error("E-CMD-IO", "创建 build 目录失败: " + ec.message()));
  auto lock = acquire_render_lock(build_dir);
  if (!lock) return std::unexpected(lock.error());
  auto template_dir = find_exam_zh_template(library_root, resource_root, kExamZhTemplateName);
  if (!template_dir) return std::unexpected(template_dir.error());
  if (auto ok = install_library_macros(library_root, *template_dir); !ok)
    return std::unexpected(ok.error());
  if (auto ok = prepare_xelatex_macros(build_dir, *template_dir); !ok)
    return std::unexpected(ok.error());
  // Whole seconds: a second run within the same second gets the same names, and O_TRUNC replaces
  // the earlier source.
  const std::string stamp = format_compact_utc(now);
  const fs::path tex = build_dir / ("advanced-" + stamp + ".tex");
  const fs::path log = build_dir / ("advanced-" + stamp + ".log");
  const fs::path pdf = build_dir / ("advanced-" + stamp + ".pdf");
  {
    UniqueFd f = open_fd(tex, O_WRONLY | O_CREAT | O_TRUNC);
    int err = f ? write_all(f.get(), source_tex) : errno;
    // The first error is the one reported, but a failed close after a good write counts too, as
    // the data may not have reached the file.
    if (const int closed = f.close(); err == 0) err = closed;
    if (err != 0)
      return std::unexpected(
          exam_error("E-CMD-IO", "写入 TeX 临时文件失败: " + std::string(std::strerror(err))));
  }
  const EnvEntries env = texinputs_env(build_dir, *template_dir, library_root);
  const fs::path xelatex = find_executable_on_path({"xelatex"});
  if (!absolute_path_exists(xelatex)) return std::unexpected(no_xelatex_error());
  auto ran = run_xelatex(xelatex, tex, library_root, build_dir, *template_dir, env, log);
  // Comes before the check of ran, so a failed compile is tidied too and its log is kept.
  tidy_advanced_files(build_dir, pdf, log);
  if (!ran) return std::unexpected(ran.error());
  ExamRenderResult result;
  result.pdf_path = slash_path_text(pdf);
  result.build_log_path = slash_path_text(log);
  result.tex_source = std::string(source_tex);
  result.duration_ms = ms_since(started);
  result.estimated_duration_ms = kEstimatedExamRenderMs;
  result.engine = "xelatex";
  result.engine_reason = "editedSource";
  return result;
}

}  // namespace

std::expected<ExamRenderResult, AppError> exam_render_from_source_job(
    ExamPdfPreviewState& state, const fs::path& library_root, std::string_view exam_id,
    std::string_view source_tex, const std::optional<fs::path>& resource_root) {
  // The timer starts here, once the slot is held, so duration_ms leaves out the wait for it.
  return run_pdf_job(state, library_root, exam_id, [&](std::uint64_t now) {
    return compile_edited_source(library_root, exam_id, source_tex, resource_root, now,
                                 std::chrono::steady_clock::now());
  });
}

}  // namespace kovrin::app
