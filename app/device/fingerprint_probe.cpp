// Collection: the Linux sources behind FingerprintProbe and the SMBIOS table walk.
#include <fmt/format.h>

#include <cstring>

#include "app/device/fingerprint.hpp"
#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/text.hpp"

#if defined(__linux__)
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

namespace kovrin::app {
namespace {

constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr const char* kSmbiosEntryPointPath = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char* kSmbiosTablePath = "/sys/firmware/dmi/tables/DMI";
constexpr const char* kProductUuidPath = "/sys/class/dmi/id/product_uuid";

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// 32 hexadecimal digits as 8-4-4-4-12.
std::string hyphenated(std::string_view hex32) {
  return fmt::format("{}-{}-{}-{}-{}", hex32.substr(0, 8), hex32.substr(8, 4), hex32.substr(12, 4),
                     hex32.substr(16, 4), hex32.substr(20, 12));
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex_digit(s[i])) return false;
  }
  return true;
}

FingerprintError component_error(std::string_view component, std::string message) {
  return {FingerprintError::Kind::component, std::string(component), std::move(message)};
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(byte_at(s, at)) |
         static_cast<std::uint32_t>(byte_at(s, at + 1)) << 8 |
         static_cast<std::uint32_t>(byte_at(s, at + 2)) << 16 |
         static_cast<std::uint32_t>(byte_at(s, at + 3)) << 24;
}

