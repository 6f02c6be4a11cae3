/*
 * Stores the finished recognition of a document on disk per job, so that it can be read back
 * instead of running OCR again. Writing checks the result, fills a temporary folder with images
 * and a JSON manifest, flushes it and publishes it with one rename that never replaces an existing
 * cache. Reading finds the folder by job id and accepts it when schema, document hash, provider
 * and page count match what the caller expects. Both directions apply the same page coverage check
 * and the same check on names that become part of a path.
 */
#include "app/ocr_jobs/ocr_page_cache.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/file_door.hpp"
#include "base/json/codec.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;

namespace {

// Written into each manifest and compared on reading; a manifest with another number is refused
// before its other values are looked at.
constexpr std::uint32_t kCacheSchema = 1;

// Pages are counted in two ways here: content_page_indices starts at 0, while the page numbers
// inside pages start at 1. Image bytes are not part of the manifest, which holds just the names of
// their files.
struct CacheManifest {
  std::uint32_t schema = 0;
  std::string document_hash;
  std::string provider_ident;
  std::uint64_t source_page_count = 0;
  std::vector<std::uint64_t> content_page_indices;
  std::vector<CachedPage> pages;
  std::vector<CachedImage> images;
};

constexpr auto kIndexListJson = json::list_of(json::kU64);
// The quoted names are the format on disk and serve both writing and reading, so changing one also
// affects caches that are already published.
constexpr json::FieldDesc kManifestFields[] = {
    json::field<&CacheManifest::schema>("schema"),
    json::field<&CacheManifest::document_hash>("documentHash"),
    json::field<&CacheManifest::provider_ident>("providerIdent"),
    json::field<&CacheManifest::source_page_count>("sourcePageCount"),
    json::field<&CacheManifest::content_page_indices>("contentPageIndices", kIndexListJson),
    json::field<&CacheManifest::pages>("pages", kCachedPageListJson),
    json::field<&CacheManifest::images>("images", kCachedImageListJson),
};
constexpr auto kManifestJson = json::record<CacheManifest>("CacheManifest", kManifestFields);

fs::path cache_root(const fs::path& library_root) {
  return library_root / ".index" / "ocr-page-cache";
}

// Used for the error text: 0, 1 and 3 become "[0, 1, 3]", and no indices become "[]".
std::string index_list_text(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

// Accepts a result when no page is missing, doubled or out of order. For n = 3 the indices must be
// 0, 1, 2 and the page numbers 1, 2, 3. Zero pages are refused first, since empty lists would
// otherwise pass as complete.
std::expected<void, std::string> check_coverage(std::uint64_t n,
                                                const std::vector<std::uint64_t>& indices,
                                                const std::vector<std::uint64_t>& page_nums) {
  if (n == 0) return std::unexpected(std::string("OCR 结果没有源页数，无法建立可恢复页缓存"));
  bool whole = indices.size() == n;
  // Stops at the first index that differs from its position: with n = 2 and indices 0 and 2,
  // position 1 holds 2 and the coverage is incomplete.
  for (std::size_t i = 0; whole && i < indices.size(); ++i) whole = indices[i] == i;
  if (!whole)
    return std::unexpected(
        fmt::format("OCR content-list 页面覆盖不完整：期望 {} 页连续覆盖，实际索引 {}", n,
                    index_list_text(indices)));
  if (page_nums.size() != n)
    return std::unexpected(
        fmt::format("OCR 页面文本槽位不完整：期望 {} 页，实际 {} 页", n, page_nums.size()));
  for (std::size_t i = 0; i < page_nums.size(); ++i)
    if (page_nums[i] != i + 1)
      return std::unexpected(std::string("OCR 页面文本顺序不连续，无法建立可恢复页缓存"));
  return {};
}

// Creates or truncates `path` with `bytes` and starts its writeback, so that the flush before
// publication mostly waits for writes already under way: 0 or the errno.
int write_bytes(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the bytes
  // cannot land in a file elsewhere.
  UniqueFd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, {}, 0644));
  if (!fd) return errno;
  int err = write_all(fd.get(), bytes);
  // Just a head start, so its result is not looked at; the later fsync is what waits for the data
  // and reports a failure.
  if (err == 0) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // Closing can report a write error of its own. It is returned unless an earlier error exists,
  // which says more about the cause.
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  return err;
}

// Flushes a file or folder written earlier to stable storage: 0 or the errno.
int flush(const fs::path& path) {
  struct stat st {};
  // Folders are flushed as well as files, because on Linux the fsync of a file does not guarantee
  // that its entry in the folder has reached the disk.
  if (::lstat(path.c_str(), &st) != 0) return errno;
  auto opened = S_ISDIR(st.st_mode) ? open_folder(path, Links::refuse) : open_file(path, O_RDONLY);
  // An opening error may come without an errno. Passing on that 0 would tell the caller that the
  // flush had succeeded, so EINVAL stands in for it.
  if (!opened) return opened.error().err != 0 ? opened.error().err : EINVAL;
  UniqueFd fd = std::move(*opened);
  int err = ::fsync(fd.get()) == 0 ? 0 : errno;
  if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
  return err;
}

