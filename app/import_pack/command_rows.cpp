#include "app/import_pack/command_rows.hpp"

#include <string>
#include <vector>

#include "app/dispatch/json_reply.hpp"
#include "app/import_pack/pack_import.hpp"
#include "app/index/search_state.hpp"

namespace kovrin::app {
namespace {

using S = std::string;
using SearchSt = State<"state", SearchState, "SearchState">;
constexpr Runs kBlocking = Runs::async_blocking;

// A pack's outcome; the pairs are [pack id, library id] and [pack id, failure text].
constexpr const json::TypeDesc* kTexts = contract_type<std::vector<S>>;
constexpr json::TypeDesc kTextPairs{
    .kind = json::Kind::sequence, .name = "a sequence", .inner = kTexts};
constexpr json::FieldDesc kImportPackResultFields[] = {
    shape_field("imported", kTexts),
    shape_field("skipped_duplicate", kTexts),
    shape_field("reassigned", &kTextPairs),
    shape_field("failed", &kTextPairs),
};
constexpr json::TypeDesc kImportPackResult = shape("ImportPackResult", kImportPackResultFields);

}  // namespace

// The import writes every question of the pack and holds the open index for its whole run: on
// the blocking pool, answered when it ends.
void register_import_pack_commands(CommandRegistry& r) {
  r.add(command<Arg<"libPath", S>, Arg<"packPath", S>, SearchSt>(
      "import_pack", kBlocking,
      [](S lib_path, S pack_path, SearchState& state) {
        return written_reply(import_pack(state, lib_path, pack_path), serialize_pack_import_result);
      },
      Returns{&kImportPackResult}, Fails{"E-CMD-IO", "E-CMD-LOCK", "E-CMD-IMPORT-PACK"}));
}

}  // namespace kovrin::app
