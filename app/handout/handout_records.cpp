#include "app/handout/handout_records.hpp"

#include "app/exam/exam_records.hpp"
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

namespace {

constexpr json::FieldDesc kPlanFields[] = {
    json::field<&HandoutPlanWire::document_kind>("documentKind"),
    json::field<&HandoutPlanWire::document_id>("documentId"),
    json::field<&HandoutPlanWire::title>("title"),
    json::field<&HandoutPlanWire::subject>("subject"),
    json::field<&HandoutPlanWire::answer_display>("answerDisplay", kAnswerDisplayJson),
    json::field<&HandoutPlanWire::show_source>("showSource", {.has_default = true}),
    json::field<&HandoutPlanWire::show_difficulty>("showDifficulty", {.has_default = true}),
    json::field<&HandoutPlanWire::blocks>("blocks", kHandoutBlockListJson),
};

}  // namespace

constexpr json::Type<HandoutPlanWire> kHandoutPlanWireJson =
    json::record<HandoutPlanWire>("HandoutPlanWire", kPlanFields);

namespace {

constexpr json::FieldDesc kManifestFields[] = {
    json::field<&HandoutManifest::plan>("plan", kHandoutPlanWireJson),
    json::field<&HandoutManifest::created_at>("createdAt"),
    json::field<&HandoutManifest::updated_at>("updatedAt"),
};

}  // namespace

constexpr json::Type<HandoutManifest> kHandoutManifestJson =
    json::record<HandoutManifest>("HandoutManifest", kManifestFields);

std::expected<HandoutPlanWire, json::Error> deserialize_handout_plan(std::string_view text) {
  return json::from_text(text, kHandoutPlanWireJson);
}

std::expected<HandoutPlanWire, json::Error> deserialize_handout_plan_args(
    const json::Value& value) {
  return json::from_args(value, kHandoutPlanWireJson);
}

std::expected<HandoutManifest, json::Error> parse_handout_manifest(std::string_view text) {
  return json::from_text(text, kHandoutManifestJson);
}

std::expected<std::string, json::WriteError> handout_manifest_to_pretty_json(
    const HandoutManifest& manifest) {
  return json::to_text(manifest, kHandoutManifestJson, json::Layout::pretty);
}

// The records hold no floats, so the writer cannot fail on them.
std::string serialize_handout_block(const HandoutBlockWire& block) {
  return json::to_text(block, kHandoutBlockWireJson).value_or(std::string());
}

std::string serialize_handout_plan(const HandoutPlanWire& plan) {
  return json::to_text(plan, kHandoutPlanWireJson).value_or(std::string());
}

void serialize_handout_blocks_field(json::Writer& w, const std::vector<HandoutBlockWire>& blocks) {
  w.key("blocks");
  json::write(w, kHandoutBlockListJson, blocks);
}

std::expected<std::vector<HandoutBlockWire>, json::Error> deserialize_handout_blocks(
    std::string_view text) {
  return json::from_text(text, kHandoutBlockListJson);
}

std::expected<std::vector<HandoutBlockWire>, json::Error> deserialize_handout_blocks_args(
    const json::Value& value) {
  return json::from_args(value, kHandoutBlockListJson);
}

}  // namespace kovrin::app
