/*
 * Turns picture references into in-memory copies named by their SHA-256. stage_referenced_images
 * gathers references from the text and then from a closed META block and hands them to
 * stage_image_file, which checks the spelling, finds the file, resolves links, then reads it and
 * compares content with extension. The set, the handled references and the byte total are shared
 * by the calls of one run, so repeats and the run limit span both sources. Containment is judged
 * on the resolved path, before the file is opened.
 */
#include "app/import_images/image_staging.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include "app/import_images/image_refs.hpp"
#include "app/media_store/media_ingest.hpp"
#include "base/file_door.hpp"
#include "base/unique_fd.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRemote = "仅自动导入文档相对路径图片，不自动下载远程图片";
constexpr std::string_view kNoFolder = "原始文档目录不存在";
constexpr std::string_view kMissing = "缺少原始图片文件";
constexpr std::string_view kSeveral =
    "未带扩展名的图片引用对应多个本地文件，请写明 .png/.jpg/.pdf 后重试";
constexpr std::string_view kReadFailed = "读取原始图片失败";
constexpr std::string_view kOutside = "图片路径超出原始文档目录";
constexpr std::string_view kSensitive = "图片引用指向敏感文件位置";
constexpr std::string_view kFormat =
    "图片格式尚不支持本地 PDF 编译，请转换为 PNG、JPEG 或 PDF 后重试";
constexpr std::string_view kStatFailed = "读取图片属性失败";
constexpr std::string_view kNotFile = "引用不是图片文件";
constexpr std::string_view kTooLarge = "单张图片超过 20 MiB";
constexpr std::string_view kMismatch = "图片内容与扩展名不匹配";
constexpr std::string_view kRunTooLarge = "文档图片累计超过 100 MiB，请分批导入";

constexpr std::size_t kBlock = 8 * 1024;

// A rooted name (either slash) is absolute here; a colon marks a scheme or a drive; NUL, CR
// and LF never reach a system call.
bool refused_reference(std::string_view r) {
  // The explicit length 4 keeps the NUL inside the search set; built from the bare literal, the
  // view would end after the colon.
  return r.starts_with('/') || r.starts_with('\\') ||
         r.find_first_of(std::string_view(":\0\r\n", 4)) != std::string_view::npos;
}

// The reference as a relative path below `dir`, "\" read as a separator.
fs::path join_reference(const fs::path& dir, std::string_view reference) {
  std::string rel(reference);
  std::ranges::replace(rel, '\\', '/');
  return dir / fs::path(rel);
}

