#include "app/ai_model_list/cache_records.hpp"

#include <charconv>
#include <map>

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

constexpr json::FieldOptions kDefaulted{.has_default = true};

constexpr auto kModels = json::list_of(kRemoteModelJson);
constexpr json::FieldDesc kCachedListFields[] = {
    json::field<&CachedList::provider>("provider"),
    json::field<&CachedList::base_url>("base_url", kDefaulted),
    json::field<&CachedList::models>("models", kModels),
    json::field<&CachedList::fetched_at>("fetched_at"),
};
constexpr auto kCachedListJson = json::record<CachedList>("CachedList", kCachedListFields);
constexpr auto kCachedListMap = json::map_of(kCachedListJson);

struct RawCacheFile {
  std::map<std::string, CachedList> entries;
};
constexpr json::FieldDesc kRawCacheFileFields[] = {
    json::field<&RawCacheFile::entries>("entries", kCachedListMap, kDefaulted),
};
constexpr auto kRawCacheFileJson = json::record<RawCacheFile>("CacheFile", kRawCacheFileFields);

// Plain decimal digits of a u64: no sign, no blank, no leading zero except "0" itself.
std::expected<std::uint64_t, json::Error> cache_key_of(std::string_view text) {
  std::uint64_t v = 0;
  const bool digits_only =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  const bool leading_zero = text.size() > 1 && text.front() == '0';
  if (digits_only && !leading_zero) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) return v;
  }
  return std::unexpected(
      json::Error{"invalid value: string \"" + std::string(text) + "\", expected a u64 cache key"});
}

std::expected<CachedLists, json::Error> keyed(std::map<std::string, CachedList> raw) {
  CachedLists out;
  for (auto& [text, list] : raw) {
    auto key = cache_key_of(text);
    if (!key) return std::unexpected(key.error());
    out[*key] = std::move(list);
  }
  return out;
}

}  // namespace

std::expected<CachedLists, json::Error> deserialize_cached_lists(std::string_view text) {
  auto raw = json::from_text(text, kCachedListMap);
  if (!raw) return std::unexpected(raw.error());
  return keyed(std::move(*raw));
}

std::expected<CacheFile, json::Error> deserialize_cache_file(std::string_view text) {
  auto raw = json::from_text(text, kRawCacheFileJson);
  if (!raw) return std::unexpected(raw.error());
  auto entries = keyed(std::move(raw->entries));
  if (!entries) return std::unexpected(entries.error());
  return CacheFile{std::move(*entries)};
}

std::string serialize_cache_file(const CachedLists& entries) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("entries");
  w.begin_object();
  for (const auto& [key, list] : entries) {
    w.key(std::to_string(key));
    w.begin_object();
    w.key("provider");
    w.string(list.provider);
    w.key("base_url");
    w.string(list.base_url);
    w.key("models");
    w.begin_array();
    for (const RemoteModel& m : list.models) serialize_remote_model(w, m);
    w.end_array();
    w.key("fetched_at");
    w.unsigned_integer(list.fetched_at);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace kovrin::app
