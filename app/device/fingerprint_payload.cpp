#include "app/device/fingerprint_payload.hpp"

#include "base/json/codec.hpp"
#include "base/json/variant.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using json::field;

constexpr json::FieldDesc kWindowsFields[] = {
    field<&WindowsFingerprintComponents::machine_guid>("machine_guid"),
    field<&WindowsFingerprintComponents::smbios_uuid>("smbios_uuid"),
    field<&WindowsFingerprintComponents::system_volume_serial>("system_volume_serial"),
};
constexpr auto kWindows =
    json::record<WindowsFingerprintComponents>("WindowsFingerprintComponents", kWindowsFields);

constexpr json::FieldDesc kMacosFields[] = {
    field<&MacosFingerprintComponents::platform_uuid>("platform_uuid"),
    field<&MacosFingerprintComponents::boot_volume_uuid>("boot_volume_uuid"),
    field<&MacosFingerprintComponents::cpu_brand>("cpu_brand"),
};
constexpr auto kMacos =
    json::record<MacosFingerprintComponents>("MacosFingerprintComponents", kMacosFields);

constexpr json::VariantDesc kComponentShapes[] = {
    json::data_variant("windows", "Windows", kWindows),
    json::data_variant("macos", "Macos", kMacos),
};
// Untagged: each shape is written as its own keys alone.
constexpr auto kComponents = json::enumeration<FingerprintComponents>(
    "FingerprintComponents", kComponentShapes, json::variant_ops<FingerprintComponents>,
    {.style = json::EnumStyle::untagged});

constexpr json::FieldDesc kPayloadFields[] = {
    field<&FingerprintPayload::hash>("hash"),
    field<&FingerprintPayload::components>("components", kComponents),
    field<&FingerprintPayload::os>("os"),
    field<&FingerprintPayload::os_version>("os_version"),
    field<&FingerprintPayload::hostname>("hostname"),
    field<&FingerprintPayload::app_version>("app_version"),
};

}  // namespace

constinit const json::Type<FingerprintPayload> kFingerprintPayloadJson =
    json::record<FingerprintPayload>("FingerprintPayload", kPayloadFields);

void serialize_fingerprint_payload(json::Writer& w, const FingerprintPayload& payload) {
  w.key("payload");
  json::write(w, kFingerprintPayloadJson, payload);
}

}  // namespace kovrin::app
