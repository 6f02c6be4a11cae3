/*
 * Describes a conversation turn and a citation as field tables, builds a JSON record type from
 * each, and uses those types to read a list of turns and to write one citation.
 */
#include "app/ai/rag_conversation.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

// The order is part of the format: the array form [role, content, validated_qids] is matched by
// position. Only the last field has a default, so a turn may stop after two elements.
constexpr json::FieldDesc kTurnFields[] = {
    json::field<&RagConversationMessage::role>("role"),
    json::field<&RagConversationMessage::content>("content"),
    json::field<&RagConversationMessage::validated_qids>("validated_qids", {.has_default = true}),
};

constexpr json::FieldDesc kCitationFields[] = {
    json::field<&RagCitation::qid>("qid"),
    json::field<&RagCitation::valid>("valid"),
};

}  // namespace

constinit const json::Type<RagConversationMessage> kRagConversationMessageJson =
    json::record<RagConversationMessage>("RagConversationMessage", kTurnFields);
constinit const json::Type<RagCitation> kRagCitationJson =
    json::record<RagCitation>("RagCitation", kCitationFields);

std::expected<std::vector<RagConversationMessage>, json::Error> deserialize_rag_conversation(
    const json::Value& value) {
  static constexpr auto kList = json::list_of(kRagConversationMessageJson);
  return json::from_args(value, kList);
}

void serialize_rag_citation(json::Writer& w, const RagCitation& citation) {
  json::write(w, kRagCitationJson, citation);
}

}  // namespace kovrin::app