// The SMBIOS UUID of the firmware tables, else the kernel's product UUID; nothing when
// neither is readable and sound (they are usually readable by root only).
std::optional<std::string> firmware_uuid(const FingerprintProbe& probe) {
  auto entry = probe.read_file(kSmbiosEntryPointPath);
  auto table = entry ? probe.read_file(kSmbiosTablePath) : entry;
  if (entry && table) {
    auto raw = smbios_raw_from_sysfs(*entry, *table);
    if (raw) {
      if (auto uuid = smbios_uuid_from_raw(*raw)) return std::move(*uuid);
    }
  }
  if (auto product = probe.read_file(kProductUuidPath)) {
    std::string_view text = trim_ascii(*product);
    if (is_uuid_text(text)) return upper(std::string(text));
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> smbios_uuid_from_raw(std::string_view raw) {
  const std::size_t n = raw.size();
  if (n < 8) return std::unexpected(fmt::format("SMBIOS header 过短 len={}", n));
  const unsigned major = byte_at(raw, 1), minor = byte_at(raw, 2);
  const std::uint64_t table_len = le32(raw, 4);
  if (table_len + 8 > n)
    return std::unexpected(fmt::format("SMBIOS table len={} 超出 buffer {}", table_len, n));
  const std::string_view t = raw.substr(8, table_len);
  const std::size_t len = t.size();

  std::size_t offset = 0;
  std::optional<std::size_t> type1;
  while (offset + 4 <= len) {
    const unsigned type = byte_at(t, offset);
    const std::size_t length = byte_at(t, offset + 1);
    if (length < 4)
      return std::unexpected(fmt::format("SMBIOS 结构 length={} < 4 at offset {}", length, offset));
    if (offset + length > len)
      return std::unexpected(
          fmt::format("SMBIOS 结构越界 offset={} len={} table_len={}", offset, length, len));
    if (type == 1) {
      type1 = offset;
      break;
    }
    // The string set ends at the first pair of zero bytes after the formatted area; the end of
    // table structure (127) is skipped like any other, since some firmware puts data after it.
    std::size_t i = offset + length;
    while (i + 1 < len && !(t[i] == '\0' && t[i + 1] == '\0')) ++i;
    if (i + 1 >= len)
      return std::unexpected(std::string("SMBIOS 结构 string set 未找到 double-null 结尾"));
    offset = i + 2;
  }
  if (!type1) return std::unexpected(std::string("SMBIOS 表里未找到 Type 1 (System Info) 结构"));

  const std::size_t length = byte_at(t, *type1 + 1);
  if (length < 0x18) return std::unexpected(fmt::format("SMBIOS Type 1 length={} < 0x18", length));
  const std::string_view u = t.substr(*type1 + 8, 16);
  // From version 2.6 on, the first three fields are stored little-endian.
  static constexpr int kLittleEndianOrder[16] = {3, 2, 1,  0,  5,  4,  7,  6,
                                                 8, 9, 10, 11, 12, 13, 14, 15};
  const bool little_endian = major > 2 || (major == 2 && minor >= 6);
  std::string out;
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out.push_back('-');
    out += fmt::format(
        "{:02X}", byte_at(u, static_cast<std::size_t>(little_endian ? kLittleEndianOrder[k] : k)));
  }
  return out;
}

std::expected<std::string, std::string> smbios_raw_from_sysfs(std::string_view entry_point,
                                                              std::string_view table) {
  unsigned char major = 0, minor = 0;
  if (entry_point.size() >= 0x18 && entry_point.substr(0, 5) == "_SM3_") {
    major = byte_at(entry_point, 7);
    minor = byte_at(entry_point, 8);
  } else if (entry_point.size() >= 0x1F && entry_point.substr(0, 4) == "_SM_") {
    major = byte_at(entry_point, 6);
    minor = byte_at(entry_point, 7);
  } else {
    return std::unexpected(std::string("SMBIOS entry point 无法识别"));
  }
  if (table.size() > UINT32_MAX) return std::unexpected(std::string("SMBIOS table 过长"));
  const auto len = static_cast<std::uint32_t>(table.size());
  std::string raw;
  raw.reserve(8 + table.size());
  raw.push_back('\0');
  raw.push_back(static_cast<char>(major));
  raw.push_back(static_cast<char>(minor));
  raw.push_back('\0');
  for (int shift = 0; shift < 32; shift += 8)
    raw.push_back(static_cast<char>((len >> shift) & 0xff));
  raw.append(table);
  return raw;
}

std::expected<FingerprintPayload, FingerprintError> collect_windows_fingerprint(
    const FingerprintProbe& probe) {
  if (!probe.read_file || !probe.root_fs_id || !probe.host_name || !probe.os_version)
    return std::unexpected(FingerprintError{FingerprintError::Kind::unsupported_platform, {}, {}});

  auto id_file = probe.read_file(kMachineIdPath);
  if (!id_file)
    return std::unexpected(component_error(
        "machine_guid", fmt::format("read {}: {}", kMachineIdPath, id_file.error())));
  const std::string_view machine_id = trim_ascii(*id_file);
  bool sound = machine_id.size() == 32;
  for (char c : machine_id) sound = sound && is_hex_digit(c);
  if (!sound)
    return std::unexpected(
        component_error("machine_guid", fmt::format("{} 不是 32 位十六进制数字", kMachineIdPath)));

  FingerprintComponents::Windows c;
  c.machine_guid = hyphenated(machine_id);
  c.smbios_uuid = firmware_uuid(probe).value_or(upper(c.machine_guid));

  auto fs_id = probe.root_fs_id();
  if (!fs_id)
    return std::unexpected(
        component_error("system_volume_serial", fmt::format("statfs /: {}", fs_id.error())));
  // The two halves folded into the 32 bits of a volume serial number.
  const auto serial = static_cast<std::uint32_t>(*fs_id ^ (*fs_id >> 32));
  c.system_volume_serial = fmt::format("{:04X}-{:04X}", serial >> 16, serial & 0xffff);

  FingerprintPayload p;
  p.os = std::string(desktop_fingerprint_os());
  p.hash = fingerprint_hash(p.os, c);
  p.components.value = std::move(c);
  p.os_version = probe.os_version();
  p.hostname = probe.host_name();
  p.app_version = std::string(build_version());
  return p;
}

FingerprintProbe system_fingerprint_probe() {
  FingerprintProbe probe;
#if defined(__linux__)
  probe.read_file =
      [](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
  };
  probe.root_fs_id = []() -> std::expected<std::uint64_t, std::string> {
    struct statfs st {};
    if (::statfs("/", &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::uint32_t halves[2];
    static_assert(sizeof(st.f_fsid) == sizeof(halves));
    std::memcpy(halves, &st.f_fsid, sizeof(halves));
    return static_cast<std::uint64_t>(halves[1]) << 32 | halves[0];
  };
  probe.host_name = []() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
  };
  probe.os_version = []() -> std::optional<std::string> {
    struct utsname u {};
    if (::uname(&u) != 0 || u.release[0] == '\0') return std::nullopt;
    return std::string(u.release);
  };
#endif
  return probe;
}

}  // namespace kovrin::app
