// The device fingerprint record that its callers receive and the fingerprint cache stores, and
// its JSON form.
//
//   kovrin::app::serialize_fingerprint_payload(writer, payload);
//   // {"hash":"…","components":{"machine_guid":"…","smbios_uuid":"…",
//   //  "system_volume_serial":"…"},"os":"windows","os_version":null,"hostname":"pc",
//   //  "app_version":"0.7.0-594"}
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

struct MacosComponents {
  std::string platform_uuid;
  std::string boot_volume_uuid;
  std::string cpu_brand;
  friend bool operator==(const MacosComponents&, const MacosComponents&) = default;
};

struct WindowsComponents {
  std::string machine_guid;          // as stored
  std::string smbios_uuid;           // 36 upper-case characters, 8-4-4-4-12
  std::string system_volume_serial;  // "XXXX-XXXX"
  friend bool operator==(const WindowsComponents&, const WindowsComponents&) = default;
};

// The raw identifiers as collected; the JSON form is the alternative's own object, untagged.
using FingerprintComponents = std::variant<MacosComponents, WindowsComponents>;

struct FingerprintPayload {
  std::string hash;  // 64 lower-case hexadecimal digits
  FingerprintComponents components;
  std::string os;  // "windows" or "macos", agreeing with `components`
  std::optional<std::string> os_version = {};
  std::optional<std::string> hostname = {};
  std::string app_version;
  friend bool operator==(const FingerprintPayload&, const FingerprintPayload&) = default;
};

extern const json::Type<FingerprintComponents> kFingerprintComponentsJson;
extern const json::Type<FingerprintPayload> kFingerprintPayloadJson;

// Writes the payload as one object through `w` (compact or indented as `w` is set up), keys
// `hash`, `components`, `os`, `os_version`, `hostname`, `app_version`, an absent value as null.
// Adds and checks nothing; it cannot fail.
void serialize_fingerprint_payload(json::Writer& w, const FingerprintPayload& payload);

}  // namespace kovrin::app
