/*
 * Checks answer verification of imported questions, from plain text helpers up to whole batches
 * run against a fake chat server. The first tests feed literal strings and candidates to the stem
 * builder, the reply readers, the vote counter and the precheck. The later ones share the
 * Arbitration fixture: scripts fix the replies, the server records what was asked, and verdicts as
 * well as requests are compared. Verdict texts are matched word for word, so rewording one in the
 * implementation means changing it here too.
 */
#include "app/import_verify/answer_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/import_verify/testing/verify_fixture.hpp"

namespace kovrin::app {
namespace {

using testing::FakeChatServer;
using testing::FakeScript;

// The defaults must get past the precheck: 0.95 lies above the 0.92 confidence limit and no lint
// entry is set. Lowering the confidence here would turn the verdict tests into skips.
CandidateQuestion objective(std::string type, std::string answer, std::string tex = "题面") {
  CandidateQuestion c;
  c.item_id = "c";
  c.tex = std::move(tex);
  c.type = std::move(type);
  c.answer = std::move(answer);
  c.confidence = 0.95;
  c.source_type = "text-ai";
  c.status = "pending";
  return c;
}

// `a` is pasted in without escaping, so an answer holding a quote or a backslash would make the
// reply invalid JSON.
std::string answer_json(const std::string& a) {
  return "{\"answer\":\"" + a + "\",\"reason\":\"r\"}";
}

TEST(VerificationStem, HidesWhatWouldGiveTheAnswerAway) {
  struct Case {
    std::string tex;
    std::string stem;
  };
  // In the meta block the id and answer lines go, even when indented, while the type line stays.
  // Bracket contents are emptied but the macro is kept, so the solver still sees where the blank
  // is. An unclosed `\fillin*[2` is left as it stands, and an `\iffalse` block is cut only when it
  // carries the ANALYSIS marker. CRLF comes out as LF and a trailing newline is dropped.
  const Case cases[] = {
      {"%%KOVRIN-META v=0.1\n%% id: q1\n  %% answer: B\n%% type: 单选题\n%%END-META\n",
       "%%KOVRIN-META v=0.1\n%% type: 单选题\n%%END-META"},
      {"\\item* 对\\item 错", "\\item 对\\item 错"},
      {"甲 \\paren[A] 乙 \\paren[B]\r\n丙", "甲 \\paren[] 乙 \\paren[]\n丙"},
      {"填 \\fillin*[3.14] 与 \\fillin*[2", "填 \\fillin*[] 与 \\fillin*[2"},
      {"\\fillin*[1 \\paren[A]", "\\fillin*[]"},  // brackets do not nest
      {"题\n\\begin{solution}\n解：B\n\\end{solution}\n尾", "题\n尾"},
      {"题\n\\begin{solution}解\\end{solution}\n尾", "题\n尾"},
      {"题\n\\iffalse %%ANALYSIS:\n分析\n\\fi\n尾", "题\n尾"},
      {"题\n\\iffalse 不是分析\n尾\n", "题\n\\iffalse 不是分析\n尾"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tex);
    EXPECT_EQ(build_verification_stem(c.tex), c.stem);
  }
}

TEST(VerificationReplies, OnlyOneReadableObjectGivesAnAnswer) {
  const std::string invalid = "答案核验模型返回了无效 JSON";
  const std::string none = "答案核验模型没有给出答案";
  struct Case {
    std::string reply;
    std::string answer_or_reason;
    bool answered;
  };
  // Two failures are kept apart: a number or boolean answer counts as invalid JSON, while null, an
  // empty string or a missing key counts as no answer given. A one-element array is unwrapped, but
  // two objects are refused. A repeated `answer` key is refused and a repeated `reason` tolerated.
  // The spaces in " C " survive, so the reader does not trim.
  const Case cases[] = {
      {"```json\n{\"answer\":\"B\"}\n```", "B", true},
      {"```\n{\"answer\":\"B\"}\n```", invalid, false},
      {"```text\n{\"answer\":\"B\"}\n```", invalid, false},
      {"答案如下：{\"answer\":\"B\",\"reason\":\"因为\"} 以上", "B", true},
      {"[{\"answer\":\" C \"}]", " C ", true},
      {"[{\"answer\":\"C\"},{\"answer\":\"D\"}]", invalid, false},
      {"{\"answer\":3}", invalid, false},
      {"{\"answer\":true}", invalid, false},
      {"{\"answer\":\"\"}", none, false},
      {"{\"answer\":null}", none, false},
      {"{}", none, false},
      {"{\"answer\":\"A\",\"answer\":\"B\"}", invalid, false},
      {"{\"reason\":\"x\",\"reason\":\"y\",\"answer\":\"A\"}", "A", true},
      {"{\"answer\":\"A\"", invalid, false},
      {"只有文字", invalid, false},
      {"{\"answer\":\"A\"} {\"answer\":\"B\"}", invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = read_solver_reply(c.reply);
    if (c.answered) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.answer_or_reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<AnswerVerification>(got));
      EXPECT_EQ(std::get<AnswerVerification>(got),
                make_answer_verification("unavailable", std::nullopt, c.answer_or_reason));
    }
  }
  // std::get throws when the variant holds the other alternative, so each of these lines also
  // checks which kind of result came back. The string "true" is not taken for a boolean.
  EXPECT_EQ(std::get<bool>(read_equivalence_reply("{\"equivalent\":false}")), false);
  EXPECT_EQ(
      std::get<AnswerVerification>(read_equivalence_reply("{\"equivalent\":\"true\"}")).reason,
      "答案等价性判断返回了无效 JSON");
  EXPECT_EQ(std::get<AnswerVerification>(read_equivalence_reply("{\"reason\":\"x\"}")).reason,
            "答案等价性判断未给出结论");
}

TEST(VerificationAnswers, CanonicalChoicesAndMajorities) {
  // Letters are upper-cased, sorted and joined by commas, so b、A becomes A,B and the order of
  // choices cannot cause a mismatch. A run without separators such as ABC is left alone, which the
  // arbitration table below relies on.
  EXPECT_EQ(canonical_choice_answer("答案：b、A"), "A,B");
  EXPECT_EQ(canonical_choice_answer("[A, C]"), "A,C");
  EXPECT_EQ(canonical_choice_answer("C. A."), "A,C");
  EXPECT_EQ(canonical_choice_answer("ABC"), "ABC");
  EXPECT_EQ(canonical_choice_answer(""), "");
  auto two = arbitrate({{"primary", "A"}, {"verify", "B"}});
  EXPECT_TRUE(two.unresolved);
  EXPECT_EQ(two.final_value, std::nullopt);
  auto three = arbitrate({{"primary", "A"}, {"verify", "B"}, {"arbiter", "B"}});
  EXPECT_FALSE(three.unresolved);
  EXPECT_EQ(three.final_value, "B");
}

TEST(VerificationPrecheck, SkipsWhatTheMachineCannotJudge) {
  struct Case {
    CandidateQuestion c;
    std::optional<std::string> reason;
  };
  // Starts from a candidate that passes and applies one change, so the reason expected in a row
  // can only come from that change.
  auto with = [](auto change) {
    CandidateQuestion c = objective("单选题", "A");
    change(c);
    return c;
  };
  // No reason means the candidate may go on to the solver. The confidence limit is inclusive: 0.92
  // passes and 0.9199 does not.
  const Case cases[] = {
      {with([](auto& c) { c.confidence = 0.92; }), std::nullopt},
      {with([](auto& c) { c.confidence = 0.9199; }),
       "置信度低于 0.92，跳过自动答案核验，需人工审核"},
      {with([](auto& c) { c.type = "Single Choice"; }), std::nullopt},
      {with([](auto& c) { c.type = "解答题"; }), "题型不属于可客观核验范围，需人工审核"},
      {with([](auto& c) { c.type.reset(); }), "题型不属于可客观核验范围，需人工审核"},
      {with([](auto& c) { c.answer = "  "; }), "题目没有可核验的客观答案，需人工审核"},
      {with([](auto& c) {
         c.lint = {{"V-X", "warning", 1, "w"}};
       }),
       std::nullopt},
      {with([](auto& c) {
         c.lint = {{"V-X", "error", 1, "e"}};
       }),
       "结构校验未通过，无法可靠执行答案核验"},
  };
  for (const Case& c : cases) {
    auto got = precheck_answer_verification(c.c);
    if (!c.reason) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, make_answer_verification("skipped", std::nullopt, *c.reason));
    }
  }
  // The grant is what remains of 50 after those already reserved, capped at the number asked for:
  // 50 - 47 = 3 of 5, then 0 of 5, then all 5.
  EXPECT_EQ(answer_verification_grant(47, 5), 3u);
  EXPECT_EQ(answer_verification_grant(50, 5), 0u);
  EXPECT_EQ(answer_verification_grant(0, 5), 5u);
}

