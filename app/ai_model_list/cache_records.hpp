// The records of the model-list cache file `ai-model-list-cache.json`:
//   {"entries":{"<cache key, decimal
//   u64>":{"provider":…,"base_url":…,"models":[…],"fetched_at":…}}}
//
//   auto file = kovrin::app::deserialize_cache_file(text);
//   if (file) for (auto& [key, list] : file->entries) use(key, list);
//
// Reading is strict: a repeated field, a missing `provider`, `models` or `fetched_at`, a wrong
// type, a map key that is not plain decimal digits of an unsigned 64-bit number, or anything
// but white space after the value fails the whole text with the JSON reader's error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ai/remote_model.hpp"
#include "base/json/error.hpp"

namespace kovrin::app {

struct CachedList {
  std::string provider;  // the provider ident
  std::string base_url;  // empty for providers with a fixed base
  std::vector<RemoteModel> models;
  std::uint64_t fetched_at = 0;  // Unix seconds
  friend bool operator==(const CachedList&, const CachedList&) = default;
};

using CachedLists = std::unordered_map<std::uint64_t, CachedList>;

struct CacheFile {
  CachedLists entries;  // empty when `entries` is absent
};

// Reads the map of cached lists (the value of `entries`) from JSON text; only white space may
// follow it. A key that occurs twice keeps the later entry.
std::expected<CachedLists, json::Error> deserialize_cached_lists(std::string_view text);

// Reads a whole cache file.
std::expected<CacheFile, json::Error> deserialize_cache_file(std::string_view text);

// The compact text of a cache file holding `entries` (in any order).
std::string serialize_cache_file(const CachedLists& entries);

}  // namespace kovrin::app
