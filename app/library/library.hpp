// The library descriptor record: the content of a library's marker file `.kovrinlib`.
//
//   kovrin::app::LibraryMeta meta{.schema = "0.2", .id = "lib_ssfqgl", .name = "高一数学"};
//
// Plain data; nothing here reads or writes the marker.
#pragma once

#include <optional>
#include <string>

namespace kovrin::app {

struct LibraryMeta {
  std::string schema;  // "0.1" old flat layout, "0.2" one folder items/<id>.q per question
  std::string id;
  std::string name;
  std::string subject;
  std::string stage;
  std::string created_at;  // "YYYY-MM-DDTHH:MM:SSZ", never parsed
  std::optional<std::string> uuid;
  std::optional<std::string> legacy_id;

  friend bool operator==(const LibraryMeta&, const LibraryMeta&) = default;
};

}  // namespace kovrin::app
