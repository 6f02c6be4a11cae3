// The configuration that the service's administrators set for all desktop programs: the
// question types and preset subjects they offer and the synchronisation versions.
//
//   auto config =
//   kovrin::app::deserialize_admin_config(R"({"questionTypes":[{"name":"单选题"}]})");
//   kovrin::app::serialize_admin_config(writer, *config);
//   // {"questionTypes":[{"name":"单选题","level":null,"sortOrder":null}],"presetSubjects":[],
//   //  "syncProtocolVersion":null,"minSupportedVersion":null}
//
// Readers skip keys they do not name, refuse a key given twice, and also take each record as an
// array of its field values, of which only the required ones must be there. Writers write
// compact JSON, every key, an absent value as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

struct AdminConfigQuestionType {
  std::string name;
  std::optional<std::int64_t> level = {};
  std::optional<std::int64_t> sort_order = {};  // key `sortOrder`

  friend bool operator==(const AdminConfigQuestionType&, const AdminConfigQuestionType&) = default;
};

struct AdminConfigPresetSubject {
  std::string title;
  std::optional<std::string> category = {};

  friend bool operator==(const AdminConfigPresetSubject&,
                         const AdminConfigPresetSubject&) = default;
};

struct AdminConfig {
  std::vector<AdminConfigQuestionType> question_types = {};    // key `questionTypes`
  std::vector<AdminConfigPresetSubject> preset_subjects = {};  // key `presetSubjects`
  std::optional<std::uint32_t> sync_protocol_version = {};     // key `syncProtocolVersion`
  std::optional<std::string> min_supported_version = {};       // key `minSupportedVersion`

  friend bool operator==(const AdminConfig&, const AdminConfig&) = default;
};

extern const json::Type<AdminConfig> kAdminConfigJson;

// Reads the JSON text of the configuration (the `data` of the desktop configuration reply).
// Absent lists are empty (null is refused); absent or null versions are none.
std::expected<AdminConfig, json::Error> deserialize_admin_config(std::string_view text);

// Read the JSON text of one of the lists, which must be a JSON array.
std::expected<std::vector<AdminConfigQuestionType>, json::Error>
deserialize_admin_config_question_types(std::string_view text);
std::expected<std::vector<AdminConfigPresetSubject>, json::Error>
deserialize_admin_config_preset_subjects(std::string_view text);

// Write one record: {"name":…,"level":…,"sortOrder":…} and {"title":…,"category":…}.
void serialize_admin_config_question_type(json::Writer& w, const AdminConfigQuestionType& type);
void serialize_admin_config_preset_subject(json::Writer& w,
                                           const AdminConfigPresetSubject& subject);

// Writes the whole configuration, keys `questionTypes`, `presetSubjects`,
// `syncProtocolVersion`, `minSupportedVersion`.
void serialize_admin_config(json::Writer& w, const AdminConfig& config);

}  // namespace kovrin::app
