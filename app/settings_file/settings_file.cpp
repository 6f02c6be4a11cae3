/*
 * Reads a settings file as text and turns every failure into an absent value, so that the template
 * in the header can fall back to a default record. Trouble before parsing is reported here by
 * read_settings_text, while warn_settings_malformed is called once parsing has failed.
 */
#include "app/settings_file/settings_file.hpp"

#include <cerrno>
#include <string>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/os.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::settings_file";

}  // namespace

std::optional<std::string> read_settings_text(std::string_view label,
                                              const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path, Links::follow);
  if (!bytes) {
    // This test comes before the log call, which is what keeps a missing file silent.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    log_warn(kTarget, "[" + std::string(label) + "] 读取 " + path_text(path) +
                          " 失败，按默认规则降级：" + bytes.error().message());
    return std::nullopt;
  }
  // Checked before parsing: a stray 0xFF byte ends here as a read failure, not as malformed JSON.
  if (!is_valid_utf8(*bytes)) {
    log_warn(kTarget, "[" + std::string(label) + "] 读取 " + path_text(path) +
                          " 失败，按默认规则降级：stream did not contain valid UTF-8");
    return std::nullopt;
  }
  return std::move(*bytes);
}

void warn_settings_malformed(std::string_view label, const std::filesystem::path& path,
                             const json::Error& error) {
  log_warn(kTarget, "[" + std::string(label) + "] " + path_text(path) + " 内容非法（" +
                        error.text() + "），按默认规则降级");
}

}  // namespace kovrin::app
