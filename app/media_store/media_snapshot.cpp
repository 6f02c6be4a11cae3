/*
 * Converts lists of media snapshot entries to and from JSON through one table of fields, used for
 * both directions so that the written and the accepted form cannot drift apart.
 */
#include "app/media_store/media_snapshot.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// The order here is the order of the keys in the written text and of the four strings in the array
// form, so moving a line changes the format.
constexpr json::FieldDesc kEntryFields[] = {
    json::field<&MediaSnapshotEntry::filename>("filename"),
    json::field<&MediaSnapshotEntry::hash>("hash"),
    json::field<&MediaSnapshotEntry::ext>("ext"),
    json::field<&MediaSnapshotEntry::placement>("placement"),
};
constexpr auto kEntry = json::record<MediaSnapshotEntry>("MediaSnapshotEntry", kEntryFields);
constexpr auto kEntries = json::list_of(kEntry);

}  // namespace

std::string media_snapshot_to_json(const std::vector<MediaSnapshotEntry>& entries) {
  // Only strings are written, so the writer has nothing to refuse.
  return json::to_text(entries, kEntries).value_or("[]");
}

std::expected<std::vector<MediaSnapshotEntry>, json::Error> parse_media_snapshot(
    std::string_view text) {
  return json::from_text(text, kEntries);
}

}  // namespace kovrin::app
