/*
 * Describes the configuration and its two record types as constant field tables and runs reading
 * and writing through them. The tables build on each other: records form lists, and the lists are
 * fields of the configuration. The public functions only pick the matching descriptor, so a change
 * to a key, its order or its optionality belongs in the tables and affects both directions.
 */
#include "app/admin_config/admin_config.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// Lets a key be absent, in which case the member keeps its initial value. Whether null is accepted
// depends on the member's type: an optional takes it, a list does not.
constexpr json::FieldOptions kDefaulted{.has_default = true};

// Row order also fixes the array form: ["a", 2] sets level to 2 and leaves sort_order empty.
// Required fields must come first for such short arrays to work.
constexpr json::FieldDesc kQuestionTypeFields[] = {
    json::field<&AdminConfigQuestionType::name>("name"),
    json::field<&AdminConfigQuestionType::level>("level", kDefaulted),
    json::field<&AdminConfigQuestionType::sort_order>("sortOrder", kDefaulted),
};
constexpr auto kQuestionType =
    json::record<AdminConfigQuestionType>("AdminConfigQuestionType", kQuestionTypeFields);
constexpr auto kQuestionTypes = json::list_of(kQuestionType);

constexpr json::FieldDesc kPresetSubjectFields[] = {
    json::field<&AdminConfigPresetSubject::title>("title"),
    json::field<&AdminConfigPresetSubject::category>("category", kDefaulted),
};
constexpr auto kPresetSubject =
    json::record<AdminConfigPresetSubject>("AdminConfigPresetSubject", kPresetSubjectFields);
constexpr auto kPresetSubjects = json::list_of(kPresetSubject);

// The two lists name their descriptor explicitly because their elements are records with tables of
// their own.
constexpr json::FieldDesc kConfigFields[] = {
    json::field<&AdminConfig::question_types>("questionTypes", kQuestionTypes, kDefaulted),
    json::field<&AdminConfig::preset_subjects>("presetSubjects", kPresetSubjects, kDefaulted),
    json::field<&AdminConfig::sync_protocol_version>("syncProtocolVersion", kDefaulted),
    json::field<&AdminConfig::min_supported_version>("minSupportedVersion", kDefaulted),
};

}  // namespace

// Stands outside the unnamed namespace because the header declares it extern, which also gives
// this const object external linkage. constinit guarantees that it is ready before dynamic
// initialisation in other translation units.
constinit const json::Type<AdminConfig> kAdminConfigJson =
    json::record<AdminConfig>("AdminConfig", kConfigFields);

std::expected<AdminConfig, json::Error> deserialize_admin_config(std::string_view text) {
  return json::from_text(text, kAdminConfigJson);
}

std::expected<std::vector<AdminConfigQuestionType>, json::Error>
deserialize_admin_config_question_types(std::string_view text) {
  return json::from_text(text, kQuestionTypes);
}

std::expected<std::vector<AdminConfigPresetSubject>, json::Error>
deserialize_admin_config_preset_subjects(std::string_view text) {
  return json::from_text(text, kPresetSubjects);
}

void serialize_admin_config_question_type(json::Writer& w, const AdminConfigQuestionType& type) {
  json::write(w, kQuestionType, type);
}

void serialize_admin_config_preset_subject(json::Writer& w,
                                           const AdminConfigPresetSubject& subject) {
  json::write(w, kPresetSubject, subject);
}

void serialize_admin_config(json::Writer& w, const AdminConfig& config) {
  json::write(w, kAdminConfigJson, config);
}

}  // namespace kovrin::app
