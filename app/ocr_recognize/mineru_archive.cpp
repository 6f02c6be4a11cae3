#include "app/ocr_recognize/mineru_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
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
constexpr std::size_t kChunk = 8192;

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

OcrError failed(std::string message) { return {OcrErrorKind::Failed, std::move(message)}; }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

void make_unique_names(std::vector<MineruImage>& images) {
  std::map<std::string, int> counts;
  for (const auto& img : images) ++counts[img.file_name];
  std::set<std::string> used;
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

std::string decode_zip_entry_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

std::expected<std::string, OcrError> download_result_zip(const OcrHttpAgent& agent,
                                                         std::string_view url,
                                                         bool base_is_private) {
  auto reply = agent.send({.method = "GET", .url = std::string(url)}, kOcrArchiveBodyLimit,
                          OverLimit::Cut, /*guarded=*/true, base_is_private);
  if (!reply) {
    if (reply.error().kind == OcrHttpError::Kind::BodyRead)
      return std::unexpected(failed(fmt::format("下载 zip 失败：{}", reply.error().text)));
    return std::unexpected(classify_ocr_http_error(reply.error()));
  }
  return std::move(reply->body);
}

std::expected<MineruArchive, OcrError> parse_mineru_result_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(failed(fmt::format("解压 zip 失败：{}", text)));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(failed(fmt::format("解压 zip 失败：{}", text)));
  }
  zip_error_fini(&error);
  zip_t* z = archive.get();

  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMineruMaxEntries)
    return std::unexpected(
        failed(fmt::format("zip 内 entry 数 {} 超上限 {}，出于安全考虑拒绝解析（zip bomb 防护）",
                           count, kMineruMaxEntries)));

  std::optional<std::string> markdown;
  std::optional<std::vector<MineruPageText>> pages;
  std::vector<MineruImage> images;
  std::uint64_t total = 0;

  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return std::unexpected(failed(fmt::format("读 zip 条目元数据失败：{}", zip_strerror(z))));
    const std::string name = decode_zip_entry_name(st.name);

    const bool is_markdown = !markdown && name.ends_with(".md");
    const bool is_list = !is_markdown && is_content_list_name(name);
    const bool is_image = !is_markdown && !is_list && is_image_name(name);
    if (!is_markdown && !is_list && !is_image) continue;

    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (declared > kMineruMaxEntryBytes)
      return std::unexpected(failed(
          fmt::format("zip entry `{}` CD 声明未压缩 {} MiB > 单 entry 上限 {} "
                      "MiB，出于安全考虑拒绝解析（zip bomb 防护）",
                      name, declared / (1024 * 1024), kMineruMaxEntryBytes / (1024 * 1024))));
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
      if (!data.empty() && is_valid_utf8(data)) markdown = std::move(data);
    } else if (is_list) {
      auto list = parse_mineru_content_list(data);
      if (!list) {
        log_warn(
            kLogTarget,
            fmt::format("跳过无法解析的 MinerU content list：{}", ocr_error_text(list.error())),
            {{"entry", name}});
        continue;
      }
      if (!pages || is_better_content_list(*list, *pages)) pages = std::move(*list);
    } else {
      images.push_back(
          {.entry_path = name,
           .file_name = std::string(last_component(name).empty() ? std::string_view(name)
                                                                 : last_component(name)),
           .bytes = std::move(data)});
    }
  }
  if (!markdown) return std::unexpected(failed("zip 中未找到 full.md"));
  make_unique_names(images);
  return MineruArchive{.markdown = std::move(*markdown),
                       .pages = pages ? std::move(*pages) : std::vector<MineruPageText>{},
                       .images = std::move(images)};
}

}  // namespace kovrin::app
