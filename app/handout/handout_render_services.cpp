#include "app/handout/handout_render_services.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "src/parser.hpp"
#include "src/slug.hpp"

namespace kovrin::app::handout_services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::handout::build";

// Closing the descriptor ends the lock.
struct HeldLock {
  int fd;
  ~HeldLock() { ::close(fd); }
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::expected<std::shared_ptr<void>, std::string> lock_build_dir(const fs::path& build_dir) {
  const fs::path path = build_dir / ".render.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("[E_CMD_IO] 打开渲染锁 {} 失败: {}", path_text(path), errno_text(errno)));
  }
  auto held = std::make_shared<HeldLock>(fd);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    return std::unexpected(
        fmt::format("[E_CMD_CONFLICT] 讲义构建目录 {} 已被另一渲染占用", path_text(build_dir)));
  }
  const std::string meta = fmt::format("version=2\npid={}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, meta.data(), meta.size(), 0) < 0) {
    return std::unexpected(
        fmt::format("[E_CMD_IO] 写渲染锁 {} 失败: {}", path_text(path), errno_text(errno)));
  }
  return std::shared_ptr<void>(std::move(held));
}

std::expected<fs::path, std::string> find_template(const fs::path& library_root,
                                                   const std::optional<fs::path>& resource) {
  std::vector<fs::path> looked;
  const fs::path own = library_root / ".templates" / "exam-zh" / "default";
  looked.push_back(own);
  std::error_code ec;
  if (is_dir(own) && fs::exists(own / "exam-zh.cls", ec) && !is_dir(own / "exam-zh.cls")) {
    return own;
  }
  if (resource) {
    looked.push_back(*resource / "default");
    if (is_dir(looked.back())) return looked.back();
  }
  if (const char* env = std::getenv("KOVRIN_EXAM_ZH")) {
    looked.push_back(fs::path(env) / "default");
    if (is_dir(looked.back())) return looked.back();
  }
  std::string list;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    if (i > 0) list += "\n  - ";
    list += path_text(looked[i]);
  }
  return std::unexpected(
      fmt::format("[E_CMD_NO_TEMPLATE] 找不到 exam-zh 模板 '{}',已查找:\n  - {}", "default", list));
}

std::optional<std::string> unsafe_tex_primitive(std::string_view text) {
  static constexpr std::string_view kNames[] = {
      "input",   "@@input",     "@input",          "openout",      "write",    "closeout",
      "include", "includeonly", "openin",          "read",         "readline", "InputIfFileExists",
      "import",  "subimport",   "lstinputlisting", "verbatiminput"};
  const std::string normalised = to_lf(text);
  const std::string blanked = blank_tex_comments(normalised);
  for (std::string_view name : kNames) {
    const std::string needle = "\\" + std::string(name);
    for (std::size_t at = blanked.find(needle); at != std::string::npos;
         at = blanked.find(needle, at + 1)) {
      const std::size_t after = at + needle.size();
      if (after >= blanked.size() || !is_ascii_letter(blanked[after])) return std::string(name);
    }
  }
  return std::nullopt;
}

void report_typst_fallback(const fs::path& build_dir, std::string_view document_id,
                           std::uint64_t now, std::string_view message) {
  const fs::path path = build_dir / ("typst-error-" + format_compact_utc(now) + ".log");
  const std::string text =
      fmt::format("[typst fallback] {}\nexam: {}\nengine: typst -> xelatex\nreason:\n{}\n",
                  format_rfc3339_utc(now), document_id, message);
  bool written = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = errno;
  if (fd >= 0) {
    err = write_all(fd, text);
    written = err == 0;
    ::close(fd);
  }
  if (!written) {
    log_warn(kLogTarget, fmt::format("写 typst fallback log {} 失败（回退继续）: {}",
                                     path_text(path), errno_text(err)));
  }
  log_warn(kLogTarget, fmt::format("讲义 Typst 渲染失败，已回退 XeLaTeX（handout={}）: {}",
                                   document_id, message));
}

}  // namespace kovrin::app::handout_services

namespace kovrin::app {

HandoutRenderServices handout_render_services() {
  return HandoutRenderServices{
      .lock_build_dir = handout_services::lock_build_dir,
      .find_template = handout_services::find_template,
      .unsafe_tex_primitive = handout_services::unsafe_tex_primitive,
      .report_typst_fallback = handout_services::report_typst_fallback,
      .latex_build =
          [](const HandoutLatexRequest& request) -> std::expected<HandoutLatexOutput, std::string> {
        return std::unexpected(
            fmt::format("[E_CMD_RENDER] 讲义 XeLaTeX 回退构建暂不可用，Typst 排版失败原因见 "
                        "typst-error-{}.log",
                        format_compact_utc(request.now)));
      },
  };
}

}  // namespace kovrin::app
