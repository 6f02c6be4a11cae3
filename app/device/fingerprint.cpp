#include "app/device/fingerprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json/codec.hpp"
#include "base/json/variant.hpp"
#include "base/log.hpp"
#include "base/os.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kTarget = "kovrin_local_lib::device::fingerprint";
constexpr std::string_view kCacheFileName = "fingerprint-cache.v1.json";
constexpr std::int64_t kDriftInterval = 86400;

using Components = FingerprintComponents;
using ComponentsVariant = decltype(Components::value);

constexpr json::FieldDesc kMacosFields[] = {
    json::field<&Components::Macos::platform_uuid>("platform_uuid"),
    json::field<&Components::Macos::boot_volume_uuid>("boot_volume_uuid"),
    json::field<&Components::Macos::cpu_brand>("cpu_brand"),
};
constexpr auto kMacos =
    json::record<Components::Macos>("Macos", kMacosFields, {.struct_variant = true});

constexpr json::FieldDesc kWindowsFields[] = {
    json::field<&Components::Windows::machine_guid>("machine_guid"),
    json::field<&Components::Windows::smbios_uuid>("smbios_uuid"),
    json::field<&Components::Windows::system_volume_serial>("system_volume_serial"),
};
constexpr auto kWindows =
    json::record<Components::Windows>("Windows", kWindowsFields, {.struct_variant = true});

// Read without a tag: macOS first, then Windows.
constexpr json::VariantDesc kComponentVariants[] = {
    json::data_variant("Macos", "", kMacos),
    json::data_variant("Windows", "", kWindows),
};
constexpr json::EnumOps kComponentOps{
    [](const void* p) {
      return json::variant_ops<ComponentsVariant>.index(&static_cast<const Components*>(p)->value);
    },
    [](void* p, int i) {
      return json::variant_ops<ComponentsVariant>.select(&static_cast<Components*>(p)->value, i);
    },
    [](const void* p) {
      return json::variant_ops<ComponentsVariant>.content(
          &static_cast<const Components*>(p)->value);
    }};
constexpr auto kComponents =
    json::enumeration<Components>("FingerprintComponents", kComponentVariants, kComponentOps,
                                  {.style = json::EnumStyle::untagged});

template <class P>
constexpr json::FieldDesc kPayloadFields[] = {
    json::field<&P::hash>("hash"),
    json::field<&P::components>("components", kComponents),
    json::field<&P::os>("os"),
    json::field<&P::os_version>("os_version"),
    json::field<&P::hostname>("hostname"),
    json::field<&P::app_version>("app_version"),
};
constexpr auto kPayload =
    json::record<FingerprintPayload>("FingerprintPayload", kPayloadFields<FingerprintPayload>);
constexpr auto kPayloadRaw = json::record<FingerprintPayloadRaw>(
    "FingerprintPayloadRaw", kPayloadFields<FingerprintPayloadRaw>);

template <class C, auto Payload>
constexpr json::FieldDesc kCacheFields[] = {
    json::field<&C::schema_version>("schema_version"),
    json::field<&C::payload>("payload", *Payload),
    json::field<&C::created_at_unix>("created_at_unix"),
};

// The cache record as read, before the payload's invariant test.
struct CachedFingerprintRaw {
  std::uint32_t schema_version = 0;
  FingerprintPayloadRaw payload;
  std::int64_t created_at_unix = 0;
};
constexpr auto kCache = json::record<CachedFingerprint>("CachedFingerprint",
                                                        kCacheFields<CachedFingerprint, &kPayload>);
constexpr auto kCacheRaw = json::record<CachedFingerprintRaw>(
    "CachedFingerprint", kCacheFields<CachedFingerprintRaw, &kPayloadRaw>);

bool is_lower_hex_64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::int64_t now_unix_seconds() { return std::max<std::int64_t>(0, clock_now_unix_seconds()); }

// The cache in `dir` when it reads and is trusted.
std::optional<FingerprintPayload> trusted_cache(const std::filesystem::path& dir) {
  auto bytes = read_file_bytes(dir / kCacheFileName);
  if (!bytes) return std::nullopt;
  auto cache = read_cached_fingerprint(*bytes);
  if (!cache || cache->schema_version != 1 || !is_lower_hex_64(cache->payload.hash))
    return std::nullopt;
  return std::move(cache->payload);  // its os matches its variant: the reader checked that
}

// True for the one caller that claims the next drift check.
bool claim_drift_check(std::atomic<std::int64_t>& gate) {
  const std::int64_t now = now_unix_seconds();
  std::int64_t last = gate.load();
  const std::int64_t elapsed = now > last ? now - last : 0;
  return elapsed >= kDriftInterval && gate.compare_exchange_strong(last, now);
}

std::atomic<std::int64_t> g_drift_gate{0};

}  // namespace

