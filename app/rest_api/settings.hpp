// The REST API's settings, `rest-api-settings.json` in the application configuration folder:
// the consent switch, the time of the first switch-on, the bind host and the port. A missing
// file gives the defaults and is not created; a file that cannot be read or parsed is an error
// naming the file and is never replaced by the defaults.
//
//   auto s = load_rest_api_settings(dir);   // {enabled false, bind "127.0.0.1"} without a file
//   auto stored = check_bind_confirmation(dir, "0.0.0.0", "我理解风险");
//
// A bind other than exactly "127.0.0.1" needs the confirmation word; on such a bind the
// bearer tokens travel in clear over plain HTTP, which is what the user confirmed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

struct RestApiSettings {
  bool enabled = false;
  std::optional<std::string> enabled_at = {};
  std::string bind = "127.0.0.1";
  std::optional<std::uint16_t> port = {};
  friend bool operator==(const RestApiSettings&, const RestApiSettings&) = default;
};

inline constexpr std::string_view kRestApiSettingsFile = "rest-api-settings.json";
inline constexpr std::string_view kRestBindConfirmWord = "我理解风险";
inline constexpr std::string_view kRestBindRefusal = "公网/局域网暴露需输入确认词「我理解风险」";

using RestSettingsDir = std::expected<std::filesystem::path, std::string>;

// Strict content, lenient form: `enabled` required and boolean, `bind` a string, `port` 0 to
// 65535 or null, `enabled_at` a string or null, no key twice, other keys ignored.
std::expected<RestApiSettings, json::Error> parse_rest_api_settings(std::string_view text);
// The file's text: pretty, two-space indentation, the four keys in order, nulls written, no
// final line break.
std::string rest_api_settings_file_text(const RestApiSettings& settings);
// The command reply: the same four keys, compact.
json::Value rest_api_settings_reply(const RestApiSettings& settings);

// Fails with the folder's own text, "读取 rest-api-settings.json 失败：…" or
// "解析 rest-api-settings.json 失败：…".
std::expected<RestApiSettings, std::string> load_rest_api_settings(const RestSettingsDir& dir);
// Fails with "创建 app config 目录失败：…" or "原子写设置失败：…"; the old file then stays.
std::expected<void, std::string> save_rest_api_settings(const RestSettingsDir& dir,
                                                        const RestApiSettings& settings);
// Refuses (kRestBindRefusal, nothing changed) a bind other than exactly "127.0.0.1" without the
// exact word; otherwise stores the bind and gives the stored settings.
std::expected<RestApiSettings, std::string> check_bind_confirmation(
    const RestSettingsDir& dir, const std::string& bind,
    const std::optional<std::string>& confirm_word);
// Stores `port` and gives the stored settings.
std::expected<RestApiSettings, std::string> record_rest_api_port(const RestSettingsDir& dir,
                                                                 std::uint16_t port);

}  // namespace kovrin::app
