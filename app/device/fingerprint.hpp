// The device identity fingerprint: a few hardware and system identifiers of this machine and
// one SHA-256 hash over three of them (machine GUID, SMBIOS system UUID, system volume
// serial), cached in "fingerprint-cache.v1.json" in the application configuration folder. The
// hash is an identity, not a secret: it survives reinstalls of the program and changes only
// when one of the three does.
//
//   auto fp = kovrin::app::load_or_collect_fingerprint(*kovrin::app_config_dir());
//   if (!fp) return fail(kovrin::app::fingerprint_error_text(fp.error()));
//   use(fp->hash);
//
// On Linux the desktop collector reads: the machine GUID from /etc/machine-id (as 8-4-4-4-12);
// the SMBIOS UUID from the firmware's DMI tables, else /sys/class/dmi/id/product_uuid, else
// the machine id in its place (those files are usually readable by root only); the volume
// serial from the root file system's id; the host name from gethostname; the system version
// from the kernel release. So collection succeeds wherever /etc/machine-id holds an id. All
// of this comes through FingerprintProbe, which tests replace.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/json/writer.hpp"

namespace kovrin::app {

// The raw identifiers, as collected (not normalised).
struct FingerprintComponents {
  struct Macos {
    std::string platform_uuid;
    std::string boot_volume_uuid;
    std::string cpu_brand;
    bool operator==(const Macos&) const = default;
  };
  // The desktop collector's components (filled from Linux sources on Linux, see above).
  struct Windows {
    std::string machine_guid;
    std::string smbios_uuid;           // 36 upper-case characters, 8-4-4-4-12
    std::string system_volume_serial;  // "XXXX-XXXX", upper-case hexadecimal
    bool operator==(const Windows&) const = default;
  };
  std::variant<Macos, Windows> value;
  bool operator==(const FingerprintComponents&) const = default;
};

// The identity record callers receive and the cache stores. `os` always agrees with the
// variant of `components` (see check_fingerprint_payload).
struct FingerprintPayload {
  std::string hash;  // 64 lower-case hexadecimal digits
  FingerprintComponents components;
  std::string os;
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
  std::string app_version;  // the build's version text
  bool operator==(const FingerprintPayload&) const = default;
};

// The same record as read from JSON, before the invariant test.
struct FingerprintPayloadRaw {
  std::string hash;
  FingerprintComponents components;
  std::string os;
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
  std::string app_version;
};

// The cache file's content.
struct CachedFingerprint {
  std::uint32_t schema_version = 1;
  FingerprintPayload payload;
  std::int64_t created_at_unix = 0;
  bool operator==(const CachedFingerprint&) const = default;
};

// The failure of a collection.
struct FingerprintError {
  enum class Kind { unsupported_platform, component };
  Kind kind = Kind::component;
  std::string component;  // "machine_guid", "smbios_uuid" or "system_volume_serial"
  std::string message;
  bool operator==(const FingerprintError&) const = default;
};

// "采集 {component} 失败：{message}", or the unsupported-platform message.
std::string fingerprint_error_text(const FingerprintError& error);

// The `os` text that goes with the Windows variant: the platform this program is built for.
inline constexpr std::string_view kMacosOs = "macos";
std::string_view desktop_fingerprint_os() noexcept;

// Where the collector reads the machine. Every member must be set.
struct FingerprintProbe {
  // A whole file's bytes, or the system's error text.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> read_file;
  // The root file system's id (statfs f_fsid, both halves), or the system's error text.
  std::function<std::expected<std::uint64_t, std::string>()> root_fs_id;
  // The host name and the system version; nothing when they cannot be read.
  std::function<std::optional<std::string>()> host_name;
  std::function<std::optional<std::string>()> os_version;
};

// The running machine's probe; all members empty on a platform without a collector.
FingerprintProbe system_fingerprint_probe();

// Collects the Windows-variant payload with `os` desktop_fingerprint_os() and the build's
// version. Fails with a component error for the first of the three required identifiers that
// cannot be read, or with the unsupported-platform error for a probe without members; the
// host name and system version are left absent when unreadable.
std::expected<FingerprintPayload, FingerprintError> collect_windows_fingerprint(
    const FingerprintProbe& probe = system_fingerprint_probe());

// The cache from `dir` when it is trusted (schema 1, `os` matching its variant, a hash of 64
// lower-case hexadecimal digits), else a fresh collection, which is then written to the cache
// (a write failure is only logged). The first trusted load in a process, and then at most one
// a day, starts a drift check on a thread of its own that nobody waits for. Fails only when
// collection fails; nothing is written then.
std::expected<FingerprintPayload, FingerprintError> load_or_collect_fingerprint(
    const std::filesystem::path& dir);

// Writes `dir`/fingerprint-cache.v1.json atomically (schema 1, the time now), creating `dir`.
// Gives the system's error of the folder creation or the write.
std::expected<void, std::error_code> write_fingerprint_cache(const std::filesystem::path& dir,
                                                             const FingerprintPayload& payload);

// Collects again and logs a warning when the fresh hash differs from `cached_hash` or when
// collection fails. Tells nobody and changes no file.
void log_fingerprint_drift(std::string cached_hash,
                           const FingerprintProbe& probe = system_fingerprint_probe());

// The payload, or "FingerprintPayload invariant 破坏：…" when `os` does not match the variant:
// "macos" for Macos, desktop_fingerprint_os() for Windows.
std::expected<FingerprintPayload, std::string> check_fingerprint_payload(FingerprintPayloadRaw raw);

// Writes the payload object (keys hash, components, os, os_version, hostname, app_version;
// components as the variant's own three keys, no tag; absent values as null) into `w`.
void serialize_fingerprint_payload(json::Writer& w, const FingerprintPayload& payload);

// Reads one JSON document as a payload or as the cache record: objects (unknown keys ignored,
// repeated keys refused) or arrays of the fields in order; os_version and hostname may be
// missing or null. Gives the reading error's text or the invariant error.
std::expected<FingerprintPayload, std::string> read_fingerprint_payload(std::string_view text);
std::expected<CachedFingerprint, std::string> read_cached_fingerprint(std::string_view text);

// The cache file's text: indented by two spaces, no final line break.
std::string cached_fingerprint_text(const CachedFingerprint& cache);

// Keeps the ASCII hexadecimal digits of `component`, lower-cased.
std::string normalize_fingerprint_component(std::string_view component);

// The hash of the three required identifiers: SHA-256 of
// "v1|<os>|<machine_guid>|<smbios_uuid>|<system_volume_serial>", each normalised.
std::string fingerprint_hash(std::string_view os, const FingerprintComponents::Windows& c);

// The SMBIOS system UUID from raw SMBIOS data laid out as the firmware-table interface gives
// it: an 8-byte header (major version at byte 1, minor at 2, table length little-endian at 4)
// followed by the structure table. Gives the 36-character text or the reason it is missing.
std::expected<std::string, std::string> smbios_uuid_from_raw(std::string_view raw);

// That layout built from the sysfs files: the entry point ("_SM_" or "_SM3_") for the version
// and the DMI structure table.
std::expected<std::string, std::string> smbios_raw_from_sysfs(std::string_view entry_point,
                                                              std::string_view table);

namespace internal {
// Starts `job` so that the caller does not wait for it.
using SpawnFn = std::function<void(std::function<void()> job)>;
void spawn_detached(std::function<void()> job);

// load_or_collect_fingerprint with its probe, drift gate and thread launcher given.
std::expected<FingerprintPayload, FingerprintError> load_or_collect_fingerprint(
    const std::filesystem::path& dir, const FingerprintProbe& probe,
    std::atomic<std::int64_t>& drift_gate, const SpawnFn& spawn);
}  // namespace internal

}  // namespace kovrin::app
