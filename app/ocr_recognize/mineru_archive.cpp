/*
 * Fetches a result archive into memory and unpacks it there, writing nothing to disk. The parser
 * walks the entries once in index order and treats each as markdown, content list or image, in
 * that priority; the rest are never opened. Declared sizes are checked before an entry is opened
 * and real output is counted while it inflates, because the directory's figures can be false. The
 * first readable markdown and the best list so far are kept, and images are renamed last, once all
 * their names are known.
 */
#include "app/ocr_recognize/mineru_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::ocr::recognize";
// Limits are tested after each read, so at most this many bytes are inflated past one before the
// parse stops.
constexpr std::size_t kChunk = 8192;

OcrError failed(std::string message) { return {OcrErrorKind::Failed, std::move(message)}; }

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through and the
// locale has no say.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The name must be the whole last component or follow an underscore: "auto/doc_content_list.json"
// matches, "mycontent_list.json" does not. Backslashes count as separators.
bool is_content_list_name(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  n = ascii_lower(std::move(n));
  return n == "content_list.json" || n == "content_list_v2.json" ||
         n.ends_with("_content_list.json") || n.ends_with("/content_list.json") ||
         n.ends_with("_content_list_v2.json") || n.ends_with("/content_list_v2.json");
}

std::string_view last_component(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

// Returned without the dot and in its original case. ".png" has no extension because its only dot
// comes first, while "x." has an empty one, which is not the same as none.
std::optional<std::string> extension_of(std::string_view name) {
  const std::string_view last = last_component(name);
  if (last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

bool is_image_name(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext) return false;
  const std::string e = ascii_lower(*ext);
  return e == "png" || e == "jpg" || e == "jpeg" || e == "gif" || e == "svg" || e == "webp";
}

// Stops at the maximum instead of wrapping, since a wrapped sum would be small again and slip
// under a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct ZipCloser {
  // Discarding closes the archive without trying to write anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Two steps. Names shared by several images all get part of a hash of their entry path, so
// "a/x.png" and "b/x.png" become "x--" plus 12 hex digits plus ".png". Whatever still clashes gets
// a counter. Names that occur once stay as they are unless already taken.
void make_unique_names(std::vector<MineruImage>& images) {
  std::map<std::string, int> counts;
  // Counted before any renaming, so the first image of a clashing group is renamed like the
  // others.
  for (const auto& img : images) ++counts[img.file_name];
  std::set<std::string> used;
  // The extension keeps its dot, so joining the two parts gives the name back: "x.png" splits into
  // "x" and ".png".
  auto split = [](const std::string& name) {
    const auto ext = extension_of(name);
    if (!ext) return std::pair<std::string, std::string>{name, ""};
    return std::pair<std::string, std::string>{name.substr(0, name.size() - ext->size() - 1),
                                               "." + *ext};
  };
  for (auto& img : images) {
    std::string candidate = img.file_name;
    if (counts[img.file_name] > 1) {
      auto [stem, ext] = split(img.file_name);
      candidate = stem + "--" + sha256_hex(img.entry_path).substr(0, 12) + ext;
    }
    // Reached when two entries have the same path, and so the same hash, or when a name in the
    // archive already looks like a hashed one. The counter starts at 2 and climbs until a name is
    // free.
    if (!used.insert(candidate).second) {
      auto [stem, ext] = split(candidate);
      for (std::uint64_t n = 2;; ++n) {
        std::string next = fmt::format("{}--{}{}", stem, n, ext);
        if (used.insert(next).second) {
          candidate = std::move(next);
          break;
        }
      }
    }
    img.file_name = std::move(candidate);
  }
}

}  // namespace

std::expected<std::string, OcrError> download_result_zip(const OcrHttpAgent& agent,
                                                         std::string_view url,
                                                         bool base_is_private) {
  // With Cut, an oversized body comes back as a success marked truncated, so that flag has to be
  // checked before the body is used.
  auto reply = agent.send({.method = "GET", .url = std::string(url)}, kOcrArchiveBodyLimit,
                          OverLimit::Cut, /*guarded=*/true, base_is_private);
  if (!reply) {
    if (reply.error().kind == OcrHttpError::Kind::BodyRead)
      return std::unexpected(failed(fmt::format("下载 zip 失败：{}", reply.error().text)));
    return std::unexpected(classify_handed_out_url_error(reply.error(), "结果 zip 下载地址"));
  }
  // Cut at the cap, the archive could only fail to open, and the zip reader's own text
  // ("Not a zip archive") would hide why; it is refused here under the same heading.
  if (reply->truncated)
    return std::unexpected(failed(fmt::format(
        "解压 zip 失败：结果 zip 超过 {} MiB 下载上限，已在上限处停止下载，出于安全考虑拒绝解析",
        kOcrArchiveBodyLimit / (1024 * 1024))));
  // The body is a member of a local object, so without the move this return would copy the whole
  // archive.
  return std::move(reply->body);
}

std::expected<MineruArchive, OcrError> parse_mineru_result_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip neither copies nor frees the buffer. The caller's bytes must stay valid
  // until this function returns; the results hold their own copies.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(failed(fmt::format("解压 zip 失败：{}", text)));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The archive takes over the source only when opening succeeds; on failure it is still ours to
    // free.
    zip_source_free(source);
    // Copied first, because zip_error_fini releases the text the pointer refers to.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(failed(fmt::format("解压 zip 失败：{}", text)));
  }
  zip_error_fini(&error);
  zip_t* z = archive.get();

  const zip_int64_t count = zip_get_num_entries(z, 0);
  // The sign is tested before the cast, which would turn -1 into a huge count. Entries that would
  // be skipped later count here as well.
  if (count < 0 || static_cast<std::uint64_t>(count) > kMineruMaxEntries)
    return std::unexpected(
        failed(fmt::format("zip 内 entry 数 {} 超上限 {}，出于安全考虑拒绝解析（zip bomb 防护）",
                           count, kMineruMaxEntries)));

  std::optional<std::string> markdown;
  std::optional<std::string> undecodable_markdown;  // the first ".md" entry that is not UTF-8
  // Unset means no list has parsed yet, which differs from a list without pages.
  std::optional<std::vector<MineruPageText>> pages;
  std::vector<MineruImage> images;
  std::uint64_t total = 0;

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // The name is asked for as stored, so that decode_zip_entry_name alone decides its encoding.
    if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return std::unexpected(failed(fmt::format("读 zip 条目元数据失败：{}", zip_strerror(z))));
    const std::string name = decode_zip_entry_name(st.name);

    // Once a readable markdown is held, later ".md" entries are not even opened. This match is
    // case-sensitive, unlike the other two.
    const bool is_markdown = !markdown && name.ends_with(".md");
    const bool is_list = !is_markdown && is_content_list_name(name);
    const bool is_image = !is_markdown && !is_list && is_image_name(name);
    if (!is_markdown && !is_list && !is_image) continue;

    // A missing size counts as 0 and passes the checks below; the counting in the read loop still
    // bounds it.
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (declared > kMineruMaxEntryBytes)
      return std::unexpected(failed(
          fmt::format("zip entry `{}` CD 声明未压缩 {} MiB > 单 entry 上限 {} "
                      "MiB，出于安全考虑拒绝解析（zip bomb 防护）",
                      name, declared / (1024 * 1024), kMineruMaxEntryBytes / (1024 * 1024))));
    // A packed size of 0 is left to the read loop, as it cannot be divided by. The division drops
    // the fraction: 1,009 bytes from 10 gives 100 and passes, 1,010 gives 101 and fails.
    if (packed != 0 && declared / packed > kMineruMaxRatio)
      return std::unexpected(failed(fmt::format(
          "zip entry `{}` 压缩比 {}:1 > 上限 {}:1（疑似 zip bomb），出于安全考虑拒绝解析", name,
          declared / packed, kMineruMaxRatio)));

    // libzip checks the entry's local header against its directory record here.
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(z, index, 0));
    if (!file)
      return std::unexpected(
          failed(fmt::format("解压 zip entry `{}` 失败：{}", name, zip_strerror(z))));
    std::string data;
    std::uint64_t produced = 0;
    char chunk[kChunk];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk, kChunk);
      if (n < 0)
        return std::unexpected(failed(
            fmt::format("读 zip entry `{}` 解压流失败：{}", name, zip_file_strerror(file.get()))));
      if (n == 0) break;
      produced = saturating_add(produced, static_cast<std::uint64_t>(n));
      total = saturating_add(total, static_cast<std::uint64_t>(n));
      // Both limits are tested before the chunk is appended, so data never grows beyond the entry
      // limit.
      if (produced > kMineruMaxEntryBytes)
        return std::unexpected(
            failed(fmt::format("zip entry `{}` 实际解压超单 entry 上限 {} MiB（疑似 CD 撒谎的 zip "
                               "bomb），出于安全考虑拒绝解析",
                               name, kMineruMaxEntryBytes / (1024 * 1024))));
      if (total > kMineruMaxTotalBytes)
        return std::unexpected(
            failed(fmt::format("zip 累计实际解压超全 archive 上限 {} MiB（疑似跨 entry CD 撒谎的 "
                               "zip bomb），出于安全考虑拒绝解析",
                               kMineruMaxTotalBytes / (1024 * 1024))));
      data.append(chunk, static_cast<std::size_t>(n));
    }

    if (is_markdown) {
      // An empty entry is neither chosen nor remembered, so an archive with nothing but an empty
      // ".md" is reported as having no full.md.
      if (!data.empty() && is_valid_utf8(data)) {
        markdown = std::move(data);
      } else if (!data.empty() && !undecodable_markdown) {
        undecodable_markdown = name;
      }
    } else if (is_list) {
      auto list = parse_mineru_content_list(data);
      if (!list) {
        log_warn(
            kLogTarget,
            fmt::format("跳过无法解析的 MinerU content list：{}", ocr_error_text(list.error())),
            {{"entry", name}});
        continue;
      }
      // A later list replaces the held one only if it is better, so the earlier wins a tie.
      if (!pages || is_better_content_list(*list, *pages)) pages = std::move(*list);
    } else {
      images.push_back(
          {.entry_path = name,
           .file_name = std::string(last_component(name).empty() ? std::string_view(name)
                                                                 : last_component(name)),
           .bytes = std::move(data)});
    }
  }
  // A markdown entry that is there but cannot be read is not a missing one.
  if (!markdown && undecodable_markdown)
    return std::unexpected(
        failed(fmt::format("zip entry `{}` 不是有效的 UTF-8 文本，无法读取识别结果的 markdown",
                           *undecodable_markdown)));
  if (!markdown) return std::unexpected(failed("zip 中未找到 full.md"));
  make_unique_names(images);
  return MineruArchive{.markdown = std::move(*markdown),
                       .pages = pages ? std::move(*pages) : std::vector<MineruPageText>{},
                       .images = std::move(images)};
}

}  // namespace kovrin::app
