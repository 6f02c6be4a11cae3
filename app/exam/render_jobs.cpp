/*
 * Serialises the renders of one paper through a process-wide map of shared mutexes, and loads a
 * finished PDF into the preview snapshot. The registry's own mutex is held just for map work,
 * while the mutex of a paper is held for as long as its slot lives. A job passes the same key to
 * acquire and release, and releases after its slot is destroyed, since a living slot's reference
 * keeps the entry in the map.
 */
#include "app/exam/render_jobs.hpp"

#include <fmt/format.h>

#include <thread>
#include <unordered_map>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPoll{10};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> entries;
};

// Never deleted, so threads still running during process exit do not meet a destroyed registry.
Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}

// Compares whole components, so "/lib/build2" is not inside "/lib/build" as a string prefix test
// would have it. Equal paths count as inside. Nothing resolves ".." here, so both paths must
// already be canonical.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

}  // namespace

std::string render_job_key(std::string_view library_root, std::string_view paper_id) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(library_root), ec);
  std::string root(library_root);
  if (!ec && is_valid_utf8(canonical.native())) root = canonical.native();
  return root + "\x1f" + std::string(paper_id);
}

std::expected<PaperRenderSlot, AppError> acquire_paper_render_slot(const std::string& key,
                                                                   std::string_view library_root,
                                                                   std::chrono::milliseconds wait) {
  std::shared_ptr<std::mutex> lock;
  {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    auto& slot = r.entries[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    // This copy, made under the registry lock, raises the use count, so a release by another job
    // cannot erase the entry while this one waits.
    lock = slot;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // The attempt comes before the deadline check, so a wait of 0 still tries once.
    std::unique_lock<std::mutex> held(*lock, std::try_to_lock);
    if (held.owns_lock()) return PaperRenderSlot(std::move(lock), std::move(held));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(command_error(
          "E-BG-RENDER", "errors.legacy.e_bg_render",
          fmt::format("同一试卷的前一次渲染未在 {}s 内完成，已放弃排队（library_root={}）",
                      kPaperRenderWait.count(), library_root)));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void release_paper_render_entry(const std::string& key) {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  const auto it = r.entries.find(key);
  // A count of 1 means that only the map refers to the mutex. New references are taken from the
  // map under this same lock, so none can appear between the test and the erase.
  if (it != r.entries.end() && it->second.use_count() == 1) r.entries.erase(it);
}

bool paper_render_entry_exists(const std::string& key) {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  return r.entries.contains(key);
}

bool is_generated_pdf_name(std::string_view name) {
  return name.starts_with("exam-") || name.starts_with("advanced-") || name.starts_with("handout-");
}

std::expected<void, std::string> register_pdf_preview(ExamPdfPreviewState& state,
                                                      std::string_view library_root,
                                                      std::string_view pdf_path) {
  std::error_code ec;
  const fs::path pdf = fs::canonical(fs::path(pdf_path), ec);
  if (ec) return std::unexpected("[E_CMD_IO] 读取 PDF 路径失败: " + ec.message());
  const fs::path build = fs::canonical(fs::path(library_root) / ".index" / "build", ec);
  if (ec) return std::unexpected("[E_CMD_IO] 读取 PDF 缓存目录失败: " + ec.message());
  // Both paths have their links resolved, so a link in the build folder is judged by its target,
  // as is the name below.
  if (!inside(pdf, build))
    return std::unexpected(std::string("[E_CMD_PARSE] PDF 预览源必须是当前题库渲染结果"));
  const std::string name = pdf.filename().string();
  const std::size_t dot = name.rfind('.');
  // The extension is compared exactly: "exam-2.pdf" splits at index 6 and passes, "exam-2.PDF"
  // does not.
  if (name.empty() || name == ".." || dot == std::string::npos || dot == 0 ||
      name.substr(dot + 1) != "pdf" || !is_generated_pdf_name(name)) {
    return std::unexpected(std::string("[E_CMD_PARSE] PDF 预览源不是已生成的试卷或讲义"));
  }
  // Open and read in one step, never more than the limit and one byte.
  auto read = read_file_prefix(pdf, kPdfPreviewMaxBytes + 1);
  if (!read) return std::unexpected("[E_CMD_IO] 读取 PDF 失败: " + read.error().message());
  std::string bytes = std::move(*read);
  // A file over the limit of 67,108,864 bytes yields 67,108,865 here, which tells it from one of
  // exactly the limit.
  if (bytes.size() < 5 || bytes.size() > kPdfPreviewMaxBytes || !bytes.starts_with("%PDF-")) {
    return std::unexpected(std::string("[E_CMD_PARSE] PDF 预览文件无效或超过 64 MiB"));
  }
  // Locked only after the file is read and checked, so slow disk access does not block users of
  // the snapshot and a refused PDF leaves the old one in place.
  auto held = state.lock();
  if (!held) return std::unexpected(std::string("[E_CMD_IO] PDF 预览状态不可用"));
  **held = PdfPreviewSnapshot{std::string(pdf_path), std::move(bytes)};
  return {};
}

}  // namespace kovrin::app
