/*
 * Takes rendered files out of a library's build cache, either as single PDF or TeX copies or as a
 * ZIP bundle with a manifest. Single copies go through one routine that checks the extension, the
 * real location and the file name before copying. The bundle uses the same copies to fill a
 * staging folder beside the destination, packs from there into a part file and renames that into
 * place. Its sources therefore meet the same rules as a single copy, and the destination changes
 * only at the last step.
 */
#include "app/exam_render/build_copies.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <vector>

#include "app/exam/exam_error.hpp"
#include "app/library/zip_sink.hpp"
#include "base/atomic_file.hpp"
#include "base/file_door.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

struct CopyKind {
  // Written without the dot, the form path_extension returns.
  std::string_view ext;
  std::string_view what;  // "PDF" or "LaTeX"
  bool advanced_allowed;
  std::string_view name_rule;
};
constexpr CopyKind kPdf{"pdf", "PDF", true, "exam-*.pdf 或 advanced-*.pdf"};
constexpr CopyKind kTex{"tex", "LaTeX", false, "exam-*.tex"};

std::expected<void, AppError> copy_build_file(std::string_view source, std::string_view destination,
                                              std::string_view library_root, const CopyKind& k) {
  const fs::path src{std::string(source)};
  const fs::path dst{std::string(destination)};
  if (path_extension(src) != k.ext)
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("{} 源路径扩展名必须为 .{}", k.what, k.ext)));
  if (path_extension(dst) != k.ext)
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("{} 导出路径扩展名必须为 .{}", k.what, k.ext)));
  std::error_code ec;
  // Resolves links and ".." first, so that the checks below judge the file that is really copied:
  // a link inside the build folder that leads elsewhere is refused. The source must exist.
  const fs::path real = fs::canonical(src, ec);
  if (ec)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("读取 {} 源路径失败: {}", k.what, ec.message())));
  // The build folder is resolved too. Otherwise a library reached through a link would not match
  // the resolved source path.
  const fs::path build =
      fs::canonical(fs::path(std::string(library_root)) / ".index" / "build", ec);
  if (ec) return std::unexpected(render_cache_dir_error(ec));
  if (!path_within(real, build))
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("{} 源路径必须位于题库渲染缓存目录", k.what)));
  const std::string name = real.filename().string();
  const std::string suffix = "." + std::string(k.ext);
  // The suffix is tested again because the resolved name can differ from the one given.
  // "advanced-1.pdf" passes for kPdf, while "advanced-1.tex" fails because kTex does not allow
  // that prefix.
  const bool named = is_valid_utf8(name) && name.ends_with(suffix) &&
                     ((name.size() >= 5 && name.starts_with("exam-")) ||
                      (k.advanced_allowed && name.size() >= 9 && name.starts_with("advanced-")));
  if (!named)
    return std::unexpected(
        exam_error("E-CMD-PARSE", fmt::format("{} 源文件名必须匹配 {}", k.what, k.name_rule)));
  if (auto ok = copy_file_atomic(real, dst); !ok)
    return std::unexpected(
        exam_error("E-CMD-IO", fmt::format("导出 {} 失败: {}", k.what, ok.error().message())));
  return {};
}

// "E-CMD-EXPORT-EXAM" is not among the codes that texts carry, so the interface has always
// received it as the detail of an "E-CMD-IO" error.
AppError export_error(std::string text) { return detail_coded_error("E-CMD-EXPORT-EXAM", text); }

// libzip owns the returned text, so it is copied before the archive goes away.
std::string zip_text(zip_t* za) { return zip_strerror(za); }

}  // namespace

AppError render_cache_dir_error(const std::error_code& error) {
  return exam_error("E-CMD-IO", "读取题库渲染缓存目录失败: " + error.message());
}

// Gives the part after the last dot, with its case kept: "a.tar.gz" gives "gz" and "a." an empty
// string. A name without a dot, or with only a leading one such as ".tex", gives nothing, which
// compares unequal to any wanted extension.
std::optional<std::string> path_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<void, AppError> copy_build_pdf(std::string_view source, std::string_view destination,
                                             std::string_view library_root) {
  return copy_build_file(source, destination, library_root, kPdf);
}
std::expected<void, AppError> copy_build_tex(std::string_view source, std::string_view destination,
                                             std::string_view library_root) {
  return copy_build_file(source, destination, library_root, kTex);
}

