// The integrity check of a library's shared media store, read-only: pointers (`.mediaref`
// files in the questions' `assets` folders) that cannot be read, pointers whose object is
// missing, and store objects that no readable pointer names.
//
//   for (const auto& issue : kovrin::app::check_media_integrity(library)) report(issue);
//
// Never fails: missing or unreadable folders give nothing. Takes no lock, so an ingest in
// progress may show as an orphan.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovrin::app {

struct StoreIntegrityIssue {
  enum class Kind { Broken, Invalid, Orphan };
  Kind kind = Kind::Broken;
  // Broken and Invalid: the pointer. Orphan: the object file.
  std::filesystem::path path;
  // Broken: where the object should be. Otherwise empty.
  std::filesystem::path expected;
  // Invalid: why the pointer was refused. Orphan: the object's name without its extension.
  std::string detail;

  friend bool operator==(const StoreIntegrityIssue&, const StoreIntegrityIssue&) = default;
};

// Pointers in listing order (invalid and broken ones as found), then orphans in listing
// order. Only files inside the shard folders of `shared/media` are objects.
std::vector<StoreIntegrityIssue> check_media_integrity(const std::filesystem::path& library);

}  // namespace kovrin::app
