/*
 * Describes the media store's commands to the registry: argument names and types, the JSON shape
 * of the reply, the error codes, and a lambda that forwards to the function doing the work. The
 * reply shapes are constants with static storage, since the rows are given their addresses. They
 * mirror by hand what media_commands.cpp builds with reply.set, so a field added or renamed there
 * has to change here as well.
 */
#include "app/media_store/command_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/index/search_state.hpp"
#include "app/media_store/media_commands.hpp"
#include "app/media_store/media_resolve.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using SearchSt = State<"state", SearchState, "SearchState">;
constexpr Runs kAsync = Runs::async_task;

// Where an ingested file went: the shared store, or beside the question ("entity", no hash).
constexpr json::VariantDesc kMediaPlacementNames[] = {
    json::unit_variant("shared"),
    json::unit_variant("entity"),
};
// variant_count is written out by hand and must match the length of kMediaPlacementNames.
constexpr json::TypeDesc kMediaPlacement{.kind = json::Kind::enumeration,
                                         .name = "MediaPlacement",
                                         .variants = kMediaPlacementNames,
                                         .variant_count = 2};
// hash is the one optional field: it is null when the file was placed as "entity".
constexpr json::FieldDesc kMediaIngestFields[] = {
    shape_field("placement", &kMediaPlacement),
    shape_field("logicalName", contract_type<S>),
    shape_field("writtenAt", contract_type<S>),
    shape_field("deduped", contract_type<bool>),
    shape_field("hash", contract_type<std::optional<S>>),
};
constexpr json::TypeDesc kMediaIngest = shape("MediaIngestResult", kMediaIngestFields);

constexpr json::FieldDesc kMediaDbFields[] = {
    shape_field("objects", contract_type<std::uint64_t>),
    shape_field("refs", contract_type<std::uint64_t>),
};
constexpr json::TypeDesc kMediaDb = shape("MediaDbCounts", kMediaDbFields);

// The counts of each kind of bad entry, with the first five paths of each.
constexpr json::FieldDesc kMediaIntegrityFields[] = {
    shape_field("broken", contract_type<std::uint64_t>),
    shape_field("invalid", contract_type<std::uint64_t>),
    shape_field("orphan", contract_type<std::uint64_t>),
    shape_field("brokenExamples", contract_type<Strings>),
    shape_field("invalidExamples", contract_type<Strings>),
    shape_field("orphanExamples", contract_type<Strings>),
};
constexpr json::TypeDesc kMediaIntegrity = shape("MediaIntegrityReport", kMediaIntegrityFields);

}  // namespace

void register_media_store_commands(CommandRegistry& r) {
  // The Arg list and the lambda's parameters pair up by position; four strings in a row would
  // compile in any order, so a swap goes unnoticed by the compiler. The three E-FILE codes come
  // from one kind of ingest error, a failed write, split by errno.
  r.add(
      command<Arg<"library", S>, Arg<"questionId", S>, Arg<"sourcePath", S>, Arg<"logicalName", S>>(
          "ingest_media", kAsync,
          [](S library, S question, S source, S logical) {
            return ingest_media(library, question, source, logical);
          },
          Returns{&kMediaIngest},
          Fails{"E-MEDIA-INGEST-READ", "E-MEDIA-INGEST-SENSITIVE-SOURCE", "E-MEDIA-INGEST-DB",
                "E-MEDIA-INVALID-NAME", "E-MEDIA-NOT-FOUND", "E-FILE-LOCKED", "E-FILE-DISKFULL",
                "E-FILE-WRITE"}));
  r.add(command<Arg<"library", S>>(
      "ensure_media_db", kAsync, [](S library) { return ensure_media_db(library); },
      Returns{&kMediaDb}, Fails{"E-CMD-IO"}));
  // Unlike its neighbours this row also asks for the shared SearchState, which the lambda takes by
  // reference and hands on as a pointer.
  r.add(command<Arg<"library", S>, Arg<"questionId", S>, Arg<"filename", S>, SearchSt>(
      "resolve_media", kAsync,
      [](S library, S question, S file, SearchState& search) {
        return resolve_media(library, question, file, &search);
      },
      Returns{contract_type<std::string>},
      Fails{"E-MEDIA-INVALID-NAME", "E-MEDIA-NOT-FOUND", "E-MEDIA-BROKEN-MEDIAREF"}));
  r.add(command<Arg<"library", S>>(
      "scan_media_integrity", kAsync, [](S library) { return scan_media_integrity(library); },
      Returns{&kMediaIntegrity}, Fails{"E-CMD-IO"}));
}

}  // namespace kovrin::app
