// Records of the small per-library and application stores, as their rows are read back: the
// interface log, the REST API tokens and the media store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovrin::app {

// One row of `interface_log` in interface-log.db.
struct InterfaceLogRow {
  std::int64_t ts = 0;
  std::string source;
  std::string identity;
  std::string tool;
  std::string input_summary;
  std::string result_summary;
  std::int64_t duration_ms = 0;
  std::string status;
  bool operator==(const InterfaceLogRow&) const = default;
};

enum class TokenScope { Read, ReadWrite };

// One row of `rest_api_tokens`. Times are stored as texts.
struct RestApiTokenRow {
  std::int64_t id = 0;
  std::string name;
  TokenScope scope = TokenScope::Read;
  std::string created_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> last_used_at;
  bool operator==(const RestApiTokenRow&) const = default;
};

// One row of `media_objects` in media.db.
struct MediaObject {
  std::string hash;
  std::string ext;
  std::int64_t size = 0;
  std::string mime;
  std::int64_t ref_count = 0;
  bool operator==(const MediaObject&) const = default;
};

// One row of `media_refs` in media.db.
struct MediaRef {
  std::string question_id;
  std::string filename;
  std::string hash;
  bool operator==(const MediaRef&) const = default;
};

}  // namespace kovrin::app
