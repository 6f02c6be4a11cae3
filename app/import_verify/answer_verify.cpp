/*
 * Runs the checks that decide whether a staged question's stored answer can be trusted without a
 * person. A candidate first passes a cheap precheck, then its TeX is stripped of everything that
 * gives the answer away, and one model solves the rest. Choice and true/false answers are reduced
 * to canonical strings and compared as votes; other answers, and unreadable true/false ones, go to
 * a model that judges equivalence. Another provider is asked only when the first two answers
 * disagree. Failures of model calls travel as the verdict half of a variant, and the batch entry
 * point writes verdicts to the candidates only after all its workers have succeeded.
 */
#include "app/import_verify/answer_verify.hpp"

#include <algorithm>
#include <exception>

#include "app/ai_providers/key_pool.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "app/ai_usage/ai_gateway.hpp"
#include "app/ai_usage/custom_provider.hpp"
#include "app/import_extract/answer_words.hpp"
#include "app/import_extract/bounded_parallel.hpp"
#include "app/import_store/candidate_meta.hpp"
#include "base/json/reader.hpp"
#include "base/text.hpp"

namespace kovrin::app {

namespace {

// One limit for both kinds of call, the solve and the equivalence judgement.
constexpr std::uint32_t kVerifyMaxTokens = 2048;

// The reply readers depend on this wording: read_solver_reply looks up the key "answer", and the
// comma-separated option letters are what canonical_choice_answer later splits. The "reason" is
// requested but not read.
constexpr std::string_view kSolvePrompt =
    "你是一位学科解题专家。请只根据下列题面独立解答，不要猜测原始答案。输出 JSON "
    "对象：{\"answer\":\"答案\",\"reason\":\"不超过三句的理由\"}。选择题只输出选项字母，"
    "多个选项用英文逗号分隔。";
// read_equivalence_reply accepts only a JSON boolean under "equivalent", so the key and the
// unquoted true/false in this text have to stay in step with it.
constexpr std::string_view kJudgePrompt =
    "你是一位阅卷专家。根据题面判断两个答案是否语义等价；只输出 JSON "
    "对象：{\"equivalent\":true 或 false,\"reason\":\"一句中文理由\"}。";

CredentialStore& store_of(const VerificationContext& ctx) {
  return ctx.store ? *ctx.store : system_credential_store();
}

// The calls below leave `verifier` empty because no independent answer exists at that point;
// verify_by_semantic_arbitration adds the answer when it passes such a verdict on.
AnswerVerification unavailable(std::string_view reason,
                               std::optional<std::string> verifier = std::nullopt) {
  return make_answer_verification("unavailable", std::move(verifier), reason);
}

// The one object of a reply text (an array of exactly one object counts as that object). A
// repeated `key` makes it unreadable; other repeated keys are ignored.
std::optional<json::Value> read_single_object(std::string_view text, std::string_view key) {
  // The strict parse comes first so that a repeated field is reported at all; the lenient one
  // below would silently keep the last value.
  auto parsed = json::parse(text, json::RepeatedKey::refuse);
  if (!parsed) {
    const std::string message = parsed.error().text();
    const std::string own = "duplicate field `" + std::string(key) + "`";
    // The choice rests on the wording of the reader's message. With key "answer", a message
    // starting "duplicate field `reason`" leads to the second parse, while a syntax error or
    // "duplicate field `answer`" ends here.
    if (!message.starts_with("duplicate field `") || message.starts_with(own)) return std::nullopt;
    parsed = json::parse(text, json::RepeatedKey::last_value);
    if (!parsed) return std::nullopt;
  }
  json::Value value = std::move(*parsed);
  if (value.is_array()) {
    if (value.as_array().size() != 1) return std::nullopt;
    // The element is copied out before the assignment, because it lives inside `value` and
    // assigning to `value` directly from it could destroy the source midway.
    json::Value only = value.as_array().front();
    value = std::move(only);
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Gives, for example, "primary=A，verify=B，arbiter=C" for the reason shown to the person who
// decides.
std::string vote_list(const std::vector<ArbitrationVote>& votes) {
  std::string out;
  for (std::size_t i = 0; i < votes.size(); ++i) {
    if (i) out += "，";
    out += votes[i].label + "=" + votes[i].value;
  }
  return out;
}

// Reduces a true/false answer to one of two fixed strings, so that different spellings compare
// equal as votes. No value means the answer could not be read either way.
std::optional<std::string> judge_value(std::string_view answer) {
  switch (parse_judge_answer(answer)) {
    case JudgeAnswer::True:
      return std::string("true");
    case JudgeAnswer::False:
      return std::string("false");
    case JudgeAnswer::Undetermined:
      break;
  }
  return std::nullopt;
}

// Turns a vote that began with two different values into a verdict. `primary` must be the
// canonical form, since it is compared with the winning vote; `independent` is the solver's own
// wording and is only stored in the verdict.
AnswerVerification map_outcome(const ArbitrationOutcome& outcome, const std::string& primary,
                               const std::string& independent) {
  if (outcome.final_value) {
    if (*outcome.final_value == primary)
      return make_answer_verification("verified", independent, "仲裁多数与原答案一致");
    return make_answer_verification("mismatch", independent,
                                    "仲裁多数与原答案不一致，原答案疑似错误，需人工审核");
  }
  // Fewer than three votes means that no arbiter answered readably. Two differing votes never
  // reach a majority, so the plain disagreement is reported instead of a failed arbitration.
  if (outcome.votes.size() < 3)
    return make_answer_verification("mismatch", independent, "独立解答与原答案不一致，需人工审核");
  return make_answer_verification(
      "mismatch", independent,
      "三方仲裁仍无法达成共识，需人工审核（" + vote_list(outcome.votes) + "）");
}

// Votes of primary and verify, the arbiter's vote when it gives a readable answer.
template <typename Reader>
AnswerVerification compare_by_votes(const VerificationContext& ctx, std::string_view stem,
                                    const std::string& own_value,
                                    const std::string& independent_value,
                                    const std::string& independent, Reader&& read) {
  // The order of the votes is also the order in which vote_list prints them.
  std::vector<ArbitrationVote> votes{{"primary", own_value}, {"verify", independent_value}};
  // Agreement returns before the arbiter is asked, which saves a further model call.
  if (own_value == independent_value)
    return make_answer_verification("verified", independent, "独立解答与原答案一致");
  if (auto arbiter = arbitration_solve(ctx, stem)) {
    // An arbiter answer that `read` cannot interpret adds no vote, so the result is the same as
    // having no arbiter.
    if (auto value = read(arbiter->second)) votes.push_back({"arbiter", *value});
  }
  return map_outcome(arbitrate(votes), own_value, independent);
}

}  // namespace

AnswerVerification make_answer_verification(std::string_view status,
                                            std::optional<std::string> verifier_answer,
                                            std::string_view reason) {
  return AnswerVerification{std::string(status), std::move(verifier_answer), std::string(reason)};
}

bool is_choice_type(std::string_view type) {
  return type.find("选") != std::string_view::npos ||
         ascii_lower(type).find("choice") != std::string::npos;
}

// The first test that fails supplies the reason, so the order matters when several apply. A
// confidence of exactly 0.92 passes, because the comparison is strict.
std::optional<AnswerVerification> precheck_answer_verification(const CandidateQuestion& c) {
  if (c.confidence < kVerifyConfidenceThreshold) {
    return make_answer_verification("skipped", std::nullopt,
                                    "置信度低于 0.92，跳过自动答案核验，需人工审核");
  }
  if (!c.type || !(is_choice_type(*c.type) || is_judge_type(*c.type) || is_fill_type(*c.type))) {
    return make_answer_verification("skipped", std::nullopt,
                                    "题型不属于可客观核验范围，需人工审核");
  }
  if (!c.answer || kovrin::is_blank(*c.answer)) {
    return make_answer_verification("skipped", std::nullopt,
                                    "题目没有可核验的客观答案，需人工审核");
  }
  // Only the severity "error" blocks verification; lint items of any other severity are let
  // through.
  for (const LintItem& item : c.lint) {
    if (item.severity == "error") {
      return make_answer_verification("skipped", std::nullopt,
                                      "结构校验未通过，无法可靠执行答案核验");
    }
  }
  return std::nullopt;
}

// `prefix` must include the opening bracket and must not be empty, since moving past it is what
// advances the scan. With "\paren[", the text "\paren[AB] x" becomes "\paren[] x".
std::string blank_answer_slots(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    const std::size_t open_end = at + prefix.size();
    const std::size_t close = text.find(']', open_end);
    // A slot that is never closed is left as it stands, along with everything after it.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open_end - pos));
    pos = close;  // the "]" is copied with the next piece
  }
  out.append(text.substr(pos));
  return out;
}

// Works line by line with two block states, so a dropped block takes its whole first and last
// lines with it, including any other text on them. A solution block that is never closed drops the
// rest of the text.
std::string build_verification_stem(std::string_view tex) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < tex.size()) {
    std::size_t end = tex.find('\n', start);
    if (end == std::string_view::npos) end = tex.size();
    std::string_view line = tex.substr(start, end - start);
    // Only a "\r" that stands before a newline belongs to the line ending; one at the very end of
    // the text is kept.
    if (end < tex.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  auto contains = [](std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
  };
  std::string out;
  bool first = true;
  bool in_solution = false;
  bool in_analysis = false;
  for (std::string_view line : lines) {
    const std::string_view lead = kovrin::trim_start(line);
    if (lead.starts_with("%% answer:") || lead.starts_with("%% id:")) continue;
    if (in_solution) {
      if (contains(line, "\\end{solution}")) in_solution = false;
      continue;
    }
    if (contains(line, "\\begin{solution}")) {
      // A block that begins and ends on one line must not set the state, or the lines after it
      // would be dropped too.
      if (!contains(line, "\\end{solution}")) in_solution = true;
      continue;
    }
    if (in_analysis) {
      if (contains(line, "\\fi")) in_analysis = false;
      continue;
    }
    // Both markers must be on the same line; an \iffalse block without the analysis marker stays
    // in the stem.
    if (contains(line, "\\iffalse") && contains(line, "%%ANALYSIS:")) {
      if (!contains(line, "\\fi")) in_analysis = true;
      continue;
    }
    std::string kept;
    std::size_t p = 0;
    // Removing the star makes marked options look like the others, so "\item* 4" becomes "\item
    // 4". The 6 below is the length of "\item*".
    for (std::size_t at = line.find("\\item*"); at != std::string_view::npos;
         at = line.find("\\item*", p)) {
      kept.append(line.substr(p, at - p));
      kept += "\\item";
      p = at + 6;
    }
    kept.append(line.substr(p));
    kept = blank_answer_slots(kept, "\\paren[");
    kept = blank_answer_slots(kept, "\\fillin*[");
    // A flag is used rather than a test for empty output: if the first kept line is blank, `out`
    // is still empty and its newline would be lost.
    if (!first) out += '\n';
    out += kept;
    first = false;
  }
  return out;
}

// Makes answers comparable as plain strings whatever their order, repeats or separators. For
// instance "[B,A,B]" loses its brackets, sorts to A, B, B and ends as "A,B".
std::string canonical_choice_answer(std::string_view answer) {
  std::string_view text = kovrin::trim(answer);
  // The size test must come first, because front() and back() are undefined on an empty view.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  std::vector<std::string> tokens;
  for (const std::string& t : split_answer_tokens(text))
    tokens.push_back(normalize_choice_answer(t));
  std::sort(tokens.begin(), tokens.end());
  // std::unique removes only neighbouring repeats, so it depends on the sort before it.
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ',';
    out += tokens[i];
  }
  return out;
}

// Starts out unresolved and changes only when a value holds more than half the votes. For A, B, B
// the value B gives 2*2 > 3 and wins; for A, B each gives 1*2 > 2, which is false. An empty list
// stays unresolved.
ArbitrationOutcome arbitrate(const std::vector<ArbitrationVote>& votes) {
  ArbitrationOutcome out{votes, std::nullopt, true};
  for (const ArbitrationVote& v : votes) {
    const auto count = std::count_if(votes.begin(), votes.end(),
                                     [&](const ArbitrationVote& o) { return o.value == v.value; });
    if (static_cast<std::size_t>(count) * 2 > votes.size()) {
      out.final_value = v.value;
      out.unresolved = false;
      // At most one value can hold a strict majority, so stopping at the first loses nothing.
      break;
    }
  }
  return out;
}

std::optional<std::string> extract_verification_json(std::string_view reply) {
  std::string_view text = kovrin::trim(reply);
  // This test must precede the general fence test below, which would reject a ```json reply as
  // well.
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
    if (text.ends_with("```")) text.remove_suffix(3);
    return std::string(kovrin::trim(text));
  }
  if (text.starts_with("```")) return std::nullopt;
  const std::size_t first = text.find('{');
  // Without a brace the text is handed on whole, and read_single_object then rejects it because it
  // is not an object.
  if (first == std::string_view::npos) return std::string(text);
  const std::size_t last = text.rfind('}');
  if (last == std::string_view::npos || last < first) return std::nullopt;
  // Cutting at the braces removes chatter around the object, and also the brackets of an unfenced
  // one-element array. Two objects in an array become "{…},{…}", which does not parse.
  return std::string(text.substr(first, last - first + 1));
}

