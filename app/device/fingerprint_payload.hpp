// The device fingerprint as the fingerprint cache file `fingerprint-cache.v1.json` holds it
// under the key `payload`: its digest, the device identifiers it was made from (one of two
// shapes, without a tag), the operating system, host name and application version.
//
//   json::Writer w(out, json::Layout::pretty);
//   w.begin_object();
//   w.key("schema_version"); w.integer(1);
//   kovrin::app::serialize_fingerprint_payload(w, payload);   // "payload": {…}
//   w.key("created_at_unix"); w.integer(now);
//   w.end_object();
//
// The identifiers are personal data: they go only into the cache file.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace kovrin::json {
class Writer;
template <class T>
struct Type;
}  // namespace kovrin::json

namespace kovrin::app {

// The identifiers of the Windows shape (keys `machine_guid`, `smbios_uuid`,
// `system_volume_serial`), which other platforms fill from their nearest sources.
struct WindowsFingerprintComponents {
  std::string machine_guid;
  std::string smbios_uuid;
  std::string system_volume_serial;
  friend bool operator==(const WindowsFingerprintComponents&,
                         const WindowsFingerprintComponents&) = default;
};

// The identifiers of the macOS shape (keys `platform_uuid`, `boot_volume_uuid`, `cpu_brand`).
struct MacosFingerprintComponents {
  std::string platform_uuid;
  std::string boot_volume_uuid;
  std::string cpu_brand;
  friend bool operator==(const MacosFingerprintComponents&,
                         const MacosFingerprintComponents&) = default;
};

using FingerprintComponents =
    std::variant<WindowsFingerprintComponents, MacosFingerprintComponents>;

struct FingerprintPayload {
  std::string hash;  // the fingerprint's digest text
  FingerprintComponents components;
  std::string os;  // the operating system family, matching the shape of `components`
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
  std::string app_version;
  friend bool operator==(const FingerprintPayload&, const FingerprintPayload&) = default;
};

// The payload's record form (snake_case keys `hash`, `components`, `os`, `os_version`,
// `hostname`, `app_version`), for the cache file's own record. Reading `components` takes the
// Windows shape when its three keys are there, else the macOS shape.
extern const json::Type<FingerprintPayload> kFingerprintPayloadJson;

// Writes the member `payload` of an object that the caller has opened: the payload's six keys
// in the order above, `components` with the three keys of its shape only and no tag,
// `os_version` and `hostname` as null when absent. In the writer's layout (the cache file is
// pretty); it fails only through the writer.
void serialize_fingerprint_payload(json::Writer& w, const FingerprintPayload& payload);

}  // namespace kovrin::app