// deep_seek is the primary provider (inline key); open_ai, whose pool holds a key, is the first
// other provider and so the arbiter. Each has its own answers on the fake.
class Arbitration : public testing::AgainstFake {
 protected:
  VerificationContext context() {
    return {lib_.path(), Provider{ProviderKind::deep_seek}, "deepseek-chat",
            std::string("sk-primary"), &store_};
  }
};

TEST_F(Arbitration, ChoiceVotesDecideAgainstPerProviderAnswers) {
  struct Case {
    std::string own;
    std::string verify;
    std::optional<std::string> arbiter;  // none: no arbiter key
    AnswerVerification expected;
  };
  // A,B and B, A have the same canonical form and need no arbiter. ABC and A,B,C differ, and the
  // arbiter sides with the solver, two to one against the original. With A, B, A the original
  // wins, though the record still shows the solver's B. A, B, C has no majority, and without an
  // arbiter key the disagreement stands at once.
  const Case cases[] = {
      {"A,B", "B, A", "C", {"verified", "B, A", "独立解答与原答案一致"}},
      {"ABC",
       "A,B,C",
       "A,B,C",
       {"mismatch", "A,B,C", "仲裁多数与原答案不一致，原答案疑似错误，需人工审核"}},
      {"A", "B", "A", {"verified", "B", "仲裁多数与原答案一致"}},
      {"A",
       "B",
       "C",
       {"mismatch", "B", "三方仲裁仍无法达成共识，需人工审核（primary=A，verify=B，arbiter=C）"}},
      {"A", "B", std::nullopt, {"mismatch", "B", "独立解答与原答案不一致，需人工审核"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own + " / " + c.verify);
    FakeScript script;
    script.providers["deep_seek"] = {answer_json(c.verify)};
    // Z is scripted for the row without an arbiter key, where this provider must not be asked; if
    // it were, the request count below would be 2 instead of 1.
    script.providers["open_ai"] = {answer_json(c.arbiter.value_or("Z"))};
    FakeChatServer server(script);
    serve(server, ProviderKind::deep_seek, "deep_seek");
    serve(server, ProviderKind::open_ai, "open_ai");
    kovrin::testing::FakeCredentialStore store;
    if (c.arbiter) testing::put_pool(store, "openai", R"(["sk-arbiter"])");
    // A key for ollama is present in every row, yet the last row still expects no arbitration, so
    // this provider must not be picked as arbiter.
    testing::put_pool(store, "ollama", R"(["sk-local"])");
    VerificationContext ctx = context();
    ctx.store = &store;
    EXPECT_EQ(verify_candidate_answer(ctx, objective("多选题", c.own, "题面\n%% answer: X")),
              c.expected);
    // The solver never saw the own answer; the arbiter got the same stem and the primary model.
    const auto records = server.records();
    for (const auto& r : records) {
      const auto& body = *r.find("body");
      EXPECT_EQ(body.find("model")->as_string(), "deepseek-chat");
      EXPECT_EQ(body.find("messages")->as_array().back().find("content")->as_string().find("X"),
                std::string::npos);
    }
    EXPECT_EQ(records.size(), c.own == "A,B" || !c.arbiter ? 1u : 2u);
  }
}

TEST_F(Arbitration, FillInAnswersGoThroughTheEquivalenceJudge) {
  FakeScript script;
  // Replies are listed per provider in the order they are used. deep_seek solves 1/2 and then
  // judges it unequal to 0.50; open_ai solves 0.5 and then gives two judgements, which makes five
  // requests. Even with both of those saying equal, the expected verdict is no consensus.
  script.providers["deep_seek"] = {answer_json("1/2"), "{\"equivalent\":false}"};
  script.providers["open_ai"] = {answer_json("0.5"), "{\"equivalent\":true}",
                                 "{\"equivalent\":true}"};
  FakeChatServer server(script);
  serve(server, ProviderKind::deep_seek, "deep_seek");
  serve(server, ProviderKind::open_ai, "open_ai");
  testing::put_pool(store_, "openai", R"(["sk-arbiter"])");
  EXPECT_EQ(
      verify_candidate_answer(context(), objective("填空题", "0.50")),
      (AnswerVerification{"mismatch", "1/2",
                          "三方仲裁仍无法达成共识，需人工审核（原答案「0.50」，独立解答「1/2」"
                          "，仲裁解答「0.5」）"}));
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 5u);
  EXPECT_EQ(prompts[0],
            "你是一位学科解题专家。请只根据下列题面独立解答，不要猜测原始答案。输出 JSON "
            "对象：{\"answer\":\"答案\",\"reason\":\"不超过三句的理由\"}。选择题只输出选项字母，"
            "多个选项用英文逗号分隔。\n\n题面：\n题面");
  EXPECT_EQ(prompts[2], prompts[0]);  // the arbiter solves the same stem
  EXPECT_EQ(prompts[1],
            "你是一位阅卷专家。根据题面判断两个答案是否语义等价；只输出 JSON "
            "对象：{\"equivalent\":true 或 false,\"reason\":\"一句中文理由\"}。\n\n题面：\n题面\n\n"
            "候选答案：0.50\n独立解答：1/2");
}