// Separates a malformed reply from one that is well formed but empty. An answer of another type,
// such as the number 3, counts as malformed and is not converted; a missing, null or blank answer
// counts as none given.
std::variant<std::string, AnswerVerification> read_solver_reply(std::string_view reply) {
  const auto invalid = unavailable("答案核验模型返回了无效 JSON");
  auto text = extract_verification_json(reply);
  if (!text) return invalid;
  auto object = read_single_object(*text, "answer");
  if (!object) return invalid;
  const json::Value* answer = object->find("answer");
  if (answer && !answer->is_null() && !answer->is_string()) return invalid;
  if (!answer || answer->is_null() || kovrin::is_blank(answer->as_string()))
    return unavailable("答案核验模型没有给出答案");
  return answer->as_string();
}

// A missing or null verdict is reported as no conclusion, while the string "true" is invalid
// because only a real boolean is accepted.
std::variant<bool, AnswerVerification> read_equivalence_reply(std::string_view reply) {
  const auto invalid = unavailable("答案等价性判断返回了无效 JSON");
  auto text = extract_verification_json(reply);
  if (!text) return invalid;
  auto object = read_single_object(*text, "equivalent");
  if (!object) return invalid;
  const json::Value* verdict = object->find("equivalent");
  if (!verdict || verdict->is_null()) return unavailable("答案等价性判断未给出结论");
  if (!verdict->is_bool()) return invalid;
  return verdict->as_bool();
}

