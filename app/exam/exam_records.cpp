/*
 * Holds the JSON descriptions of the exam records and the readers and writers built on them. Field
 * and name tables are put together into types, and larger types refer to smaller ones, so items
 * come before groups and groups before lists of groups. A reader hands its input and one of these
 * types to the JSON library, by way of text, value or arguments. The list and template writers go
 * through two shared helpers, so their text and value forms agree.
 */
#include "app/exam/exam_records.hpp"

#include "base/json/reader.hpp"

namespace kovrin::app {

namespace {

// The order also gives the positions in the array form: ["q-1",60] is question q-1 with 60 points
// and the default spacing.
constexpr json::FieldDesc kItemFields[] = {
    json::field<&ExamItemWire::qid>("qid"),
    json::field<&ExamItemWire::score>("score"),
    json::field<&ExamItemWire::spacing_after_mm>("spacingAfterMm", {.has_default = true}),
};

// None of the three has a default, so a layout without sealline is refused with "missing field
// `sealline`".
constexpr json::FieldDesc kLayoutFields[] = {
    json::field<&ExamLayoutWire::paper>("paper"),
    json::field<&ExamLayoutWire::title_preset>("titlePreset"),
    json::field<&ExamLayoutWire::sealline>("sealline"),
};

// The entries carry no enumerator, so they match ExamScenario by position. Reordering a table, or
// adding a name in another place than in the enum, would give values the wrong names. The same
// holds for the tables below.
constexpr json::VariantDesc kScenarioNames[] = {
    json::unit_variant("gaokao-standard"),    json::unit_variant("school-standard"),
    json::unit_variant("daily-practice"),     json::unit_variant("workbook"),
    json::unit_variant("mistake-collection"),
};
constexpr json::VariantDesc kTitlePresetNames[] = {
    json::unit_variant("standard"),
    json::unit_variant("compact"),
    json::unit_variant("minimal"),
};
// The exact JSON names. The variant text inside a plan does not pass through here;
// parse_exam_variant reads it more leniently.
constexpr json::VariantDesc kVariantNames[] = {
    json::unit_variant("student"),
    json::unit_variant("teacher"),
    json::unit_variant("answersOnly"),
    json::unit_variant("mixed"),
};
constexpr json::VariantDesc kStatusNames[] = {
    json::unit_variant("draft"),
    json::unit_variant("archived"),
};
constexpr json::VariantDesc kAnswerDisplayNames[] = {
    json::unit_variant("hidden"),
    json::unit_variant("inline"),
    json::unit_variant("appendix"),
};

}  // namespace

constexpr json::Type<ExamItemWire> kExamItemWireJson =
    json::record<ExamItemWire>("ExamItemWire", kItemFields);
// Needed as a type of its own because the group table below refers to it.
constexpr json::Type<std::vector<ExamItemWire>> kExamItemListJson =
    json::list_of(kExamItemWireJson);

namespace {
// The items need an explicit type, as they are records described here; title and instruction use
// the library's own. An object without an instruction is accepted, since the member is optional.
constexpr json::FieldDesc kGroupFields[] = {
    json::field<&ExamGroupWire::title>("title"),
    json::field<&ExamGroupWire::instruction>("instruction"),
    json::field<&ExamGroupWire::items>("items", kExamItemListJson),
};
}  // namespace

constexpr json::Type<ExamGroupWire> kExamGroupWireJson =
    json::record<ExamGroupWire>("ExamGroupWire", kGroupFields);
// Used by the group readers and also by the plan's groups field, so a change here alters the plan
// format too.
constexpr json::Type<std::vector<ExamGroupWire>> kExamGroupListJson =
    json::list_of(kExamGroupWireJson);
constexpr json::Type<ExamLayoutWire> kExamLayoutWireJson =
    json::record<ExamLayoutWire>("ExamLayoutWire", kLayoutFields);
// Reads null as no layout. The plan's layout field uses this type and adds a default, so there the
// key may also be missing.
constexpr json::Type<std::optional<ExamLayoutWire>> kOptionalExamLayoutJson =
    json::optional_of(kExamLayoutWireJson);
constexpr json::Type<ExamScenario> kExamScenarioJson =
    json::enumeration<ExamScenario>("ExamScenario", kScenarioNames);
constexpr json::Type<TitlePreset> kTitlePresetJson =
    json::enumeration<TitlePreset>("TitlePreset", kTitlePresetNames);
constexpr json::Type<ExamVariant> kExamVariantJson =
    json::enumeration<ExamVariant>("ExamVariant", kVariantNames);
constexpr json::Type<ExamStatus> kExamStatusJson =
    json::enumeration<ExamStatus>("ExamStatus", kStatusNames);
constexpr json::Type<AnswerDisplay> kAnswerDisplayJson =
    json::enumeration<AnswerDisplay>("AnswerDisplay", kAnswerDisplayNames);
// The optional forms let a caller pass null for "not chosen"; an unknown name is still an error.
constexpr json::Type<std::optional<ExamScenario>> kOptionalExamScenarioJson =
    json::optional_of(kExamScenarioJson);
constexpr json::Type<std::optional<TitlePreset>> kOptionalTitlePresetJson =
    json::optional_of(kTitlePresetJson);
constexpr json::Type<std::optional<ExamVariant>> kOptionalExamVariantJson =
    json::optional_of(kExamVariantJson);

std::expected<std::vector<ExamItemWire>, json::Error> deserialize_exam_items_value(
    const json::Value& value) {
  return json::from_value(value, kExamItemListJson);
}

// Text readers see the raw input and can refuse a repeated key. The value and argument readers get
// parsed data, where repeats have already collapsed into one.
std::expected<std::vector<ExamItemWire>, json::Error> deserialize_exam_items_json(
    std::string_view text) {
  return json::from_text(text, kExamItemListJson);
}

std::expected<std::vector<ExamItemWire>, json::Error> deserialize_exam_items_args(
    const json::Value& value) {
  return json::from_args(value, kExamItemListJson);
}

std::expected<std::vector<ExamGroupWire>, json::Error> deserialize_exam_groups_json(
    std::string_view text) {
  return json::from_text(text, kExamGroupListJson);
}

std::expected<std::vector<ExamGroupWire>, json::Error> deserialize_exam_groups_args(
    const json::Value& value) {
  return json::from_args(value, kExamGroupListJson);
}

// Success has two forms here: a layout, or an empty optional for null. Test the outer result for
// errors before looking at the inner one.
std::expected<std::optional<ExamLayoutWire>, json::Error> deserialize_exam_layout_wire_value(
    const json::Value& value) {
  return json::from_value(value, kOptionalExamLayoutJson);
}

std::expected<std::optional<ExamLayoutWire>, json::Error> deserialize_exam_layout_wire_json(
    std::string_view text) {
  return json::from_text(text, kOptionalExamLayoutJson);
}

std::expected<std::optional<ExamLayoutWire>, json::Error> deserialize_exam_layout_wire_args(
    const json::Value& value) {
  return json::from_args(value, kOptionalExamLayoutJson);
}

// The text is JSON, so a name needs its quotes: "workbook" in quotes is read, the bare word is not
// JSON at all.
std::expected<std::optional<ExamScenario>, json::Error> deserialize_optional_exam_scenario(
    std::string_view text) {
  return json::from_text(text, kOptionalExamScenarioJson);
}

std::expected<std::optional<TitlePreset>, json::Error> deserialize_optional_title_preset(
    std::string_view text) {
  return json::from_text(text, kOptionalTitlePresetJson);
}

std::expected<std::optional<ExamVariant>, json::Error> deserialize_optional_exam_variant(
    std::string_view text) {
  return json::from_text(text, kOptionalExamVariantJson);
}

// Takes the name as an already parsed string value, so no quoting is involved.
std::expected<std::optional<ExamScenario>, json::Error> deserialize_exam_scenario_args(
    const json::Value& value) {
  return json::from_args(value, kOptionalExamScenarioJson);
}

std::expected<std::optional<TitlePreset>, json::Error> deserialize_title_preset_args(
    const json::Value& value) {
  return json::from_args(value, kOptionalTitlePresetJson);
}

std::expected<std::optional<ExamVariant>, json::Error> deserialize_exam_variant_args(
    const json::Value& value) {
  return json::from_args(value, kOptionalExamVariantJson);
}

namespace {

constexpr json::Type<std::vector<std::string>> kQidListJson =
    json::Builtin<std::vector<std::string>>::value;
// Keeps null and [] apart: null says no comparison was possible, an empty array that nothing
// changed.
constexpr json::Type<std::optional<std::vector<std::string>>> kOptionalQidListJson =
    json::optional_of(kQidListJson);

// Has no driftedQids, so a draft entry is written without that key even if the member is set.
constexpr json::FieldDesc kDraftListItemFields[] = {
    json::field<&ExamListItem::exam_id>("examId"),
    json::field<&ExamListItem::name>("name"),
    json::field<&ExamListItem::subject>("subject"),
    json::field<&ExamListItem::total_score>("totalScore"),
    json::field<&ExamListItem::item_count>("itemCount"),
    json::field<&ExamListItem::status>("status", kExamStatusJson),
    json::field<&ExamListItem::updated_at>("updatedAt"),
};
// The seven draft keys plus driftedQids. The tables are separate, so a key meant for both lists
// must be added to both. A missing drift list is written as null, not left out.
constexpr json::FieldDesc kArchiveListItemFields[] = {
    json::field<&ExamListItem::exam_id>("examId"),
    json::field<&ExamListItem::name>("name"),
    json::field<&ExamListItem::subject>("subject"),
    json::field<&ExamListItem::total_score>("totalScore"),
    json::field<&ExamListItem::item_count>("itemCount"),
    json::field<&ExamListItem::status>("status", kExamStatusJson),
    json::field<&ExamListItem::updated_at>("updatedAt"),
    json::field<&ExamListItem::drifted_qids>("driftedQids", kOptionalQidListJson),
};

// The three choices at the end are left out when unset, unlike driftedQids above, so a reader of
// the summary must accept both a missing key and a name.
constexpr json::FieldDesc kTemplateSummaryFields[] = {
    json::field<&TemplateSummary::id>("id"),
    json::field<&TemplateSummary::name>("name"),
    json::field<&TemplateSummary::source>("source"),
    json::field<&TemplateSummary::paper>("paper"),
    json::field<&TemplateSummary::sealline>("sealline"),
    json::field<&TemplateSummary::bad_override>("badOverride"),
    json::field<&TemplateSummary::scenario>("scenario", kOptionalExamScenarioJson,
                                            {.omit = json::Omit::if_none}),
    json::field<&TemplateSummary::default_variant>("defaultVariant", kOptionalExamVariantJson,
                                                   {.omit = json::Omit::if_none}),
    json::field<&TemplateSummary::title_preset>("titlePreset", kOptionalTitlePresetJson,
                                                {.omit = json::Omit::if_none}),
    json::field<&TemplateSummary::has_raw_preamble>("hasRawPreamble"),
};
}  // namespace

// The two lists give their entries different keys, so the interface knows them by two names.
constexpr json::Type<ExamListItem> kExamDraftListItemJson =
    json::record<ExamListItem>("ExamListItem", kDraftListItemFields);
// Describes the same C++ type as the draft entry; the table and the name are what differ.
constexpr json::Type<ExamListItem> kExamArchiveListItemJson =
    json::record<ExamListItem>("ExamArchiveListItem", kArchiveListItemFields);
constexpr json::Type<TemplateSummary> kTemplateSummaryJson =
    json::record<TemplateSummary>("TemplateSummary", kTemplateSummaryFields);

namespace {

// These records hold only strings, integers, booleans and names, which always have a JSON
// form, so writing cannot fail and the text always parses back.
template <class T>
std::string compact(const T& value, const json::Type<T>& type) {
  // The fallback merely satisfies the signature.
  return json::to_text(value, type).value_or(std::string());
}
template <class T>
json::Value as_value(const T& value, const json::Type<T>& type) {
  // Writes the text and parses it back instead of building the value by hand, so that both forms
  // have the same keys and the same omissions.
  return json::parse(compact(value, type)).value_or(json::Value());
}

}  // namespace

// Not optional: null is refused here, unlike in the readers for scenario, preset and variant.
std::expected<ExamStatus, json::Error> deserialize_exam_status_json(std::string_view text) {
  return json::from_text(text, kExamStatusJson);
}

// The caller picks the writer by list, not by the item's status: this one drops the drift list
// without notice if given an archive.
std::string serialize_exam_list_item(const ExamListItem& item) {
  return compact(item, kExamDraftListItemJson);
}
std::string serialize_exam_archive_list_item(const ExamListItem& item) {
  return compact(item, kExamArchiveListItemJson);
}
json::Value exam_list_item_value(const ExamListItem& item) {
  return as_value(item, kExamDraftListItemJson);
}
// For an archive with no comparison the value holds driftedQids as null, so the key can be relied
// on.
json::Value exam_archive_list_item_value(const ExamListItem& item) {
  return as_value(item, kExamArchiveListItemJson);
}
std::string serialize_template_summary(const TemplateSummary& summary) {
  return compact(summary, kTemplateSummaryJson);
}
json::Value template_summary_value(const TemplateSummary& summary) {
  return as_value(summary, kTemplateSummaryJson);
}

// Writes one member into an object the caller has already opened and must close. The key has to
// come directly before its value.
void serialize_exam_status(json::Writer& w, ExamStatus status) {
  w.key("status");
  json::write(w, kExamStatusJson, status);
}

}  // namespace kovrin::app
