#include "app/import/candidate_records.hpp"

#include <cmath>

namespace kovrin::app {

namespace {

using json::field;
constexpr json::FieldOptions kDefault{.has_default = true};

constexpr json::FieldDesc kDuplicateHitFields[] = {
    field<&DuplicateHit::qid>("qid"),
    field<&DuplicateHit::similarity>("similarity"),
    field<&DuplicateHit::source>("source"),
    field<&DuplicateHit::raw>("raw"),
};
constexpr json::FieldDesc kDupHintFields[] = {
    field<&DupHint::qid>("qid"),
    field<&DupHint::similarity>("similarity"),
};
constexpr json::FieldDesc kFlagFields[] = {
    field<&Flag::code>("code"),
    field<&Flag::reason>("reason"),
    field<&Flag::severity>("severity"),
};
constexpr json::FieldDesc kLintItemFields[] = {
    field<&LintItem::rule>("rule"),
    field<&LintItem::severity>("severity"),
    field<&LintItem::line>("line"),
    field<&LintItem::message>("message"),
};
constexpr json::FieldDesc kInboxErrorFields[] = {
    field<&InboxError::code>("code"),
    field<&InboxError::message>("message"),
    field<&InboxError::retryable>("retryable"),
    field<&InboxError::attempts>("attempts"),
};
constexpr json::FieldDesc kOcrMetaFields[] = {
    field<&OcrCandidateMeta::job_id>("job_id"),
    field<&OcrCandidateMeta::page_index>("page_index"),
    field<&OcrCandidateMeta::question_index>("question_index"),
    field<&OcrCandidateMeta::import_key>("import_key"),
    field<&OcrCandidateMeta::tried_providers>("tried_providers", kOcrProviderListJson, kDefault),
};
constexpr json::FieldDesc kOcrRegionFields[] = {
    field<&OcrRegion::x>("x"),
    field<&OcrRegion::y>("y"),
    field<&OcrRegion::width>("width"),
    field<&OcrRegion::height>("height"),
};
constexpr json::FieldDesc kAnswerVerificationFields[] = {
    field<&AnswerVerification::status>("status"),
    field<&AnswerVerification::verifier_answer>("verifier_answer"),
    field<&AnswerVerification::reason>("reason"),
};
constexpr json::FieldDesc kCountMismatchFields[] = {
    field<&CountMismatchWarning::expected_count>("expected_count"),
    field<&CountMismatchWarning::actual_count>("actual_count"),
    field<&CountMismatchWarning::start_line>("start_line"),
    field<&CountMismatchWarning::end_line>("end_line"),
    field<&CountMismatchWarning::retry_error>("retry_error",
                                              {.has_default = true, .omit = json::Omit::if_none}),
};

constexpr auto kDuplicateHitList = json::list_of(kDuplicateHitJson);
constexpr auto kFlagList = json::list_of(kFlagJson);
constexpr auto kLintItemList = json::list_of(kLintItemJson);
constexpr auto kOptionalDupHint = json::optional_of(kDupHintJson);
constexpr auto kOptionalOcrRegion = json::optional_of(kOcrRegionJson);
constexpr auto kOptionalInboxError = json::optional_of(kInboxErrorJson);
constexpr auto kOptionalOcrMeta = json::optional_of(kOcrCandidateMetaJson);
constexpr auto kOptionalAnswerVerification = json::optional_of(kAnswerVerificationJson);
constexpr auto kOptionalCountMismatch = json::optional_of(kCountMismatchWarningJson);
constexpr auto kOptionalImportIntent = json::optional_of(kImportIntentJson);

using C = CandidateQuestion;
constexpr json::FieldDesc kCandidateFields[] = {
    field<&C::item_id>("item_id"),
    field<&C::tex>("tex"),
    field<&C::type>("type"),
    field<&C::subject>("subject"),
    field<&C::answer>("answer"),
    field<&C::confidence>("confidence"),
    field<&C::source_type>("source_type"),
    field<&C::source_ref>("source_ref"),
    field<&C::ocr_region>("ocr_region", kOptionalOcrRegion,
                          {.has_default = true, .omit = json::Omit::if_none}),
    field<&C::dup_hint>("dup_hint", kOptionalDupHint),
    field<&C::duplicates>("duplicates", kDuplicateHitList,
                          {.has_default = true, .omit = json::Omit::if_empty}),
    field<&C::status>("status"),
    field<&C::created_at>("created_at"),
    field<&C::note>("note"),
    field<&C::lint>("lint", kLintItemList),
    field<&C::ocr>("ocr", kOptionalOcrMeta, kDefault),
    field<&C::error>("error", kOptionalInboxError, kDefault),
    field<&C::updated_at>("updated_at", kDefault),
    field<&C::flags>("flags", kFlagList, kDefault),
    field<&C::answer_verification>("answer_verification", kOptionalAnswerVerification, kDefault),
    field<&C::count_mismatch_warning>("count_mismatch_warning", kOptionalCountMismatch,
                                      {.has_default = true, .omit = json::Omit::if_none}),
};

constexpr json::VariantDesc kIntents[] = {
    json::unit_variant("import_review", "ImportReview"),
    json::unit_variant("manual_save", "ManualSave"),
};

// Similarities and confidences are computed from texts and embeddings; an empty text or a zero
// vector can make them NaN or infinite. They are scores on a 0..1 scale, so the nearest end
// stands in for an infinity and 0 for NaN.
double writable_score(double v) {
  if (std::isnan(v)) return 0.0;
  if (std::isinf(v)) return v > 0 ? 1.0 : 0.0;
  return v;
}

bool finite_region(const OcrRegion& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

bool writable(const CandidateQuestion& c) {
  if (!std::isfinite(c.confidence)) return false;
  if (c.ocr_region && !finite_region(*c.ocr_region)) return false;
  if (c.dup_hint && !std::isfinite(c.dup_hint->similarity)) return false;
  for (const DuplicateHit& hit : c.duplicates) {
    if (!std::isfinite(hit.similarity)) return false;
  }
  return true;
}

CandidateQuestion made_writable(CandidateQuestion c) {
  c.confidence = writable_score(c.confidence);
  // Such a region cannot be drawn or cut; the candidate is better off without one.
  if (c.ocr_region && !finite_region(*c.ocr_region)) c.ocr_region.reset();
  if (c.dup_hint) c.dup_hint->similarity = writable_score(c.dup_hint->similarity);
  for (DuplicateHit& hit : c.duplicates) hit.similarity = writable_score(hit.similarity);
  return c;
}

}  // namespace

constexpr json::Type<DuplicateHit> kDuplicateHitJson =
    json::record<DuplicateHit>("DuplicateHit", kDuplicateHitFields);
constexpr json::Type<DupHint> kDupHintJson = json::record<DupHint>("DupHint", kDupHintFields);
constexpr json::Type<Flag> kFlagJson = json::record<Flag>("Flag", kFlagFields);
constexpr json::Type<LintItem> kLintItemJson = json::record<LintItem>("LintItem", kLintItemFields);
constexpr json::Type<InboxError> kInboxErrorJson =
    json::record<InboxError>("InboxError", kInboxErrorFields);
constexpr json::Type<OcrCandidateMeta> kOcrCandidateMetaJson =
    json::record<OcrCandidateMeta>("OcrCandidateMeta", kOcrMetaFields);
constexpr json::Type<OcrRegion> kOcrRegionJson =
    json::record<OcrRegion>("OcrRegion", kOcrRegionFields);
constexpr json::Type<AnswerVerification> kAnswerVerificationJson =
    json::record<AnswerVerification>("AnswerVerification", kAnswerVerificationFields);
constexpr json::Type<CountMismatchWarning> kCountMismatchWarningJson =
    json::record<CountMismatchWarning>("CountMismatchWarning", kCountMismatchFields);
constexpr json::Type<CandidateQuestion> kCandidateQuestionJson =
    json::record<CandidateQuestion>("CandidateQuestion", kCandidateFields);
constexpr json::Type<ImportIntent> kImportIntentJson =
    json::enumeration<ImportIntent>("ImportIntent", kIntents);

std::expected<std::vector<DuplicateHit>, json::Error> deserialize_duplicate_hits(
    std::string_view text) {
  return json::from_text(text, kDuplicateHitList);
}

std::expected<std::vector<Flag>, json::Error> deserialize_candidate_flags(std::string_view text) {
  return json::from_text(text, kFlagList);
}

std::expected<std::vector<LintItem>, json::Error> deserialize_lint_items(std::string_view text) {
  return json::from_text(text, kLintItemList);
}

std::expected<std::optional<DupHint>, json::Error> deserialize_dup_hint(std::string_view text) {
  return json::from_text(text, kOptionalDupHint);
}

std::expected<std::optional<OcrRegion>, json::Error> deserialize_ocr_region(std::string_view text) {
  return json::from_text(text, kOptionalOcrRegion);
}

std::expected<std::optional<InboxError>, json::Error> deserialize_inbox_error(
    std::string_view text) {
  return json::from_text(text, kOptionalInboxError);
}

std::expected<std::optional<OcrCandidateMeta>, json::Error> deserialize_ocr_candidate_meta(
    std::string_view text) {
  return json::from_text(text, kOptionalOcrMeta);
}

std::expected<std::optional<AnswerVerification>, json::Error> deserialize_answer_verification(
    std::string_view text) {
  return json::from_text(text, kOptionalAnswerVerification);
}

std::expected<std::optional<CountMismatchWarning>, json::Error> deserialize_count_mismatch_warning(
    std::string_view text) {
  return json::from_text(text, kOptionalCountMismatch);
}

void serialize_duplicate_hit(json::Writer& w, const DuplicateHit& hit) {
  if (std::isfinite(hit.similarity)) {
    json::write(w, kDuplicateHitJson, hit);
    return;
  }
  DuplicateHit copy = hit;
  copy.similarity = writable_score(hit.similarity);
  json::write(w, kDuplicateHitJson, copy);
}

void serialize_candidate_flag(json::Writer& w, const Flag& flag) {
  json::write(w, kFlagJson, flag);
}

void serialize_lint_item(json::Writer& w, const LintItem& item) {
  json::write(w, kLintItemJson, item);
}

void serialize_inbox_error(json::Writer& w, const std::optional<InboxError>& error) {
  w.key("error");
  json::write(w, kOptionalInboxError, error);
}

void serialize_candidate_question(json::Writer& w, const CandidateQuestion& candidate) {
  if (writable(candidate)) {
    json::write(w, kCandidateQuestionJson, candidate);
    return;
  }
  json::write(w, kCandidateQuestionJson, made_writable(candidate));
}

std::expected<CandidateQuestion, json::Error> deserialize_candidate_question(
    std::string_view text) {
  return json::from_text(text, kCandidateQuestionJson);
}

std::expected<ImportIntent, json::Error> import_intent_variant_index(std::string_view text) {
  return json::from_value(json::Value(text), kImportIntentJson);
}

std::expected<std::optional<ImportIntent>, json::Error> deserialize_import_intent_args(
    const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  return json::from_args(*value, kOptionalImportIntent);
}

}  // namespace kovrin::app