TEST_F(Arbitration, AiSwitchedOffMakesEveryVerifiableCandidateUnavailable) {
  testing::set_consent(false);
  // The candidate passes the precheck, so the refusal comes out of the AI call itself: its text is
  // wrapped into the reason and the status is unavailable, not skipped.
  EXPECT_EQ(verify_candidate_answer(context(), objective("判断题", "对")),
            make_answer_verification("unavailable", std::nullopt,
                                     "答案核验调用失败：AI 拆区块失败：AI 已在设置中关闭"));
}

// The fake holds each batch's requests until all of it has come (four, then three), so that
// four are seen at once however the machine schedules them; the short delay after that gives a
// fifth request, were one sent too early, the time to be seen beside them.
TEST_F(Arbitration, BatchesOfFourUpToTheAllowance) {
  FakeScript script;
  script.replies = {answer_json("A")};
  script.delay = 0.2;
  script.gather = {4, 3};
  FakeChatServer server(script);
  serve(server, ProviderKind::deep_seek);
  std::vector<CandidateQuestion> candidates;
  for (int i = 0; i < 9; ++i) candidates.push_back(objective("单选题", "A"));
  candidates[2].confidence = 0.5;  // decided by the precheck, does not count
  // An earlier result does not exempt a candidate: this one is checked again, uses up allowance
  // and has its record replaced.
  candidates[5].answer_verification = AnswerVerification{"verified", "old", "old"};
  // Nine candidates less the one the precheck stops leave eight verifiable. An allowance of 7
  // covers indexes 0, 1 and 3 to 7, and index 8 is left over.
  std::uint64_t allowance = 7;
  verify_candidates_batched(lib_.path(), candidates, Provider{ProviderKind::deep_seek},
                            "deepseek-chat", std::string("sk"), allowance, &store_);
  EXPECT_EQ(allowance, 0u);
  EXPECT_EQ(server.records().size(), 7u);
  EXPECT_TRUE(server.every_group_gathered()) << "a batch never had four requests out at once";
  EXPECT_LE(server.most_at_once(), 4u);
  EXPECT_EQ(server.most_at_once(), 4u);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(candidates[i].answer_verification);
    const auto& v = *candidates[i].answer_verification;
    if (i == 2) {
      EXPECT_EQ(v.reason, "置信度低于 0.92，跳过自动答案核验，需人工审核");
    } else if (i == 8) {
      EXPECT_EQ(v,
                make_answer_verification("skipped", std::nullopt,
                                         "本批次最多自动核验 50 道题，超过批次上限，需人工审核"));
    } else {
      EXPECT_EQ(v, make_answer_verification("verified", "A", "独立解答与原答案一致"));
    }
  }
  // An OCR job with 47 reserved grants 3 of 5: the first three are verified.
  std::vector<CandidateQuestion> five(5, objective("单选题", "A"));
  std::uint64_t grant = answer_verification_grant(47, five.size());
  verify_candidates_batched(lib_.path(), five, Provider{ProviderKind::deep_seek}, "deepseek-chat",
                            std::string("sk"), grant, &store_);
  EXPECT_EQ(grant, 0u);
  for (std::size_t i = 0; i < five.size(); ++i)
    EXPECT_EQ(five[i].answer_verification->status, i < 3 ? "verified" : "skipped") << i;
  std::vector<CandidateQuestion> none;
  std::uint64_t untouched = 9;
  verify_candidates_batched(lib_.path(), none, Provider{ProviderKind::deep_seek}, "m", std::nullopt,
                            untouched, &store_);
  EXPECT_EQ(untouched, 9u);
}

