#include "app/device/fingerprint_payload.hpp"

#include "base/json/codec.hpp"
#include "base/json/variant.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldDesc kMacosFields[] = {
    json::field<&MacosComponents::platform_uuid>("platform_uuid"),
    json::field<&MacosComponents::boot_volume_uuid>("boot_volume_uuid"),
    json::field<&MacosComponents::cpu_brand>("cpu_brand"),
};
constexpr auto kMacos = json::record<MacosComponents>("Macos", kMacosFields);

constexpr json::FieldDesc kWindowsFields[] = {
    json::field<&WindowsComponents::machine_guid>("machine_guid"),
    json::field<&WindowsComponents::smbios_uuid>("smbios_uuid"),
    json::field<&WindowsComponents::system_volume_serial>("system_volume_serial"),
};
constexpr auto kWindows = json::record<WindowsComponents>("Windows", kWindowsFields);

constexpr json::VariantDesc kComponentVariants[] = {
    json::data_variant("Macos", "Macos", kMacos),
    json::data_variant("Windows", "Windows", kWindows),
};

constexpr json::FieldDesc kPayloadFields[] = {
    json::field<&FingerprintPayload::hash>("hash"),
    json::field<&FingerprintPayload::components>("components", kFingerprintComponentsJson),
    json::field<&FingerprintPayload::os>("os"),
    json::field<&FingerprintPayload::os_version>("os_version"),
    json::field<&FingerprintPayload::hostname>("hostname"),
    json::field<&FingerprintPayload::app_version>("app_version"),
};

}  // namespace

constinit const json::Type<FingerprintComponents> kFingerprintComponentsJson =
    json::enumeration<FingerprintComponents>("FingerprintComponents", kComponentVariants,
                                             json::variant_ops<FingerprintComponents>,
                                             {.style = json::EnumStyle::untagged});
constinit const json::Type<FingerprintPayload> kFingerprintPayloadJson =
    json::record<FingerprintPayload>("FingerprintPayload", kPayloadFields);

void serialize_fingerprint_payload(json::Writer& w, const FingerprintPayload& payload) {
  json::write(w, kFingerprintPayloadJson, payload);
}

}  // namespace kovrin::app
