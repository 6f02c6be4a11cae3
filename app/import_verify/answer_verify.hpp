// AI cross-checks of the objective answers of staged import candidates. A model solves the
// question from its text alone (answer, solution and analysis hidden); the two answers are
// compared (choice and true/false by canonical value, fill-in by an equivalence judge), and a
// third solve by another vendor's provider breaks a tie. The product is an AnswerVerification
// for the candidate's `answer_verification`; the candidate's answer and text never change.
//
//   VerificationContext ctx{.library_root = root, .provider = p, .model = "deepseek-chat"};
//   AnswerVerification v = kovrin::app::verify_candidate_answer(ctx, candidate);
//   // or a whole staging run, four at a time, at most 50:
//   std::uint64_t allowance = 50;
//   kovrin::app::verify_candidates_batched(root, candidates, p, model, key, allowance);
//
// Privacy: the arbitration solve sends the question to the first other provider that has a
// key, possibly of another vendor, and hands it the primary model's name.
//
// Nothing here fails: every problem is a verdict ("unavailable" with its reason). Blocking
// (model calls); meant for worker threads. Prompts hold literal JSON braces, so they are built
// by concatenation, never through a format string.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/import/candidate_records.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

inline constexpr double kVerifyConfidenceThreshold = 0.92;
inline constexpr std::uint64_t kVerificationCap = 50;
inline constexpr std::size_t kVerificationBatch = 4;

// What every check of one run shares, read only. `api_key` absent: the provider's key pool.
struct VerificationContext {
  std::filesystem::path library_root{};
  Provider provider{};
  std::string model{};
  std::optional<std::string> api_key{};
  CredentialStore* store = nullptr;  // null: the system credential store
};

struct ArbitrationVote {
  std::string label;  // "primary", "verify" or "arbiter"
  std::string value;  // canonical answer
};

struct ArbitrationOutcome {
  std::vector<ArbitrationVote> votes;
  std::optional<std::string> final_value;
  bool unresolved = false;
};

AnswerVerification make_answer_verification(std::string_view status,
                                            std::optional<std::string> verifier_answer,
                                            std::string_view reason);

// A "skipped" verdict when the candidate is not for the machine (confidence below 0.92, a type
// that is neither choice, true/false nor fill-in, no answer, a lint error); none to verify it.
std::optional<AnswerVerification> precheck_answer_verification(const CandidateQuestion& candidate);

// Contains "选", or "choice" after ASCII lower-casing.
bool is_choice_type(std::string_view type);

// Every slot opened by `prefix` emptied up to its first "]"; a slot without "]" ends the scan.
std::string blank_answer_slots(std::string_view text, std::string_view prefix);

// The text the solver sees: META answer and id lines, solution blocks and \iffalse analysis
// blocks dropped, "\item*" made "\item", \paren[…] and \fillin*[…] slots emptied.
std::string build_verification_stem(std::string_view tex);

// Trimmed, one pair of brackets dropped, answer tokens normalised, sorted, unique, joined by
// ",": "答案：b、A" gives "A,B".
std::string canonical_choice_answer(std::string_view answer);

// The first value held by a strict majority of the votes, else unresolved.
ArbitrationOutcome arbitrate(const std::vector<ArbitrationVote>& votes);

// The JSON of a verification reply: trimmed; a ```json fence unwrapped; any other fence
// invalid (none); else the span from the first "{" to the last "}"; else the whole text.
std::optional<std::string> extract_verification_json(std::string_view reply);

// A solver reply: the answer string, or the invalid-JSON / no-answer verdict.
std::variant<std::string, AnswerVerification> read_solver_reply(std::string_view reply);

// An equivalence reply: the boolean, or the invalid-JSON / no-verdict verdict.
std::variant<bool, AnswerVerification> read_equivalence_reply(std::string_view reply);

// The independent solve: the model's answer exactly as written, or an "unavailable" verdict.
std::variant<std::string, AnswerVerification> solve_question_for_verification(
    const VerificationContext& ctx, std::string_view stem, const Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key);

// The arbiter: the first provider other than the primary (local servers skipped) whose key
// pool holds a key, built-ins in their order then the library's custom providers; its answer.
// None when there is no such provider or its solve gave nothing.
std::optional<std::pair<Provider, std::string>> arbitration_solve(const VerificationContext& ctx,
                                                                  std::string_view stem);

std::variant<bool, AnswerVerification> judge_answer_equivalence(
    const VerificationContext& ctx, std::string_view stem, const Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key,
    std::string_view candidate_answer, std::string_view solution);

AnswerVerification verify_by_semantic_arbitration(const VerificationContext& ctx,
                                                  std::string_view stem, std::string_view own,
                                                  std::string_view independent);

// The verdict for one candidate (precheck, solve, comparison, arbitration).
AnswerVerification verify_candidate_answer(const VerificationContext& ctx,
                                           const CandidateQuestion& candidate);

// "本批次最多自动核验 50 道题，超过批次上限，需人工审核".
std::string over_limit_reason();

// The verifications an OCR job may still grant a group: min(entries, 50 - reserved), 0 once
// 50 are reserved.
std::uint64_t answer_verification_grant(std::uint64_t reserved, std::uint64_t entries);

// Sets `answer_verification` of every candidate: the precheck's verdict, a worker's verdict for
// the first min(allowance, 50) verifiable ones (four worker threads at a time, strict
// batches), the over-limit verdict for the rest. Lowers `allowance` by the number verified.
// A fault escaping a worker is raised again here once its batch has ended; then no candidate
// is changed.
void verify_candidates_batched(const std::filesystem::path& library_root,
                               std::vector<CandidateQuestion>& candidates, const Provider& provider,
                               std::string_view model, const std::optional<std::string>& api_key,
                               std::uint64_t& allowance, CredentialStore* store = nullptr);

}  // namespace kovrin::app