// Decides whether locate may try suffixes. A dot at position 0 does not count: "pic.png" has an
// extension, ".png" and "pic" have none.
bool has_extension(std::string_view reference) {
  const std::optional<std::string_view> name = windows_file_name(reference);
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

// Compares whole path components, not characters: /t/doc2/a.png is not inside /t/doc, because
// "doc2" differs from "doc". Both paths must already be canonical, since ".." would be compared as
// a plain name.
bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the trailing "" of a folder written with a final slash
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Expects a lower-cased extension. Whatever is not png, jpg or jpeg is tested as PDF, so the
// caller has to filter formats first. A head shorter than the signature does not match.
bool signature_matches(std::string_view ext, std::string_view head) {
  if (ext == "png") return head.starts_with("\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return head.starts_with("\xff\xd8\xff");
  return head.starts_with("%PDF-");
}

struct Read {
  std::string bytes;
  std::string sha256;
};

// Reads at most `cap` bytes in 8 KiB blocks, hashing as it goes; none on a read error.
std::optional<Read> read_capped(int fd, std::size_t cap) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  Read out;
  std::array<char, kBlock> block{};
  while (out.bytes.size() < cap) {
    // Asking for no more than what is left keeps the result within `cap`.
    const std::size_t want = std::min(block.size(), cap - out.bytes.size());
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.bytes.append(block.data(), static_cast<std::size_t>(n));
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1)
      return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af", and the 32 bytes of a SHA-256 become 64 digits.
    out.sha256.push_back(kHex[digest[i] >> 4]);
    out.sha256.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The picture's path below the canonical folder, or the message of why there is none.
std::variant<fs::path, std::string_view> locate(const fs::path& dir, std::string_view reference) {
  std::error_code ec;
  const fs::path joined = join_reference(dir, reference);
  const fs::file_status st = fs::status(joined, ec);
  // Existence is enough here: a directory passes too and is turned away once the file is opened.
  if (!ec && fs::exists(st)) return joined;
  if (has_extension(reference)) return kMissing;
  std::vector<fs::path> found;
  for (std::string_view ext : {"png", "jpg", "jpeg", "pdf"}) {
    const fs::path p = join_reference(dir, std::string(reference) + "." + std::string(ext));
    std::error_code e;
    // symlink_status does not follow links, so a link is not found by a guessed suffix, though a
    // reference that spells it out in full reaches it through status above.
    if (fs::is_regular_file(fs::symlink_status(p, e))) found.push_back(p);
  }
  if (found.empty()) return kMissing;
  if (found.size() > 1) return kSeveral;
  return found.front();
}

}  // namespace

void stage_image_file(StagedImageSet& set, const fs::path& source_dir, std::string_view reference,
                      std::set<std::string>& seen, std::uint64_t& total) {
  const std::string ref(reference);
  // Recorded before any check, so a reference that failed is not tried again either and keeps its
  // first message.
  if (!seen.insert(ref).second) return;
  auto fail = [&](std::string_view why) { set.failures.emplace(ref, std::string(why)); };

  if (refused_reference(reference)) return fail(kRemote);
  std::error_code ec;
  // Resolved like the picture's path below; otherwise a folder reached through a link would make
  // its own pictures look outside.
  const fs::path dir = fs::canonical(source_dir, ec);
  if (ec) return fail(kNoFolder);
  const auto located = locate(dir, reference);
  if (const auto* why = std::get_if<std::string_view>(&located)) return fail(*why);
  const fs::path path = fs::canonical(std::get<fs::path>(located), ec);
  if (ec) return fail(kReadFailed);
  if (!inside(path, dir)) return fail(kOutside);
  if (is_sensitive_source_path(path)) return fail(kSensitive);
  // Taken from the resolved path, so for a link the target's extension counts. substr(1) on an
  // empty extension would throw, hence the 0.
  const std::string ext =
      lower_ascii(path.extension().string().substr(path.extension().empty() ? 0 : 1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "pdf") return fail(kFormat);

  // The canonical path holds no link; O_NOFOLLOW keeps one swapped in since from being read.
  auto opened = open_file(path, O_RDONLY);
  if (!opened)
    return fail(opened.error().kind == FileOpenError::Kind::not_regular ? kNotFile : kReadFailed);
  const UniqueFd file = std::move(*opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(kStatFailed);
  if (!S_ISREG(info.st_mode)) return fail(kNotFile);
  // One byte beyond the limit is enough to tell a picture of exactly 20971520 bytes, which passes,
  // from a larger one without reading the rest.
  const std::optional<Read> read = read_capped(file.get(), kMaxStagedImageBytes + 1);
  if (!read) return fail(kReadFailed);
  if (read->bytes.size() > kMaxStagedImageBytes) return fail(kTooLarge);
  if (!signature_matches(ext, read->bytes)) return fail(kMismatch);
  const std::uint64_t size = read->bytes.size();
  if (total + size > kMaxStagedRunBytes) return fail(kRunTooLarge);

  // Reached when all checks have passed, so failures cost nothing. Equal content under a second
  // reference is counted again.
  total += size;
  std::string staged_name = "import-" + read->sha256 + "." + ext;
  set.images.push_back(StagedImage{.reference = ref, .staged_name = staged_name});
  // Two references with the same bytes share one entry here: try_emplace leaves the first in
  // place, while `images` gets a row for each.
  set.contents.try_emplace(std::move(staged_name), std::move(read->bytes));
}

StagedImageSet stage_referenced_images(std::string_view text, const fs::path& source_dir) {
  StagedImageSet set;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  // A percent sign starts a comment in LaTeX but is ordinary in Markdown, so commented-out
  // references are skipped only for texts with LaTeX markers.
  const bool latex = has_latex_markers(text);
  for (const ImportPattern::Match& m : image_ref_matches(text)) {
    if (latex && image_ref_is_commented_out(text, m.begin())) continue;
    stage_image_file(set, source_dir, image_ref_path(text, m), seen, total);
  }
  const ParsedMeta meta = parse_meta_block(text);
  if (!meta.closed) return set;
  const auto it = meta.fields.find("media");
  if (it == meta.fields.end() || !it->second.is_list()) return set;
  for (const std::string& entry : std::get<std::vector<std::string>>(it->second.value)) {
    // A bad name is passed over without a failure entry.
    if (!validate_media_filename(entry)) continue;
    stage_image_file(set, source_dir, "assets/" + entry, seen, total);
  }
  return set;
}

}  // namespace kovrin::app