// Serves both the first solve and the arbiter's, which differ only in provider, model and key. A
// failed call becomes a verdict carrying the error text, so callers have just one kind of failure
// to handle.
std::variant<std::string, AnswerVerification> solve_question_for_verification(
    const VerificationContext& ctx, std::string_view stem, const Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key) {
  std::string prompt(kSolvePrompt);
  prompt += "\n\n题面：\n";
  prompt += stem;
  auto reply = call_ai_with_retry(ctx.library_root, std::nullopt, std::move(prompt), provider,
                                  std::string(model), api_key, kVerifyMaxTokens, AiPurpose::solve,
                                  true, store_of(ctx));
  if (!reply) return unavailable("答案核验调用失败：" + ocr_error_text(reply.error()));
  return read_solver_reply(reply->text);
}

std::optional<std::pair<Provider, std::string>> arbitration_solve(const VerificationContext& ctx,
                                                                  std::string_view stem) {
  std::vector<Provider> candidates;
  // The order of this list decides which built-in provider becomes the arbiter when several have
  // keys.
  for (ProviderKind kind : {ProviderKind::open_ai, ProviderKind::anthropic, ProviderKind::gemini,
                            ProviderKind::deep_seek, ProviderKind::qwen, ProviderKind::zhipu,
                            ProviderKind::kimi_cn, ProviderKind::kimi_intl, ProviderKind::mi_lm}) {
    candidates.push_back(Provider{kind, {}});
  }
  for (const CustomProviderConfig& c : load_ai_custom_providers(ctx.library_root))
    candidates.push_back(Provider{ProviderKind::custom, c.name});
  // Every candidate's pool is read before the first is taken.
  std::vector<Provider> qualifying;
  for (const Provider& p : candidates) {
    if (p == ctx.provider) continue;
    auto pool = load_ai_key_pool(p, store_of(ctx));
    // A pool that cannot be read, is absent or is empty only rules out that provider; it does not
    // end the search.
    if (!pool || !*pool || (*pool)->empty()) continue;
    qualifying.push_back(p);
  }
  if (qualifying.empty()) return std::nullopt;
  const Provider arbiter = qualifying.front();
  // A custom provider gets an empty model name rather than the primary's.
  const std::string model = arbiter.kind == ProviderKind::custom ? std::string() : ctx.model;
  // The context's key belongs to the primary provider, so none is passed and the arbiter draws on
  // its own pool.
  auto solved = solve_question_for_verification(ctx, stem, arbiter, model, std::nullopt);
  if (auto* answer = std::get_if<std::string>(&solved))
    return std::pair<Provider, std::string>(arbiter, std::move(*answer));
  // Only the first qualifying provider is tried. If its solve fails, the next one is not asked and
  // its reason is dropped.
  return std::nullopt;
}