// The whole file into `out`: 0 or the errno.
int read_bytes(const fs::path& path, std::string& out) {
  const UniqueFd fd(open_fd(path, O_RDONLY));
  if (!fd) return errno;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, and the read
      // is repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

// The folder takes the job folder's name only while nothing has it.
int publish(const fs::path& from, const fs::path& to) {
  // A plain rename would silently replace an empty folder of the same name. With RENAME_NOREPLACE
  // the kernel checks and renames in one step, so of two writers one gets an error.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

// Lets a name through when it is a single path part, so that joining it to a folder cannot lead
// out of that folder. The label appears only in the error text and tells which value was refused.
std::expected<void, std::string> validate_cache_path_component(std::string_view name,
                                                               std::string_view label) {
  auto refuse = [&] { return std::unexpected(fmt::format("OCR 页缓存 {} 非法", label)); };
  if (name.empty() || name == "." || name == "..") return refuse();
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return refuse();
  // A drive prefix is a plain name here but not on Windows; refused on both.
  const auto letter = static_cast<unsigned char>(name[0]);
  // "c:page" is refused, while "1:page" passes because a drive prefix starts with a letter.
  // Reading the first character needs the test for an empty name above.
  if (name.size() >= 2 && name[1] == ':' &&
      ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
    return refuse();
  if (fs::path(name).filename() != fs::path(name)) return refuse();
  return {};
}

// Applies the coverage check without touching the disk, so a caller can ask beforehand whether a
// result can be cached. The writer runs it again itself.
std::expected<void, std::string> check_cacheable_recognition(const OcrDocumentResult& result) {
  std::vector<std::uint64_t> nums;
  nums.reserve(result.pages.size());
  for (const auto& p : result.pages) nums.push_back(p.page_num);
  return check_coverage(result.source_page_count, result.content_page_indices, nums);
}

std::expected<void, std::string> write_ocr_page_cache(const fs::path& library_root,
                                                      std::string_view job_id,
                                                      std::string_view document_hash,
                                                      std::string_view provider_ident,
                                                      const OcrDocumentResult& result) {
  // These checks come before the first change on disk, so a refused result leaves no folder
  // behind.
  if (auto ok = check_cacheable_recognition(result); !ok) return ok;
  if (auto ok = validate_cache_path_component(job_id, "job_id"); !ok) return ok;
  if (provider_ident != result.provider_name)
    return std::unexpected(std::string("OCR 页缓存 provider 与实际识别结果不一致，拒绝写入"));
  const fs::path root = cache_root(library_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("创建 OCR 页缓存目录失败：{}", ec.message()));
  const fs::path job_dir = root / std::string(job_id);
  // Looks at the entry itself and not at a link's target, so a dangling link also counts as
  // existing. This is an early exit that saves the work; a folder that appears later is caught by
  // the rename.
  if (fs::symlink_status(job_dir, ec).type() != fs::file_type::not_found && !ec)
    return std::unexpected(fmt::format("OCR 页缓存已存在，拒绝覆盖：{}", path_text(job_dir)));
  // Lies in the same root as the final folder, because a rename cannot cross file systems.
  const fs::path tmp = root / fmt::format(".{}.tmp-{}", job_id, new_question_id(false));

  // Gathers the steps that can fail after the temporary name is chosen, so that one place below
  // cleans up after each of them.
  auto fill = [&]() -> std::expected<void, std::string> {
    std::error_code e;
    fs::create_directories(tmp / "images", e);
    if (e) return std::unexpected(fmt::format("创建 OCR 页缓存图片目录失败：{}", e.message()));
    CacheManifest m{.schema = kCacheSchema,
                    .document_hash = std::string(document_hash),
                    .provider_ident = std::string(provider_ident),
                    .source_page_count = result.source_page_count,
                    .content_page_indices = result.content_page_indices,
                    .pages = {},
                    .images = {}};
    for (std::size_t i = 0; i < result.images.size(); ++i) {
      const auto& image = result.images[i];
      // Image files are named by position, 000000.bin, 000001.bin and so on. The names from the
      // recognition result go into the manifest as data and never become part of a path, and two
      // images with equal names do not collide.
      std::string file = fmt::format("{:06}.bin", i);
      if (int err = write_bytes(tmp / "images" / file, image.bytes); err != 0)
        return std::unexpected(fmt::format("写 OCR 页缓存图片失败：{}", errno_text(err)));
      m.images.push_back(CachedImage{image.entry_path, image.file_name, std::move(file)});
    }
    for (const auto& p : result.pages) m.pages.push_back(CachedPage{p.page_num, p.text});
    auto text = json::to_text(m, kManifestJson);
    if (!text)
      return std::unexpected(
          fmt::format("序列化 OCR 页缓存 manifest 失败：{}", text.error().message));
    if (int err = write_bytes(tmp / "manifest.json", *text); err != 0)
      return std::unexpected(fmt::format("写 OCR 页缓存 manifest 失败：{}", errno_text(err)));
    // Everything reaches the disk before the rename does: a published cache is never
    // rewritten, so one whose files a power loss emptied after publication would stay broken.
    for (const auto& image : m.images) {
      if (int err = flush(tmp / "images" / image.file_name); err != 0)
        return std::unexpected(fmt::format("写 OCR 页缓存图片失败：{}", errno_text(err)));
    }
    if (int err = flush(tmp / "images"); err != 0)
      return std::unexpected(fmt::format("写 OCR 页缓存图片失败：{}", errno_text(err)));
    // The manifest goes before the folder that contains it; flushing the folder last makes its
    // entries durable before the rename.
    for (const fs::path& written : {tmp / "manifest.json", tmp}) {
      if (int err = flush(written); err != 0)
        return std::unexpected(fmt::format("写 OCR 页缓存 manifest 失败：{}", errno_text(err)));
    }
    if (int err = publish(tmp, job_dir); err != 0)
      return std::unexpected(fmt::format("发布 OCR 页缓存失败：{}", errno_text(err)));
    // The published cache is whole; a rename that a power loss undoes only costs a new OCR run,
    // so a failure to flush it is not the writer's failure.
    (void)flush(root);
    return {};
  };
  auto filled = fill();
  // Removes the half-filled folder. A failure to remove it is ignored, so the caller gets the
  // error that stopped the writing.
  if (!filled) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
  }
  return filled;
}

// Has three outcomes: an empty optional when there is no cache, an error when one exists but
// cannot be used, and otherwise the contents.
std::expected<std::optional<OcrPageCacheContents>, std::string> read_ocr_page_cache(
    const fs::path& library_root, std::string_view job_id, std::string_view document_hash,
    std::string_view provider_ident, std::uint64_t source_page_count) {
  if (auto ok = validate_cache_path_component(job_id, "job_id"); !ok)
    return std::unexpected(std::move(ok.error()));
  const fs::path job_dir = cache_root(library_root) / std::string(job_id);
  const fs::path manifest_path = job_dir / "manifest.json";
  std::error_code ec;
  // Any failure to look up the manifest counts as no cache, not just a missing file. A manifest
  // that is found but cannot be read is an error.
  if (fs::status(manifest_path, ec).type() == fs::file_type::not_found || ec)
    return std::optional<OcrPageCacheContents>{};
  std::string text;
  if (int err = read_bytes(manifest_path, text); err != 0)
    return std::unexpected(fmt::format("读取 OCR 页缓存 manifest 失败：{}", errno_text(err)));
  if (!is_valid_utf8(text))
    return std::unexpected(
        std::string("读取 OCR 页缓存 manifest 失败：stream did not contain valid UTF-8"));
  auto m = json::from_text(text, kManifestJson);
  if (!m)
    return std::unexpected(fmt::format("解析 OCR 页缓存 manifest 失败：{}", m.error().text()));
  // The schema is compared first, then what identifies the document. A mismatch is an error and
  // not an empty optional, so the caller learns why the cache does not fit.
  if (m->schema != kCacheSchema)
    return std::unexpected(
        fmt::format("OCR 页缓存 schema 不兼容：{}（期望 {}）", m->schema, kCacheSchema));
  if (m->document_hash != document_hash)
    return std::unexpected(std::string("OCR 页缓存 document_hash 不匹配，需重新 OCR"));
  if (m->provider_ident != provider_ident)
    return std::unexpected(std::string("OCR 页缓存 provider 不匹配，需重新 OCR"));
  if (m->source_page_count != source_page_count)
    return std::unexpected(
        fmt::format("OCR 页缓存页数不匹配：缓存 {} 页，当前源文件 {} 页，需重新 OCR",
                    m->source_page_count, source_page_count));
  // The manifest comes from disk, so its pages go through the same coverage check as before
  // writing. The numbers are collected here, before the pages are moved into the result.
  std::vector<std::uint64_t> nums;
  for (const auto& p : m->pages) nums.push_back(p.page_num);
  if (auto ok = check_coverage(m->source_page_count, m->content_page_indices, nums); !ok)
    return std::unexpected(std::move(ok.error()));
  OcrPageCacheContents out;
  for (const auto& image : m->images) {
    // The file name is about to be joined to the images folder, and a value such as ".." would
    // point outside it. One bad name refuses the whole cache.
    if (auto ok = validate_cache_path_component(image.file_name, "缓存图片文件名"); !ok)
      return std::unexpected(std::move(ok.error()));
    // Hands out the path of the image and does not open the file, so the caller loads the bytes
    // when it needs them.
    out.images.push_back(
        CachedImageFile{image.source_path, image.name, job_dir / "images" / image.file_name});
  }
  out.pages = std::move(m->pages);
  return std::optional<OcrPageCacheContents>(std::move(out));
}

}  // namespace kovrin::app
