#include "app/handout/handout_records.hpp"

#include "base/json/variant.hpp"

namespace kovrin::app {

namespace {

constexpr json::RecordOptions kVariant{.struct_variant = true};

constexpr json::FieldDesc kCoverFields[] = {
    json::field<&HandoutCover::subtitle>("subtitle"),
};
constexpr json::FieldDesc kHeadingFields[] = {
    json::field<&HandoutHeading::text>("text"),
    json::field<&HandoutHeading::level>("level"),
};
constexpr json::FieldDesc kSummaryFields[] = {
    json::field<&HandoutKnowledgeSummary::text>("text"),
};
constexpr json::FieldDesc kExampleFields[] = {
    json::field<&HandoutExample::qid>("qid"),
    json::field<&HandoutExample::variation_qids>("variationQids", {.has_default = true}),
};
constexpr json::FieldDesc kPracticeFields[] = {
    json::field<&HandoutPractice::qids>("qids"),
};

constexpr auto kCover =
    json::record<HandoutCover>("HandoutBlockWire::Cover", kCoverFields, kVariant);
constexpr auto kHeading =
    json::record<HandoutHeading>("HandoutBlockWire::Heading", kHeadingFields, kVariant);
constexpr auto kSummary = json::record<HandoutKnowledgeSummary>(
    "HandoutBlockWire::KnowledgeSummary", kSummaryFields, kVariant);
constexpr auto kExample =
    json::record<HandoutExample>("HandoutBlockWire::Example", kExampleFields, kVariant);
constexpr auto kPractice =
    json::record<HandoutPractice>("HandoutBlockWire::Practice", kPracticeFields, kVariant);

constexpr json::VariantDesc kKinds[] = {
    json::data_variant("cover", "Cover", kCover),
    json::data_variant("heading", "Heading", kHeading),
    json::data_variant("knowledgeSummary", "KnowledgeSummary", kSummary),
    json::data_variant("example", "Example", kExample),
    json::data_variant("practice", "Practice", kPractice),
    json::unit_variant("pageBreak", "PageBreak"),
};

}  // namespace

constexpr json::Type<HandoutBlockWire> kHandoutBlockWireJson = json::enumeration<HandoutBlockWire>(
    "HandoutBlockWire", kKinds, json::variant_ops<HandoutBlockWire>,
    {.style = json::EnumStyle::internal, .tag = "kind"});
constexpr json::Type<std::vector<HandoutBlockWire>> kHandoutBlockListJson =
    json::list_of(kHandoutBlockWireJson);

std::expected<std::vector<HandoutBlockWire>, json::Error> deserialize_handout_blocks(
    std::string_view text) {
  return json::from_text(text, kHandoutBlockListJson);
}

std::expected<std::vector<HandoutBlockWire>, json::Error> deserialize_handout_blocks_args(
    const json::Value& value) {
  return json::from_args(value, kHandoutBlockListJson);
}

}  // namespace kovrin::app