// Asks one provider whether two answers to the same question mean the same. Either answer may come
// from any source: arbitration also passes the independent answer as the candidate and the
// arbiter's as the solution.
std::variant<bool, AnswerVerification> judge_answer_equivalence(
    const VerificationContext& ctx, std::string_view stem, const Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key,
    std::string_view candidate_answer, std::string_view solution) {
  std::string prompt(kJudgePrompt);
  prompt += "\n\n题面：\n";
  prompt += stem;
  prompt += "\n\n候选答案：";
  prompt += candidate_answer;
  prompt += "\n独立解答：";
  prompt += solution;
  auto reply = call_ai_with_retry(ctx.library_root, std::nullopt, std::move(prompt), provider,
                                  std::string(model), api_key, kVerifyMaxTokens, AiPurpose::solve,
                                  true, store_of(ctx));
  if (!reply) return unavailable("答案等价性判断失败：" + ocr_error_text(reply.error()));
  return read_equivalence_reply(reply->text);
}

// Settles answers that cannot be compared as strings. The primary provider judges the pair first;
// if it finds them different, the arbiter solves the question and then judges its own answer
// against each of the two. Together with the first solve this is at most five model requests for a
// candidate, not counting retries.
AnswerVerification verify_by_semantic_arbitration(const VerificationContext& ctx,
                                                  std::string_view stem, std::string_view own,
                                                  std::string_view independent) {
  const std::string verifier(independent);
  auto direct =
      judge_answer_equivalence(ctx, stem, ctx.provider, ctx.model, ctx.api_key, own, independent);
  if (auto* v = std::get_if<AnswerVerification>(&direct)) {
    // Rebuilt rather than returned as it is, so that the verdict also records the independent
    // answer.
    return make_answer_verification(v->status, verifier, v->reason);
  }
  if (std::get<bool>(direct))
    return make_answer_verification("verified", verifier, "独立解答与原答案语义等价");
  auto arbiter = arbitration_solve(ctx, stem);
  if (!arbiter)
    return make_answer_verification("mismatch", verifier, "独立解答与原答案不等价，需人工审核");
  const auto& [provider, answer] = *arbiter;
  auto with_own =
      judge_answer_equivalence(ctx, stem, provider, ctx.model, std::nullopt, own, answer);
  // Both judgements are needed to decide, so a failure in either makes the result "unavailable"
  // and not a mismatch.
  if (auto* v = std::get_if<AnswerVerification>(&with_own)) {
    return make_answer_verification("unavailable", verifier,
                                    "仲裁阶段与原答案的等价性判断失败：" + v->reason);
  }
  auto with_independent =
      judge_answer_equivalence(ctx, stem, provider, ctx.model, std::nullopt, independent, answer);
  if (auto* v = std::get_if<AnswerVerification>(&with_independent)) {
    return make_answer_verification("unavailable", verifier,
                                    "仲裁阶段与独立解答的等价性判断失败：" + v->reason);
  }
  const bool a = std::get<bool>(with_own);
  const bool b = std::get<bool>(with_independent);
  // Exactly one match decides. If the arbiter matches both answers, that contradicts the first
  // judgement that they differ, and it ends as no consensus, just as matching neither does.
  if (a && !b) return make_answer_verification("verified", verifier, "仲裁与原答案语义一致");
  if (b && !a) {
    return make_answer_verification("mismatch", verifier,
                                    "仲裁与独立解答语义一致，原答案疑似错误，需人工审核");
  }
  return make_answer_verification("mismatch", verifier,
                                  "三方仲裁仍无法达成共识，需人工审核（原答案「" +
                                      std::string(own) + "」，独立解答「" + verifier +
                                      "」，仲裁解答「" + answer + "」）");
}

