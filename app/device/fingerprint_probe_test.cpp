#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/device/fingerprint.hpp"
#include "base/build_info.hpp"

namespace kovrin::app {
namespace {

// One SMBIOS structure: type, formatted area (after the 4-byte head) and the string-set bytes
// that follow it (two zero bytes when it has no strings).
std::string structure(unsigned char type, std::string formatted, std::string strings = {},
                      int length_override = -1) {
  std::string s;
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(length_override >= 0 ? length_override : 4 + formatted.size()));
  s.append("\x00\x00", 2);  // handle
  s += formatted;
  s += strings.empty() ? std::string("\0\0", 2) : strings;
  return s;
}

const std::string kUuidBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                             16);

// A type 1 structure of 0x1b bytes: 4 string indexes, then the UUID at offset 8.
std::string system_info(std::string uuid = kUuidBytes) {
  return structure(1, std::string("\x01\x02\x03\x04", 4) + uuid + std::string("\x06\x05\x06", 3),
                   std::string("Maker\0Model\0\0", 13));
}

std::string raw_smbios(unsigned char major, unsigned char minor, const std::string& table,
                       std::size_t declared = std::string::npos) {
  std::uint32_t len = declared == std::string::npos ? table.size() : declared;
  std::string raw = {'\0', static_cast<char>(major), static_cast<char>(minor), '\0'};
  for (int shift = 0; shift < 32; shift += 8)
    raw.push_back(static_cast<char>((len >> shift) & 0xff));
  return raw + table;
}

TEST(SmbiosUuidFromRaw, FindsTheSystemInformationUuid) {
  const std::string baseboard = structure(2, std::string(4, '\x01'));  // no strings
  const struct {
    const char* name;
    std::string raw;
    const char* uuid;
  } cases[] = {
      {"2.6 little-endian fields", raw_smbios(2, 6, system_info()),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"3.0 little-endian fields", raw_smbios(3, 0, system_info()),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"2.5 stored order", raw_smbios(2, 5, system_info()), "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"after a structure without strings", raw_smbios(2, 8, baseboard + system_info()),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"after a structure with strings",
       raw_smbios(
           2, 8,
           structure(0, std::string(14, '\x01'), std::string("BIOS\0v1\0\0", 9)) + system_info()),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"past an end-of-table structure", raw_smbios(2, 8, structure(127, "") + system_info()),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"all-zero UUID is kept", raw_smbios(2, 8, system_info(std::string(16, '\0'))),
       "00000000-0000-0000-0000-000000000000"},
      {"buffer longer than the table",
       raw_smbios(2, 8, system_info() + "junk", system_info().size()),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
  };
  for (const auto& c : cases) {
    auto r = smbios_uuid_from_raw(c.raw);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.uuid) << c.name;
  }
}

