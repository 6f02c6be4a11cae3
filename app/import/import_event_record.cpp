/*
 * Maps the record to and from JSON through a single field table, so writing and reading share the
 * same keys.
 */
#include "app/import/import_event_record.hpp"

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {
namespace {

using json::field;

// Order matters: keys are written in it, and a line given as an array is read in it, so
// ["t","e","web",2,"d"] puts "t" in ts and "d" in detail.
constexpr json::FieldDesc kEventFields[] = {
    field<&ImportEventRecord::ts>("ts"),
    field<&ImportEventRecord::event>("event"),
    field<&ImportEventRecord::source_type>("source_type"),
    field<&ImportEventRecord::count>("count"),
    field<&ImportEventRecord::detail>("detail"),
};
constexpr auto kEvent = json::record<ImportEventRecord>("ImportEventRecord", kEventFields);

}  // namespace

void serialize_import_event_record(json::Writer& w, const ImportEventRecord& record) {
  json::write(w, kEvent, record);
}

std::expected<ImportEventRecord, json::Error> deserialize_import_event_record(
    std::string_view text) {
  return json::from_text(text, kEvent);
}

}  // namespace kovrin::app