AnswerVerification verify_candidate_answer(const VerificationContext& ctx,
                                           const CandidateQuestion& candidate) {
  if (auto skipped = precheck_answer_verification(candidate)) return *skipped;
  // Keeps the dereference below valid independently of what the precheck tests.
  if (!candidate.answer || kovrin::is_blank(*candidate.answer)) {
    return make_answer_verification("skipped", std::nullopt,
                                    "题目没有可核验的客观答案，需人工审核");
  }
  const std::string& own = *candidate.answer;
  const std::string stem = build_verification_stem(candidate.tex);
  auto solved = solve_question_for_verification(ctx, stem, ctx.provider, ctx.model, ctx.api_key);
  if (auto* v = std::get_if<AnswerVerification>(&solved)) return *v;
  const std::string independent = std::get<std::string>(solved);
  const std::string type = candidate.type.value_or("");
  // True/false is tested before choice, so a type name that satisfies both is handled as
  // true/false.
  if (is_judge_type(type)) {
    const auto own_value = judge_value(own);
    const auto independent_value = judge_value(independent);
    // An unreadable true/false answer is left to the equivalence judge.
    if (!own_value || !independent_value)
      return verify_by_semantic_arbitration(ctx, stem, own, independent);
    return compare_by_votes(ctx, stem, *own_value, *independent_value, independent,
                            [](const std::string& a) { return judge_value(a); });
  }
  if (is_choice_type(type)) {
    // The canonical forms are compared, but the independent answer is passed on unchanged for the
    // verdict. The reader here always yields a value, so an arbiter that answers always gets a
    // vote.
    return compare_by_votes(ctx, stem, canonical_choice_answer(own),
                            canonical_choice_answer(independent), independent,
                            [](const std::string& a) {
                              return std::optional<std::string>(canonical_choice_answer(a));
                            });
  }
  return verify_by_semantic_arbitration(ctx, stem, own, independent);
}