// The cap holds whatever the allowance: of sixty verifiable candidates the first fifty in list
// order are checked, four at a time, and the last ten wait for the reviewer.
TEST_F(Arbitration, SixtyVerifiableCandidatesGetFiftyChecksAndTenOverTheCap) {
  FakeScript script;
  script.replies = {answer_json("A")};
  script.delay = 0.05;
  FakeChatServer server(script);
  serve(server, ProviderKind::deep_seek);
  std::vector<CandidateQuestion> candidates;
  for (int i = 0; i < 60; ++i) {
    // Each stem has its number between two fixed characters, so a search for 第1题 does not also hit
    // 第11题 and a prompt can be traced to one candidate.
    candidates.push_back(objective("单选题", "A", "第" + std::to_string(i + 1) + "题"));
    candidates.back().item_id = "c" + std::to_string(i);
  }
  // 100 is above the cap of 50, so the cap decides: 50 checks are spent and 50 remain.
  std::uint64_t allowance = 100;
  verify_candidates_batched(lib_.path(), candidates, Provider{ProviderKind::deep_seek},
                            "deepseek-chat", std::string("sk"), allowance, &store_);
  EXPECT_EQ(allowance, 50u);
  // One solver request per checked candidate, each naming a question of the first fifty.
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 50u);
  EXPECT_LE(server.most_at_once(), 4u);
  for (int i = 0; i < 60; ++i) {
    const std::string stem = "第" + std::to_string(i + 1) + "题";
    const auto asked = std::ranges::count_if(
        prompts, [&](const std::string& p) { return p.find(stem) != std::string::npos; });
    EXPECT_EQ(asked, i < 50 ? 1 : 0) << stem;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(
        candidates[i].answer_verification,
        i < 50 ? make_answer_verification("verified", "A", "独立解答与原答案一致")
               : make_answer_verification("skipped", std::nullopt,
                                          "本批次最多自动核验 50 道题，超过批次上限，需人工审核"));
  }
}