std::string fingerprint_error_text(const FingerprintError& error) {
  if (error.kind == FingerprintError::Kind::unsupported_platform)
    return "当前平台暂不支持采集设备指纹（仅支持 Linux、macOS 与 Windows）";
  return fmt::format("采集 {} 失败：{}", error.component, error.message);
}

std::string_view desktop_fingerprint_os() noexcept { return kBuildPlatform; }

std::string normalize_fingerprint_component(std::string_view component) {
  std::string out;
  for (char c : component) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out.push_back(c);
    else if (c >= 'A' && c <= 'F')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

std::string fingerprint_hash(std::string_view os, const FingerprintComponents::Windows& c) {
  return sha256_hex(fmt::format("v1|{}|{}|{}|{}", os,
                                normalize_fingerprint_component(c.machine_guid),
                                normalize_fingerprint_component(c.smbios_uuid),
                                normalize_fingerprint_component(c.system_volume_serial)));
}

std::expected<FingerprintPayload, std::string> check_fingerprint_payload(
    FingerprintPayloadRaw raw) {
  const bool macos = std::holds_alternative<FingerprintComponents::Macos>(raw.components.value);
  const std::string_view expected = macos ? kMacosOs : desktop_fingerprint_os();
  if (raw.os != expected)
    return std::unexpected(std::string(
        "FingerprintPayload invariant 破坏：`os` 与 `components` 变体不一致（缓存或上游 payload "
        "被篡改）"));
  return FingerprintPayload{std::move(raw.hash),     std::move(raw.components),
                            std::move(raw.os),       std::move(raw.os_version),
                            std::move(raw.hostname), std::move(raw.app_version)};
}

void serialize_fingerprint_payload(json::Writer& w, const FingerprintPayload& payload) {
  json::write(w, kPayload, payload);
}

std::expected<FingerprintPayload, std::string> read_fingerprint_payload(std::string_view text) {
  auto raw = json::from_text(text, kPayloadRaw);
  if (!raw) return std::unexpected(raw.error().text());
  return check_fingerprint_payload(std::move(*raw));
}

std::expected<CachedFingerprint, std::string> read_cached_fingerprint(std::string_view text) {
  auto raw = json::from_text(text, kCacheRaw);
  if (!raw) return std::unexpected(raw.error().text());
  auto payload = check_fingerprint_payload(std::move(raw->payload));
  if (!payload) return std::unexpected(std::move(payload.error()));
  return CachedFingerprint{raw->schema_version, std::move(*payload), raw->created_at_unix};
}

std::string cached_fingerprint_text(const CachedFingerprint& cache) {
  // Only texts and integers: the writer has nothing it could refuse.
  return json::to_text(cache, kCache, json::Layout::pretty).value_or(std::string());
}

std::expected<void, std::error_code> write_fingerprint_cache(const std::filesystem::path& dir,
                                                             const FingerprintPayload& payload) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  auto text = json::to_text(CachedFingerprint{1, payload, now_unix_seconds()}, kCache,
                            json::Layout::pretty);
  if (!text) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return write_file_atomic(dir / kCacheFileName, *text);
}

void log_fingerprint_drift(std::string cached_hash, const FingerprintProbe& probe) {
  auto fresh = collect_windows_fingerprint(probe);
  if (!fresh) {
    log_warn(kTarget, "漂移探测采集失败（忽略）", {{"err", fingerprint_error_text(fresh.error())}});
    return;
  }
  if (fresh->hash == cached_hash) return;
  log_warn(kTarget, "检测到设备指纹漂移，刷新端点尚未提供，仅记录",
           {{"cached_hash", std::move(cached_hash)}, {"fresh_hash", fresh->hash}});
}

namespace internal {

void spawn_detached(std::function<void()> job) {
  // A background check that fails changes nothing for the caller.
  start_logged_detached_thread(kTarget, "fingerprint drift check", std::move(job));
}

std::expected<FingerprintPayload, FingerprintError> load_or_collect_fingerprint(
    const std::filesystem::path& dir, const FingerprintProbe& probe,
    std::atomic<std::int64_t>& drift_gate, const SpawnFn& spawn) {
  if (auto cached = trusted_cache(dir)) {
    if (claim_drift_check(drift_gate))
      spawn([hash = cached->hash, probe] { log_fingerprint_drift(hash, probe); });
    return std::move(*cached);
  }
  auto fresh = collect_windows_fingerprint(probe);
  if (!fresh) return fresh;
  if (auto written = write_fingerprint_cache(dir, *fresh); !written)
    log_warn(kTarget, "首次指纹缓存写盘失败（忽略）", {{"err", written.error().message()}});
  return fresh;
}

}  // namespace internal

std::expected<FingerprintPayload, FingerprintError> load_or_collect_fingerprint(
    const std::filesystem::path& dir) {
  return internal::load_or_collect_fingerprint(dir, system_fingerprint_probe(), g_drift_gate,
                                               &internal::spawn_detached);
}

}  // namespace kovrin::app
