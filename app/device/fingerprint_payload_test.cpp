#include "app/device/fingerprint_payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using testing::read_ok;
using testing::written_in_object;

std::string cache_text(const FingerprintPayload& payload) {
  return written_in_object(
      [&](json::Writer& w) {
        w.key("schema_version");
        w.integer(1);
        serialize_fingerprint_payload(w, payload);
        w.key("created_at_unix");
        w.integer(1740816309);
      },
      json::Layout::pretty);
}

TEST(FingerprintPayload, WindowsShapeWithoutHostName) {
  const FingerprintPayload p{
      "d1gest",     WindowsFingerprintComponents{"g-u-i-d", "smbios", "C0FFEE"},
      "windows",    "10.0.19045",
      std::nullopt, "0.7.0-594"};
  EXPECT_EQ(cache_text(p),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"payload\": {\n"
            "    \"hash\": \"d1gest\",\n"
            "    \"components\": {\n"
            "      \"machine_guid\": \"g-u-i-d\",\n"
            "      \"smbios_uuid\": \"smbios\",\n"
            "      \"system_volume_serial\": \"C0FFEE\"\n"
            "    },\n"
            "    \"os\": \"windows\",\n"
            "    \"os_version\": \"10.0.19045\",\n"
            "    \"hostname\": null,\n"
            "    \"app_version\": \"0.7.0-594\"\n"
            "  },\n"
            "  \"created_at_unix\": 1740816309\n"
            "}");
}

TEST(FingerprintPayload, MacosShapeWithoutVersion) {
  const FingerprintPayload p{"h",        MacosFingerprintComponents{"P-U", "B-U", "Apple M2"},
                             "macos",    std::nullopt,
                             "mac-mini", "1.0.0"};
  EXPECT_EQ(written_in_object([&](json::Writer& w) { serialize_fingerprint_payload(w, p); }),
            R"({"payload":{"hash":"h","components":{"platform_uuid":"P-U",)"
            R"("boot_volume_uuid":"B-U","cpu_brand":"Apple M2"},"os":"macos",)"
            R"("os_version":null,"hostname":"mac-mini","app_version":"1.0.0"}})");
}

TEST(FingerprintPayload, ReadsBackInItsShape) {
  const FingerprintPayload payloads[] = {
      {"a", WindowsFingerprintComponents{"g", "s", "v"}, "windows", std::nullopt, "h", "1"},
      {"b", MacosFingerprintComponents{"p", "b", "c"}, "macos", "14.2", std::nullopt, "2"},
  };
  for (const FingerprintPayload& p : payloads) {
    const auto text = json::to_text(p, kFingerprintPayloadJson, json::Layout::pretty);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(read_ok(json::from_text(*text, kFingerprintPayloadJson)), p) << *text;
  }
}

}  // namespace
}  // namespace kovrin::app