std::string exam_bundle_manifest(const std::vector<std::string>& files,
                                 std::string_view library_root) {
  json::Array list;
  for (const auto& f : files) list.emplace_back(f);
  std::string folder = fs::path(std::string(library_root)).filename().string();
  // "lib/" names the folder "lib" as well.
  if (folder.empty())
    folder = fs::path(std::string(library_root)).parent_path().filename().string();
  // The root folder has no name, and a name that is not UTF-8 cannot go into JSON text; both are
  // written as null.
  const bool named = !folder.empty() && folder != "/" && is_valid_utf8(folder);
  json::Value manifest =
      json::Object{{"files", std::move(list)},
                   {"schema", std::string(kExamBundleSchema)},
                   {"source_library", named ? json::Value(folder) : json::Value(nullptr)}};
  auto text = json::to_text(manifest, json::Layout::pretty);
  // If the manifest cannot be written as JSON, an empty object takes its place and the export goes
  // on.
  std::string out = text ? *text : std::string("{}");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::expected<ExamBundleExportResult, AppError> write_exam_bundle(
    std::string_view library_root, std::string_view pdf_path,
    const std::optional<std::string>& tex_path, std::string_view destination) {
  const fs::path dst{std::string(destination)};
  fs::path parent = dst.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(export_error("创建导出目录失败：" + ec.message()));
  std::string name = dst.filename().string();
  // This fallback only names the temporary entries; the destination itself stays as given.
  if (name.empty() || !is_valid_utf8(name)) name = "kovrin-exam";
  const std::string pid = std::to_string(::getpid());
  // For "/x/exam.zip" and process 42 these are "/x/.exam.zip.tmp-42" and "/x/.exam.zip.part-42".
  // They sit beside the destination so that the final rename stays within one folder.
  const fs::path staging = parent / ("." + name + ".tmp-" + pid);
  const fs::path part = parent / ("." + name + ".part-" + pid);
  // symlink_status does not follow links, so a dangling link counts as existing too. Returning
  // here, before the cleanup below, leaves alone a folder that this call did not make.
  if (fs::exists(fs::symlink_status(staging, ec))) {
    return std::unexpected(export_error("导出临时目录已存在，请稍后重试"));
  }
  // create_directory gives false without an error when the folder already exists, so one that
  // appeared since the check above is refused as well.
  if (!fs::create_directory(staging, ec) || ec) {
    return std::unexpected(export_error("创建导出临时目录失败：" + ec.message()));
  }
  std::vector<std::string> files;
  // The steps sit in a lambda so that each early return still reaches the cleanup after it.
  auto body = [&]() -> std::expected<void, AppError> {
    if (auto ok = copy_build_pdf(pdf_path, (staging / "paper.pdf").string(), library_root); !ok)
      return std::unexpected(ok.error());
    if (tex_path) {
      if (auto ok = copy_build_tex(*tex_path, (staging / "paper.tex").string(), library_root); !ok)
        return std::unexpected(ok.error());
    }
    UniqueFd part_fd = open_fd(part, O_RDWR | O_CREAT | O_TRUNC);
    if (!part_fd) return std::unexpected(export_error("创建压缩包失败：" + errno_text(errno)));
    auto sink = ZipSink::create(std::move(part_fd));
    if (!sink) return std::unexpected(export_error("创建压缩包失败：" + sink.error()));
    zip_t* za = sink->archive();
    // The bytes handed to libzip must live until zip_close.
    std::vector<std::string> contents;
    // At most three entries are added: the PDF, the TeX and the manifest. Without the reserve,
    // growth would move the strings, and a short one keeps its bytes inside the string object, so
    // libzip would be left with a stale pointer.
    contents.reserve(3);
    auto add = [&](const std::string& entry, std::string bytes) -> bool {
      contents.push_back(std::move(bytes));
      zip_source_t* s = zip_source_buffer(za, contents.back().data(), contents.back().size(), 0);
      if (s == nullptr) return false;
      const zip_int64_t idx =
          zip_file_add(za, entry.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      // zip_file_add takes over the source only when it succeeds; after a failure it still has to
      // be freed here.
      if (idx < 0) {
        zip_source_free(s);
        return false;
      }
      // Time and attributes are set to constants, so they do not depend on when the export runs or
      // on the staged file.
      const auto i = static_cast<zip_uint64_t>(idx);
      // Level 6, zlib's own default: libzip reads 0 ("its default") as level 9.
      return zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kExamBundleDeflateLevel) == 0 &&
             zip_file_set_dostime(za, i, 0, 0x0021, 0) == 0 &&
             zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0) == 0;
    };
    std::vector<std::string> staged{"paper.pdf"};
    if (tex_path) staged.emplace_back("paper.tex");
    for (const auto& entry : staged) {
      auto bytes = read_file_bytes(staging / entry);
      if (!bytes) {
        return std::unexpected(
            export_error(fmt::format("读取 {} 失败：{}", entry, bytes.error().message())));
      }
      if (!add(entry, std::move(*bytes))) {
        return std::unexpected(export_error(fmt::format("写入 {} 失败：{}", entry, zip_text(za))));
      }
      files.push_back(entry);
    }
    // Added last because it lists the entries packed so far; the manifest does not list itself.
    if (!add("manifest.json", exam_bundle_manifest(files, library_root))) {
      return std::unexpected(export_error("写清单失败：" + zip_text(za)));
    }
    if (auto closed = sink->close(); !closed)
      return std::unexpected(export_error("完成压缩包失败：" + closed.error()));
    // The archive is complete only after close, and its bytes are flushed before the rename, so
    // the final name is not given to contents that may still be only in memory.
    if (::fsync(sink->fd()) != 0)
      return std::unexpected(export_error("压缩包落盘失败：" + errno_text(errno)));
    std::error_code rn;
    // Replaces an existing destination in one step; until here an earlier export at that path is
    // untouched.
    fs::rename(part, dst, rn);
    if (rn) return std::unexpected(export_error("导出文件落位失败：" + rn.message()));
    return {};
  };
  auto done = body();
  std::error_code ignored;
  // Runs after success and failure alike. After a successful rename the part name no longer exists
  // and removing it does nothing. Cleanup errors are dropped so that they cannot hide the result
  // of the export.
  fs::remove_all(staging, ignored);
  fs::remove(part, ignored);
  if (!done) return std::unexpected(done.error());
  return ExamBundleExportResult{std::string(destination), files};
}

}  // namespace kovrin::app
