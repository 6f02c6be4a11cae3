// The records of the question-bank conversation: the earlier turns that the interface sends
// in `conversation`, and the citations of the answer.
//
//   auto turns = kovrin::app::deserialize_rag_conversation(args["conversation"]);
//   kovrin::app::serialize_rag_citation(writer, {"q1", true});   // {"qid":"q1","valid":true}
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::json {
template <class T>
struct Type;
}

namespace kovrin::app {

struct RagConversationMessage {
  std::string role;     // as the interface names it; any text
  std::string content;  // what was said
  std::vector<std::string> validated_qids;

  friend bool operator==(const RagConversationMessage&, const RagConversationMessage&) = default;
};

struct RagCitation {
  std::string qid;
  bool valid = false;  // whether the conversation allows the id

  friend bool operator==(const RagCitation&, const RagCitation&) = default;
};

extern const json::Type<RagConversationMessage> kRagConversationMessageJson;
extern const json::Type<RagCitation> kRagCitationJson;

// Reads the parsed `conversation` value: an array of turns, each an object (`role` and
// `content` required strings, `validated_qids` an array of strings, empty when absent) or an
// array [role, content] / [role, content, validated_qids]. The reader takes role and content
// as they are. One bad turn fails the whole list with the JSON reader's error.
std::expected<std::vector<RagConversationMessage>, json::Error> deserialize_rag_conversation(
    const json::Value& value);

// Writes one citation: {"qid":…,"valid":true|false}.
void serialize_rag_citation(json::Writer& w, const RagCitation& citation);

}  // namespace kovrin::app
