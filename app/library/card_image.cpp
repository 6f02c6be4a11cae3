/*
 * Turns the Base64 text of a card picture into bytes, works out a file name to propose, and stores
 * the bytes where the user points. Control runs through save_question_card_png: decoding and the
 * signature test come first, then the dialog, then the write, so bad data never costs the user a
 * dialog. The helpers hand failures back as values, and the command puts its own prefix before the
 * decoder's and the writer's texts. No state is kept between calls.
 */
#include "app/library/card_image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <system_error>

#include "app/library/library_internal.hpp"
#include "base/file_door.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "src/ids.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;

// None of the eight bytes is zero, so the view built from this literal spans the whole signature.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Gives -1 for '=' as well as for foreign bytes, so callers must test for padding before they
// treat -1 as an error.
int base64_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The alphabetic property also covers ideographs, so a name made only of Chinese characters counts
// as having letters; the three number types add digits and signs such as "²".
bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::expected<void, std::error_code> write_whole_file(const fs::path& path,
                                                      std::string_view bytes) {
  UniqueFd fd(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, {.links = Links::follow}, 0666));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (const int err = kovrin::write_all(fd.get(), bytes); err != 0)
    return std::unexpected(std::error_code(err, std::generic_category()));
  // Closing by hand keeps an error that the system reports only at close; the destructor would
  // have no way to return it.
  if (const int err = fd.close(); err != 0)
    return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

}  // namespace

std::expected<std::string, LibraryError> decode_base64_strict(std::string_view text) {
  // "TWFu\n" has five bytes and is reported as symbol 10 at offset 4, while "TQ" holds only valid
  // symbols and gets the length message.
  if (text.size() % 4 != 0) {
    // Name the first symbol that cannot belong to Base64 before complaining about the length.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (base64_digit(c) < 0 && c != '=') {
        return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
      }
    }
    return std::unexpected(std::string("Invalid input length."));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[q + k]);
      if (c == '=') {
        // Padding only closes the last quantum, after at least two symbols.
        if (!last || k < 2)
          return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, q + k));
        ++pad;
        v[k] = 0;
        continue;
      }
      // A symbol after '=' inside the last quantum ends up here, for example the final "a" of
      // "TQ=a".
      if (pad > 0) return std::unexpected(std::string("Invalid padding"));
      v[k] = base64_digit(c);
      if (v[k] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, q + k));
    }
    // Four 6-bit values make one 24-bit number. "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100: bytes
    // 0x4D and 0x61 are "Ma", and the low byte is zero as required. "TWF=" gives 0x4D6140 and is
    // refused.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that the padding leaves unused must be zero, so every text has one decoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      // The stray bits sit in the last symbol before the padding: q + 2 with one '=', q + 1 with
      // two.
      const std::size_t at = q + 3 - static_cast<std::size_t>(pad);
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(text[at]), at));
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string card_file_name(std::string_view suggested_name) {
  const std::string replaced = library_internal::replace_forbidden_name_chars(suggested_name, '-');
  // From here on `name` is a view into `replaced`, which must live until the result has been
  // copied into a string.
  std::string_view name = trim(replaced);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
  name = trim(name);

  bool has_alnum = false;
  // The loop has no step of its own; decode_utf8 moves `pos` past the character it reads.
  for (std::size_t pos = 0; pos < name.size() && !has_alnum;) {
    has_alnum = is_alphanumeric(decode_utf8(name, pos));
  }
  if (!has_alnum) return "question.png";

  // Without a full stop `dot` is npos and the stem is the whole name. "com1.card.png" splits into
  // "com1" and ".card.png", and the underscore goes between them.
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  if (is_windows_reserved_name(stem)) {
    std::string out(stem);
    out += '_';
    if (dot != std::string_view::npos) out.append(name.substr(dot));
    return out;
  }
  return std::string(name);
}

std::expected<json::Value, LibraryError> save_question_card_png(SaveFileDialog& dialog,
                                                                std::string_view png_base64,
                                                                std::string_view suggested_name) {
  // Empty text is valid Base64 for zero bytes, so it needs its own test to get its own message.
  if (png_base64.empty()) return std::unexpected(std::string("PNG 数据为空"));
  auto bytes = decode_base64_strict(png_base64);
  if (!bytes) return std::unexpected("base64 解码失败：" + bytes.error().message);
  if (!bytes->starts_with(kPngSignature)) return std::unexpected(std::string("数据不是有效的 PNG"));

  SaveDialogRequest request{.preset_name = card_file_name(suggested_name),
                            .filters = {FileTypeFilter{.name = "PNG", .extensions = {"png"}}}};
  auto answer = dialog.ask_save_path(request);
  // An empty outer optional is a cancel and counts as success; an error inside it is a failure.
  if (!answer) return json::Value(nullptr);
  if (!*answer) return std::unexpected(answer->error());
  const fs::path path = **answer;

  std::expected<void, std::error_code> written;
  try {
    // `path` can be captured by reference because get() waits for the task before this function
    // returns. Both a thread that cannot start and an exception thrown in the task surface inside
    // this try block.
    auto task = std::async(std::launch::async, [&path, data = std::move(*bytes)] {
      return write_whole_file(path, data);
    });
    written = task.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("写入任务异常：{}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("写入任务异常：unknown failure"));
  }
  if (!written) {
    return std::unexpected(
        fmt::format("写入失败：{}: {}", path.string(), written.error().message()));
  }
  return json::Value(path.string());
}

}  // namespace kovrin::app
