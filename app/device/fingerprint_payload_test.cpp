#include <gtest/gtest.h>

#include "app/device/fingerprint.hpp"
#include "app/testing/json_cases.hpp"

namespace kovrin::app {
namespace {

const FingerprintPayload kWindows{
    .hash = "9f2c0000000000000000000000000000000000000000000000000000000000a1",
    .components = {FingerprintComponents::Windows{"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}",
                                                  "33221100-5544-7766-8899-AABBCCDDEEFF",
                                                  "1A2B-3C4D"}},
    .os = "windows",
    .os_version = "10.0.22631.3447",
    .hostname = std::nullopt,
    .app_version = "0.7.0-594"};

std::string written(const FingerprintPayload& p, json::Layout layout) {
  return testing::written([&](json::Writer& w) { serialize_fingerprint_payload(w, p); }, layout);
}

TEST(FingerprintPayloadJson, CompactWithUntaggedComponents) {
  EXPECT_EQ(
      written(kWindows, json::Layout::compact),
      R"({"hash":"9f2c0000000000000000000000000000000000000000000000000000000000a1",)"
      R"("components":{"machine_guid":"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}",)"
      R"("smbios_uuid":"33221100-5544-7766-8899-AABBCCDDEEFF","system_volume_serial":"1A2B-3C4D"},)"
      R"("os":"windows","os_version":"10.0.22631.3447","hostname":null,"app_version":"0.7.0-594"})");
  FingerprintPayload mac{.hash = "h",
                         .components = {FingerprintComponents::Macos{"P", "B", "Apple M2"}},
                         .os = "macos",
                         .os_version = std::nullopt,
                         .hostname = std::nullopt,
                         .app_version = "v"};
  EXPECT_EQ(
      written(mac, json::Layout::compact),
      R"({"hash":"h","components":{"platform_uuid":"P","boot_volume_uuid":"B","cpu_brand":"Apple M2"},)"
      R"("os":"macos","os_version":null,"hostname":null,"app_version":"v"})");
}

TEST(FingerprintPayloadJson, IndentedAsTheWriterIsSetUp) {
  FingerprintPayload p = kWindows;
  p.hash = "h";
  p.hostname = "教研室-PC";
  EXPECT_EQ(written(p, json::Layout::pretty),
            "{\n"
            "  \"hash\": \"h\",\n"
            "  \"components\": {\n"
            "    \"machine_guid\": \"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\",\n"
            "    \"smbios_uuid\": \"33221100-5544-7766-8899-AABBCCDDEEFF\",\n"
            "    \"system_volume_serial\": \"1A2B-3C4D\"\n"
            "  },\n"
            "  \"os\": \"windows\",\n"
            "  \"os_version\": \"10.0.22631.3447\",\n"
            "  \"hostname\": \"教研室-PC\",\n"
            "  \"app_version\": \"0.7.0-594\"\n"
            "}");
}

TEST(FingerprintPayloadJson, WritesInsideAnEnclosingObject) {
  EXPECT_EQ(testing::written_in_object([](json::Writer& w) {
              w.key("schema_version");
              w.unsigned_integer(1);
              w.key("payload");
              serialize_fingerprint_payload(
                  w, {.hash = "h",
                      .components = {FingerprintComponents::Macos{"a", "b", "c"}},
                      .os = "macos",
                      .os_version = std::nullopt,
                      .hostname = std::nullopt,
                      .app_version = "v"});
              w.key("created_at_unix");
              w.integer(0);
            }),
            R"({"schema_version":1,"payload":{"hash":"h","components":{"platform_uuid":"a",)"
            R"("boot_volume_uuid":"b","cpu_brand":"c"},"os":"macos","os_version":null,)"
            R"("hostname":null,"app_version":"v"},"created_at_unix":0})");
}

}  // namespace
}  // namespace kovrin::app
