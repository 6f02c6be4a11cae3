/*
 * Reads, writes and updates the REST API settings through one record description, so the stored
 * file and the command reply share the same keys. Loading turns a missing file into default
 * settings and passes other failures on as text. The two updates, for the bind host and for the
 * port, load the stored settings, change one field, save the whole record and return it. No
 * settings are kept in memory between calls.
 */
#include "app/rest_api/settings.hpp"

#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace fs = std::filesystem;
namespace {

// The order here is the order of the keys in the written text. A field with has_default may be
// left out when reading; `enabled` has none, so `{}` is refused.
constexpr json::FieldDesc kFields[] = {
    json::field<&RestApiSettings::enabled>("enabled"),
    json::field<&RestApiSettings::enabled_at>("enabled_at", {.has_default = true}),
    json::field<&RestApiSettings::bind>("bind", {.has_default = true}),
    json::field<&RestApiSettings::port>("port", {.has_default = true}),
};
constexpr auto kRestApiSettings = json::record<RestApiSettings>("RestApiSettings", kFields);

}  // namespace

std::expected<RestApiSettings, json::Error> parse_rest_api_settings(std::string_view text) {
  return json::from_text(text, kRestApiSettings);
}

std::string rest_api_settings_file_text(const RestApiSettings& settings) {
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  json::write(w, kRestApiSettings, settings);
  return out;
}

// Writes compact text and parses it back, so the field table stays the one place that names the
// keys.
json::Value rest_api_settings_reply(const RestApiSettings& settings) {
  std::string out;
  json::Writer w(out);
  json::write(w, kRestApiSettings, settings);
  // Our own writer's text always reads back.
  return json::parse(out).value();
}

std::expected<RestApiSettings, std::string> load_rest_api_settings(const RestSettingsDir& dir) {
  if (!dir) return std::unexpected(dir.error());
  auto bytes = read_file_bytes(*dir / kRestApiSettingsFile, Links::follow);
  if (!bytes) {
    // Only absence counts as default settings. If another read error did too, the next update
    // would save defaults over the user's file.
    if (bytes.error() == std::errc::no_such_file_or_directory) return RestApiSettings{};
    return std::unexpected("读取 rest-api-settings.json 失败：" + bytes.error().message());
  }
  auto settings = parse_rest_api_settings(*bytes);
  if (!settings)
    return std::unexpected("解析 rest-api-settings.json 失败：" + settings.error().text());
  return std::move(*settings);
}

std::expected<void, std::string> save_rest_api_settings(const RestSettingsDir& dir,
                                                        const RestApiSettings& settings) {
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("创建 app config 目录失败：" + ec.message());
  // Serialising the record cannot fail: it holds no floating-point number.
  if (auto written =
          write_file_atomic(*dir / kRestApiSettingsFile, rest_api_settings_file_text(settings));
      !written)
    return std::unexpected("原子写设置失败：" + written.error().message());
  return {};
}

std::expected<RestApiSettings, std::string> check_bind_confirmation(
    const RestSettingsDir& dir, const std::string& bind,
    const std::optional<std::string>& confirm_word) {
  // Decided before the file is read or written. The comparison is of exact text, so `localhost`
  // needs the word as well.
  if (bind != "127.0.0.1" && (!confirm_word || *confirm_word != kRestBindConfirmWord))
    return std::unexpected(std::string(kRestBindRefusal));
  auto s = load_rest_api_settings(dir);
  if (!s) return s;
  s->bind = bind;
  if (auto saved = save_rest_api_settings(dir, *s); !saved) return std::unexpected(saved.error());
  return s;
}

std::expected<RestApiSettings, std::string> record_rest_api_port(const RestSettingsDir& dir,
                                                                 std::uint16_t port) {
  auto s = load_rest_api_settings(dir);
  if (!s) return s;
  s->port = port;
  if (auto saved = save_rest_api_settings(dir, *s); !saved) return std::unexpected(saved.error());
  return s;
}

}  // namespace kovrin::app