std::string over_limit_reason() {
  return "本批次最多自动核验 " + std::to_string(kVerificationCap) +
         " 道题，超过批次上限，需人工审核";
}

std::uint64_t answer_verification_grant(std::uint64_t reserved, std::uint64_t entries) {
  // Must come before the subtraction, which is unsigned and would wrap to a huge number. With 48
  // reserved and 5 entries the result is min(5, 2) = 2; with 60 reserved it is 0.
  if (reserved >= kVerificationCap) return 0;
  return std::min(entries, kVerificationCap - reserved);
}

void verify_candidates_batched(const std::filesystem::path& library_root,
                               std::vector<CandidateQuestion>& candidates, const Provider& provider,
                               std::string_view model, const std::optional<std::string>& api_key,
                               std::uint64_t& allowance, CredentialStore* store) {
  if (candidates.empty()) return;
  // A larger allowance does not raise the cap: 70 still gives 50.
  const std::uint64_t limit = std::min(allowance, kVerificationCap);
  std::vector<std::optional<AnswerVerification>> decided(candidates.size());
  std::vector<bool> over_limit(candidates.size(), false);
  std::vector<std::size_t> to_verify;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Skipped candidates are settled here and use up none of the limit; later ones can take the
    // place instead.
    if (auto skipped = precheck_answer_verification(candidates[i])) {
      decided[i] = std::move(*skipped);
    } else if (to_verify.size() < limit) {
      to_verify.push_back(i);
    } else {
      over_limit[i] = true;
    }
  }
  // Shared by reference with all the workers, as is `candidates`, so neither may be modified until
  // the map below has returned.
  const VerificationContext ctx{library_root, provider, std::string(model), api_key, store};
  auto results = bounded_parallel_map<AnswerVerification, std::exception_ptr>(
      to_verify.size(), kVerificationBatch,
      [&](std::size_t p) -> std::expected<AnswerVerification, std::exception_ptr> {
        // `p` is a position in `to_verify`, not in `candidates`. An exception is not caught here;
        // it comes back through the map's error.
        return verify_candidate_answer(ctx, candidates[to_verify[p]]);
      },
      [](std::size_t, std::exception_ptr e) { return e; });
  if (!results) {
    // Rethrowing a null exception_ptr is undefined, so an error without an exception becomes a
    // logic_error.
    if (results.error()) std::rethrow_exception(results.error());
    throw std::logic_error("每个批内位置都应在 join 循环中被填充");
  }
  if (results->size() != to_verify.size())
    throw std::logic_error("verified 数量应与 ToVerify 候选数一致");
  // Results follow the order of `to_verify`, which is ascending, so one counter pairs them up.
  // With five candidates, index 1 skipped and a limit of 2, `to_verify` is {0, 2}: results 0 and 1
  // go to candidates 0 and 2, while 3 and 4 are over the limit.
  std::size_t next = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (decided[i]) {
      candidates[i].answer_verification = std::move(decided[i]);
    } else if (over_limit[i]) {
      candidates[i].answer_verification =
          make_answer_verification("skipped", std::nullopt, over_limit_reason());
    } else {
      candidates[i].answer_verification = std::move((*results)[next++]);
    }
  }
  // Counts every candidate handed to a worker, including those that came back "unavailable". It is
  // not reached when an exception is thrown, so the allowance then stays as it was.
  allowance -= std::min<std::uint64_t>(allowance, to_verify.size());
}

}  // namespace kovrin::app