// A credential store whose every read throws, as a fault inside a worker would.
struct ThrowingStore : CredentialStore {
  std::expected<std::optional<std::string>, CredentialError> read_entry(std::string_view,
                                                                        std::string_view) override {
    throw std::runtime_error("钥匙串崩溃");
  }
  std::expected<void, CredentialError> write_entry(std::string_view, std::string_view,
                                                   std::string_view) override {
    return {};
  }
  std::expected<void, CredentialError> delete_entry(std::string_view, std::string_view) override {
    return {};
  }
};

TEST_F(Arbitration, AFaultInAWorkerReachesTheCallerAndChangesNothing) {
  std::vector<CandidateQuestion> candidates(6, objective("单选题", "A"));
  const auto before = candidates;
  ThrowingStore store;
  std::uint64_t allowance = 50;
  // No inline key is passed, so the key has to be read from the store, which throws. An exception
  // that escapes a thread's function ends the program, so the fault must be carried over and
  // rethrown to the caller with its type intact.
  EXPECT_THROW(verify_candidates_batched(lib_.path(), candidates, Provider{ProviderKind::deep_seek},
                                         "deepseek-chat", std::nullopt, allowance, &store),
               std::runtime_error);
  // Neither a candidate nor the allowance may show partial work after the throw, so a caller can
  // try again with the same values.
  EXPECT_EQ(candidates, before);
  EXPECT_EQ(allowance, 50u);
}

}  // namespace
}  // namespace kovrin::app
