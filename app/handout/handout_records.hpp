// JSON forms of a handout: its blocks, its plan as exchanged with the interface and its stored
// record (`<library>/handouts/<id>.json`), written pretty for the file and compact for replies.
//
//   auto blocks = kovrin::app::deserialize_handout_blocks(
//       R"([{"kind":"cover"}, ["heading","一、函数",1], {"kind":"pageBreak"}])");
//   auto text = kovrin::json::to_text(*blocks, kovrin::app::kHandoutBlockListJson);
//   // [{"kind":"cover","subtitle":null},{"kind":"heading","text":"一、函数","level":1},
//   //  {"kind":"pageBreak"}]
//
// A block is an object whose member `kind` ("cover", "heading", "knowledgeSummary",
// "example", "practice", "pageBreak") may stand anywhere among the kind's fields, or an array
// of the kind followed by the field values. The readers apply no range or count checks; the
// plan's validation does. Failures are the JSON layer's errors, e.g. "missing field `kind`",
// "invalid length 0, expected struct variant HandoutBlockWire::Cover with 1 element".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/writer.hpp"
#include "src/handout_plan.hpp"

namespace kovrin::app {

// The wire form of a block is the plan's own block.
using HandoutBlockWire = kovrin::HandoutBlock;

// Descriptors, for the handout plan record that holds the list under `blocks`. Writing gives
// `kind` first, then every field of the kind (a missing subtitle as null, `variationQids`
// always); a page break is {"kind":"pageBreak"}.
extern const json::Type<HandoutBlockWire> kHandoutBlockWireJson;
extern const json::Type<std::vector<HandoutBlockWire>> kHandoutBlockListJson;

// The blocks of a handout plan from JSON text (the value of `blocks`): a JSON array of blocks,
// read in order; the first bad block fails the whole list.
std::expected<std::vector<HandoutBlockWire>, json::Error> deserialize_handout_blocks(
    std::string_view text);

// The same from the `blocks` argument of a command.
std::expected<std::vector<HandoutBlockWire>, json::Error> deserialize_handout_blocks_args(
    const json::Value& value);

// A handout plan as the interface sends it and as it is stored. Read with members in any order
// (unknown ones skipped, a repeated one refused); `documentId` absent or null is none, the two
// flags default to false (null is a type error); the other members are required. Written with
// every member in this order, `documentId` null when none.
struct HandoutPlanWire {
  std::string document_kind;                             // `documentKind`; only "handout" is used
  std::optional<std::string> document_id;                // `documentId`
  std::string title;                                     // `title`
  std::string subject;                                   // `subject`
  AnswerDisplay answer_display = AnswerDisplay::Hidden;  // `answerDisplay`
  bool show_source = false;                              // `showSource`
  bool show_difficulty = false;                          // `showDifficulty`
  std::vector<HandoutBlockWire> blocks;                  // `blocks`
};

// The stored record: `plan`, `createdAt`, `updatedAt` (whole seconds since 1970-01-01 UTC of
// the first and the last save), all required.
struct HandoutManifest {
  HandoutPlanWire plan;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

extern const json::Type<HandoutPlanWire> kHandoutPlanWireJson;
extern const json::Type<HandoutManifest> kHandoutManifestJson;

// A plan object from JSON text, and from a command's argument value.
std::expected<HandoutPlanWire, json::Error> deserialize_handout_plan(std::string_view text);
std::expected<HandoutPlanWire, json::Error> deserialize_handout_plan_args(const json::Value& value);

// A whole record from JSON text; only white space may follow its closing brace.
std::expected<HandoutManifest, json::Error> parse_handout_manifest(std::string_view text);

// The bytes of the stored file: two-space indentation, ": " after names, empty lists as [],
// no line feed after the last brace. Fails only when the JSON writer does.
std::expected<std::string, json::WriteError> handout_manifest_to_pretty_json(
    const HandoutManifest& manifest);

// Compact forms: one block, and a whole plan (the reply of loading a handout).
std::string serialize_handout_block(const HandoutBlockWire& block);
std::string serialize_handout_plan(const HandoutPlanWire& plan);
// Writes the member `blocks` (a compact array of blocks) into the object `w` is writing.
void serialize_handout_blocks_field(json::Writer& w, const std::vector<HandoutBlockWire>& blocks);

}  // namespace kovrin::app
