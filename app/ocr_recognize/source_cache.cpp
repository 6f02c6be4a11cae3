/*
 * Stores and finds the record that a source file with given bytes was already recognised. The
 * digest of the bytes names a JSON file below the library root, and that path is used for both
 * writing and reading. Reading separates three outcomes: a usable entry, none, and an error text
 * for a file that exists but cannot be read. Broken JSON and a different pipeline version both
 * count as none, so the caller can recognise the document again and overwrite the entry.
 */
#include "app/ocr_recognize/source_cache.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"

namespace kovrin::app {

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(out.size() * 2);
  for (auto b : out) {
    // The high half of the byte comes first, so 0xAF becomes "af" and 32 bytes give 64 digits.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::filesystem::path image_exact_cache_path(const std::filesystem::path& library_root,
                                             std::string_view fingerprint) {
  return library_root / ".index" / "ocr-source-cache" / (std::string(fingerprint) + ".json");
}

namespace internal {

std::string utc_timestamp(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor rounds towards the past, so times before 1970 work too: -1 falls on day -1 and leaves
  // 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Takes either an object with the four keys in any order or an array of exactly four values in the
// order of kKeys. Unknown object keys are ignored, while a repeated key, a missing key or a wrong
// type is an error.
std::expected<ImageExactCache, std::string> parse_image_exact_cache(std::string_view text) {
  auto value = json::parse(text, json::RepeatedKey::refuse);
  if (!value) return std::unexpected(value.error().text());
  // These pointers lead into `value`, which therefore has to live until the fields are copied out.
  const json::Value* fields[4] = {};
  static constexpr std::string_view kKeys[4] = {"fingerprint", "result_ref", "pipeline_version",
                                                "created_at"};
  if (value->is_array()) {
    const auto& arr = value->as_array();
    if (arr.size() != 4)
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct ImageExactCache with 4 elements", arr.size()));
    for (int i = 0; i < 4; ++i) fields[i] = &arr[static_cast<std::size_t>(i)];
  } else if (value->is_object()) {
    for (int i = 0; i < 4; ++i) {
      fields[i] = value->find(kKeys[i]);
      if (!fields[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    }
  } else {
    return std::unexpected(std::string("invalid type: expected struct ImageExactCache"));
  }
  ImageExactCache entry;
  // The null slot keeps the indexes in step with kKeys; index 2 is the number and leaves the loop
  // body before the slot would be used.
  std::string* texts[4] = {&entry.fingerprint, &entry.result_ref, nullptr, &entry.created_at};
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {
      const json::Value& v = *fields[i];
      std::uint64_t n = 0;
      // The parser has two integer kinds, so a non-negative number is accepted from either.
      if (v.kind() == json::ValueKind::unsigned_integer)
        n = v.as_uint();
      else if (v.kind() == json::ValueKind::integer && v.as_int() >= 0)
        n = static_cast<std::uint64_t>(v.as_int());
      else
        return std::unexpected(fmt::format("invalid type for `{}`: expected u32", kKeys[i]));
      // Without this check the cast would wrap: 4294967297 would turn into 1 and pass as the
      // current version.
      if (n > UINT32_MAX)
        return std::unexpected(fmt::format("invalid value for `{}`: expected u32", kKeys[i]));
      entry.pipeline_version = static_cast<std::uint32_t>(n);
      continue;
    }
    if (!fields[i]->is_string())
      return std::unexpected(fmt::format("invalid type for `{}`: expected a string", kKeys[i]));
    *texts[i] = fields[i]->as_string();
  }
  return entry;
}

}  // namespace internal

// The version set here must equal the one read_image_exact_cache accepts; if only one of them
// changes, new entries read back as none.
ImageExactCache new_image_exact_cache_entry(std::string fingerprint, std::string result_ref) {
  return {.fingerprint = std::move(fingerprint),
          .result_ref = std::move(result_ref),
          .pipeline_version = 1,
          .created_at = internal::utc_timestamp(clock_now_unix_seconds())};
}

std::expected<std::optional<ImageExactCache>, std::string> read_image_exact_cache(
    const std::filesystem::path& library_root, std::string_view fingerprint) {
  const auto path = image_exact_cache_path(library_root, fingerprint);
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // A missing file is the ordinary first-time case. Other failures, such as a folder in the
    // file's place, are passed on, because writing a new entry may not cure them.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(fmt::format("读 source cache 失败：{}", bytes.error().message()));
  }
  auto entry = internal::parse_image_exact_cache(*bytes);
  if (!entry) {
    log_warn("kovrin_local_lib::ocr::source_cache",
             fmt::format("解析 source cache 失败：{}", entry.error()), {{"path", path.string()}});
    return std::nullopt;
  }
  // An entry of another version is intact, so it is passed over without a warning.
  if (entry->pipeline_version != 1) return std::nullopt;
  return std::move(*entry);
}

std::expected<void, std::string> write_image_exact_cache(const std::filesystem::path& library_root,
                                                         const ImageExactCache& entry) {
  const auto path = image_exact_cache_path(library_root, entry.fingerprint);
  std::error_code ec;
  // An existing folder is no error, so this can run before each write.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("建 cache 目录失败：{}", ec.message()));
  std::string out;
  json::Writer w(out, json::Layout::pretty);
  w.begin_object();
  w.key("fingerprint");
  w.string(entry.fingerprint);
  w.key("result_ref");
  w.string(entry.result_ref);
  w.key("pipeline_version");
  w.unsigned_integer(entry.pipeline_version);
  w.key("created_at");
  w.string(entry.created_at);
  w.end_object();
  // The text goes to disk only after the writer has reported success, so a failed serialisation
  // leaves an existing entry untouched.
  if (auto ok = w.finish(); !ok)
    return std::unexpected(fmt::format("序列化 source cache 失败：{}", ok.error().message));
  if (auto ok = write_file_atomic(path, out); !ok)
    return std::unexpected(fmt::format("写 source cache 失败：{}", ok.error().message()));
  return {};
}

}  // namespace kovrin::app