TEST(SmbiosUuidFromRaw, RefusesBrokenTables) {
  const std::string short_type1 =
      structure(1, std::string("\x01\x02\x03\x04", 4) + kUuidBytes.substr(0, 10));
  const struct {
    const char* name;
    std::string raw;
    const char* error;
  } cases[] = {
      {"short header", std::string("\0\x02\x06", 3), "SMBIOS header 过短 len=3"},
      {"table beyond buffer", raw_smbios(2, 8, system_info(), 100),
       "SMBIOS table len=100 超出 buffer 48"},
      {"no type 1", raw_smbios(2, 8, structure(127, "") + structure(2, "abcd")),
       "SMBIOS 表里未找到 Type 1 (System Info) 结构"},
      {"empty table", raw_smbios(2, 8, ""), "SMBIOS 表里未找到 Type 1 (System Info) 结构"},
      {"length below 4", raw_smbios(2, 8, structure(2, "", "", 3) + system_info()),
       "SMBIOS 结构 length=3 < 4 at offset 0"},
      {"structure beyond table", raw_smbios(2, 8, structure(2, "ab", "", 40)),
       "SMBIOS 结构越界 offset=0 len=40 table_len=8"},
      {"string set without end", raw_smbios(2, 8, structure(2, "abcd", std::string("x\0y", 3))),
       "SMBIOS 结构 string set 未找到 double-null 结尾"},
      {"type 1 too short", raw_smbios(2, 8, short_type1), "SMBIOS Type 1 length=18 < 0x18"},
  };
  for (const auto& c : cases) {
    auto r = smbios_uuid_from_raw(c.raw);
    ASSERT_FALSE(r.has_value()) << c.name << " gave " << *r;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

std::string entry_point(std::string_view anchor, int size, int major_at, unsigned char major,
                        unsigned char minor) {
  std::string ep(size, '\0');
  ep.replace(0, anchor.size(), anchor);
  ep[major_at] = static_cast<char>(major);
  ep[major_at + 1] = static_cast<char>(minor);
  return ep;
}

TEST(SmbiosRawFromSysfs, TakesTheVersionFromEitherEntryPoint) {
  const std::string table = system_info();
  const struct {
    const char* name;
    std::string ep;
    const char* uuid;  // null: the entry point is refused
  } cases[] = {
      {"64-bit entry point", entry_point("_SM3_", 0x18, 7, 3, 2),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"32-bit entry point 2.5", entry_point("_SM_", 0x1f, 6, 2, 5),
       "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"32-bit entry point 2.7", entry_point("_SM_", 0x1f, 6, 2, 7),
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"truncated", entry_point("_SM3_", 0x10, 7, 3, 2), nullptr},
      {"unknown anchor", entry_point("_DMI_", 0x1f, 6, 2, 7), nullptr},
  };
  for (const auto& c : cases) {
    auto raw = smbios_raw_from_sysfs(c.ep, table);
    if (!c.uuid) {
      ASSERT_FALSE(raw.has_value()) << c.name;
      EXPECT_EQ(raw.error(), "SMBIOS entry point 无法识别") << c.name;
      continue;
    }
    ASSERT_TRUE(raw.has_value()) << c.name;
    EXPECT_EQ(smbios_uuid_from_raw(*raw).value_or("?"), c.uuid) << c.name;
  }
}

// A machine described by files and values; a missing file reads as "No such file or directory".
struct FakeMachine {
  std::map<std::string, std::string> files;
  std::expected<std::uint64_t, std::string> fs_id = 0x0000'1111'1A2B'2D66ull;
  std::optional<std::string> host = "teacher-pc";
  std::optional<std::string> version = "6.1.0-18-amd64";

  FingerprintProbe probe() const {
    FingerprintProbe p;
    p.read_file =
        [files =
             files](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
      auto it = files.find(path.string());
      if (it == files.end()) return std::unexpected(std::string("No such file or directory"));
      return it->second;
    };
    p.root_fs_id = [id = fs_id] { return id; };
    p.host_name = [h = host] { return h; };
    p.os_version = [v = version] { return v; };
    return p;
  }
};

constexpr const char* kMachineId = "3f2504e04f8911d39a0c0305e82c3301\n";

TEST(CollectWindowsFingerprint, ComponentsFromTheLinuxSources) {
  const std::string sm3 = entry_point("_SM3_", 0x18, 7, 3, 2);
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    const char* smbios_uuid;
  } cases[] = {
      {"firmware tables",
       {{"/etc/machine-id", kMachineId},
        {"/sys/firmware/dmi/tables/smbios_entry_point", sm3},
        {"/sys/firmware/dmi/tables/DMI", system_info()},
        {"/sys/class/dmi/id/product_uuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n"}},
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"product uuid when the tables are unreadable",
       {{"/etc/machine-id", kMachineId},
        {"/sys/class/dmi/id/product_uuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n"}},
       "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"},
      {"product uuid when the tables are broken",
       {{"/etc/machine-id", kMachineId},
        {"/sys/firmware/dmi/tables/smbios_entry_point", sm3},
        {"/sys/firmware/dmi/tables/DMI", structure(2, "abcd")},
        {"/sys/class/dmi/id/product_uuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}},
       "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"},
      {"machine id when nothing else is readable",
       {{"/etc/machine-id", kMachineId}},
       "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"machine id when the product uuid is malformed",
       {{"/etc/machine-id", kMachineId}, {"/sys/class/dmi/id/product_uuid", "Not Settable"}},
       "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.files = c.files;
    auto fp = collect_windows_fingerprint(m.probe());
    ASSERT_TRUE(fp.has_value()) << c.name << ": " << fingerprint_error_text(fp.error());
    const auto& w = std::get<FingerprintComponents::Windows>(fp->components.value);
    EXPECT_EQ(w.machine_guid, "3f2504e0-4f89-11d3-9a0c-0305e82c3301") << c.name;
    EXPECT_EQ(w.smbios_uuid, c.smbios_uuid) << c.name;
    // 0x00001111 ^ 0x1A2B2D66
    EXPECT_EQ(w.system_volume_serial, "1A2B-3C77") << c.name;
    EXPECT_EQ(fp->os, kBuildPlatform) << c.name;
    EXPECT_EQ(fp->hash, fingerprint_hash(fp->os, w)) << c.name;
    EXPECT_EQ(fp->os_version, "6.1.0-18-amd64") << c.name;
    EXPECT_EQ(fp->hostname, "teacher-pc") << c.name;
    EXPECT_EQ(fp->app_version, build_version()) << c.name;
  }
}

TEST(CollectWindowsFingerprint, OptionalPartsNeverFailACollection) {
  FakeMachine m;
  m.files = {{"/etc/machine-id", kMachineId}};
  m.host.reset();
  m.version.reset();
  auto fp = collect_windows_fingerprint(m.probe());
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->hostname, std::nullopt);
  EXPECT_EQ(fp->os_version, std::nullopt);
}

TEST(CollectWindowsFingerprint, RequiredPartsFailWithTheirComponent) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::expected<std::uint64_t, std::string> fs_id;
    const char* text;
  } cases[] = {
      {"no machine id",
       {},
       1,
       "采集 machine_guid 失败：read /etc/machine-id: No such file or directory"},
      {"empty machine id",
       {{"/etc/machine-id", "\n"}},
       1,
       "采集 machine_guid 失败：/etc/machine-id 不是 32 位十六进制数字"},
      {"machine id not hex",
       {{"/etc/machine-id", "uninitialized\n"}},
       1,
       "采集 machine_guid 失败：/etc/machine-id 不是 32 位十六进制数字"},
      {"root file system unreadable",
       {{"/etc/machine-id", kMachineId}},
       std::unexpected(std::string("Permission denied")),
       "采集 system_volume_serial 失败：statfs /: Permission denied"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.files = c.files;
    m.fs_id = c.fs_id;
    auto fp = collect_windows_fingerprint(m.probe());
    ASSERT_FALSE(fp.has_value()) << c.name;
    EXPECT_EQ(fp.error().kind, FingerprintError::Kind::component) << c.name;
    EXPECT_EQ(fingerprint_error_text(fp.error()), c.text) << c.name;
  }
  auto none = collect_windows_fingerprint(FingerprintProbe{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, FingerprintError::Kind::unsupported_platform);
}

TEST(CollectWindowsFingerprint, ThisMachine) {
  if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  auto fp = collect_windows_fingerprint();
  ASSERT_TRUE(fp.has_value()) << fingerprint_error_text(fp.error());
  const auto& w = std::get<FingerprintComponents::Windows>(fp->components.value);
  EXPECT_EQ(normalize_fingerprint_component(w.machine_guid).size(), 32u);
  EXPECT_EQ(w.smbios_uuid.size(), 36u);
  EXPECT_EQ(w.system_volume_serial.size(), 9u);
  EXPECT_EQ(fp->hash, fingerprint_hash(fp->os, w));
  EXPECT_EQ(collect_windows_fingerprint().value(), *fp) << "collection is stable";
}

}  // namespace
}  // namespace kovrin::app
