/*
 * Runs a direct AI call or a question-bank query through call_ai_with_fallback and shapes the
 * reply for the interface. The query path collects the allowed ids from the request and the
 * earlier turns, refuses a query without a basis, makes the call, and then marks each id cited in
 * the answer as valid or not against that same set. Errors from the call are passed on unchanged.
 */
#include "app/ai_assist/ai_invoke.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/ai_usage/ai_gateway.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

// Indexed by the enumerator's number, so the order must follow AiPurpose.
constexpr std::array<std::string_view, 8> kPurposeNames = {
    "explain", "variant", "difficulty", "polish", "extract", "classify", "solve", "tikz"};

// Takes the reply by value so that the text can be moved out instead of copied.
AiTextReply text_reply_of(ChatReply reply) {
  return {std::move(reply.text), {reply.input_tokens, reply.output_tokens}, reply.cost_cny};
}

}  // namespace

std::string_view ai_purpose_text(AiPurpose purpose) noexcept {
  return kPurposeNames[static_cast<std::size_t>(purpose)];
}

void serialize_ai_text_reply(json::Writer& w, const AiTextReply& reply) {
  w.begin_object();
  w.key("text");
  w.string(reply.text);
  // Writes the `usage` key itself, so no key call comes before it.
  serialize_token_usage(w, "usage", reply.usage.input_tokens, reply.usage.output_tokens);
  w.key("cost_cny");
  w.number(reply.cost_cny);
  w.end_object();
}

std::expected<AiTextReply, AppError> ai_invoke(const std::filesystem::path& library_root,
                                               const ChatRequest& request, CredentialStore& store) {
  auto reply =
      call_ai_with_fallback(library_root, request, ai_purpose_text(request.purpose), {}, store);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return text_reply_of(std::move(*reply));
}

// Each round either ends the loop or moves `pos` forward, so the scan finishes on malformed text
// as well.
std::vector<RagCitation> scan_rag_citations(std::string_view text,
                                            const std::set<std::string>& candidates) {
  constexpr std::string_view kOpen = "[Q:";
  std::vector<RagCitation> out;
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (true) {
    const std::size_t marker = text.find(kOpen, pos);
    if (marker == std::string_view::npos) break;
    const std::size_t id_start = marker + kOpen.size();
    const std::size_t close = text.find(']', id_start);
    if (close == std::string_view::npos) break;  // no later marker can be closed either
    const std::string_view raw = text.substr(id_start, close - id_start);
    // The text up to the first "]" may contain another opening. In "[Q:a[Q:b]" the raw id is
    // "a[Q:b" with the inner marker at offset 1, so the scan resumes at position 4 and finds "b";
    // "a" is never reported.
    if (const std::size_t inner = raw.find(kOpen); inner != std::string_view::npos) {
      pos = id_start + inner;
      continue;
    }
    const std::string id(kovrin::trim(raw));
    // The insertion reports whether the id is new, which keeps the first appearance and drops
    // later ones. Ids outside the candidates are still returned, marked as not valid.
    if (!id.empty() && seen.insert(id).second) {
      out.push_back({id, candidates.contains(id)});
    }
    pos = close + 1;
  }
  return out;
}

void serialize_rag_query_reply(json::Writer& w, const RagQueryReply& reply) {
  w.begin_object();
  w.key("text");
  w.string(reply.text);
  w.key("citations");
  w.begin_array();
  for (const RagCitation& c : reply.citations) serialize_rag_citation(w, c);
  w.end_array();
  serialize_token_usage(w, "usage", reply.usage.input_tokens, reply.usage.output_tokens);
  w.key("cost_cny");
  w.number(reply.cost_cny);
  w.end_object();
}

std::expected<RagQueryReply, AppError> ai_rag_query(const std::filesystem::path& library_root,
                                                    const RagQueryRequest& request,
                                                    CredentialStore& store) {
  auto refuse = [](std::string message) {
    return std::unexpected(plain_io_error(std::move(message)));
  };
  // The refusals come before the call, so a refused query never reaches it.
  if (kovrin::is_blank(request.prompt)) return refuse("RAG prompt 不能为空");
  if (kovrin::is_blank(request.model)) return refuse("RAG model 不能为空");

  std::set<std::string> candidates;
  // Ids are trimmed here just as the scanner trims cited ids; without that, " q1 " in the request
  // wouldn't match "[Q:q1]" in the answer.
  auto add_candidate = [&](std::string_view id) {
    const std::string_view t = kovrin::trim(id);
    if (!t.empty()) candidates.emplace(t);
  };
  for (const std::string& id : request.candidate_qids) add_candidate(id);
  for (const RagConversationMessage& turn : request.conversation) {
    for (const std::string& id : turn.validated_qids) add_candidate(id);
  }
  // With a statistics context the query may go ahead without candidates. Any id cited in the
  // answer is then marked as not valid.
  if (candidates.empty() && !request.stats_context) {
    return refuse("RAG 缺少候选题目，拒绝在无依据时生成回答");
  }

  // A vector with a linear search rather than a set, so the hashes keep the order of the request:
  // "b", " a", "b" becomes "b", "a".
  std::vector<std::string> hashes;
  for (const std::string& h : request.candidate_qid_hashes) {
    const std::string_view t = kovrin::trim(h);
    if (t.empty()) continue;
    if (std::find(hashes.begin(), hashes.end(), t) == hashes.end()) hashes.emplace_back(t);
  }

  const ChatRequest call{.model = request.model,
                         .prompt = request.prompt,
                         .provider = request.provider,
                         .temperature = request.temperature,
                         .max_tokens = request.max_tokens,
                         .json_mode = false,
                         .purpose = AiPurpose::explain};
  auto reply = call_ai_with_fallback(library_root, call, "rag", hashes, store);
  if (!reply) return std::unexpected(std::move(reply.error()));
  RagQueryReply out;
  // The text must be scanned before it is moved into the reply below. The citations hold their own
  // copies of the ids, so the move doesn't affect them.
  out.citations = scan_rag_citations(reply->text, candidates);
  out.usage = {reply->input_tokens, reply->output_tokens};
  out.cost_cny = reply->cost_cny;
  out.text = std::move(reply->text);
  return out;
}

}  // namespace kovrin::app
