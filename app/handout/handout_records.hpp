// JSON form of a handout block and of the block list of a handout plan.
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

#include <expected>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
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

}  // namespace kovrin::app
