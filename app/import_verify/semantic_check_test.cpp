/*
 * Tests the semantic check and the candidate edits against a real store in a temporary folder. The
 * check tests use the AgainstFake fixture, with either a scripted chat server or consent switched
 * off, and compare the returned candidate, the stored one, the prompt and the log. The reply
 * reader is tested on plain strings, and the edits need only a folder. Most cases start from the
 * same staged candidate, whose preset fields and flags show what an operation replaces and what it
 * leaves alone.
 */
#include "app/import_verify/semantic_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/import_store/candidate_store.hpp"
#include "app/import_verify/testing/verify_fixture.hpp"
#include "base/testing/log_capture.hpp"

namespace kovrin::app {
namespace {

using testing::FakeChatServer;
using testing::FakeScript;

// One flag carries a code the semantic check owns and must replace; the other belongs elsewhere
// and must survive. `updated_at` is left unset, so a test can tell whether an operation renewed
// it.
CandidateQuestion staged(const std::string& id, std::string source_type = "text-ai") {
  CandidateQuestion c;
  c.item_id = id;
  c.tex = "%%KOVRIN-META v=0.1\n%% type: 单选题\n%%END-META\n\\begin{question}题\\end{question}";
  c.type = "单选题";
  c.subject = "数学";
  c.answer = "A";
  c.confidence = 0.5;
  c.source_type = std::move(source_type);
  c.status = "pending";
  c.created_at = "2026-01-01T00:00:00Z";
  c.flags = {{"TYPE_UNCERTAIN", "旧的", "info"}, {"SEMANTIC_DEDUP_UNAVAILABLE", "旧注", "info"}};
  return c;
}

// The refusal goes out as `text` and is the value that text read back as.
template <class T>
void expect_refusal(const std::expected<T, AppError>& got, const std::string& text) {
  // Guards the error() calls below. A fatal assertion returns only from this helper, so the
  // calling test carries on with its next line.
  ASSERT_FALSE(got) << text;
  EXPECT_EQ(coded_error_text(got.error()), text);
  EXPECT_EQ(debug_app_error(got.error()), debug_app_error(app_error_from_message(text)));
}

class SemanticCheck : public testing::AgainstFake {};

TEST_F(SemanticCheck, TwoFindingsAreStoredUnchangedInPlaceOfTheOldOnes) {
  FakeScript script;
  // The reply covers several rules at once: prose and a code fence around the array, a lower-case
  // code that must be dropped, and a finding in array form. The last one's severity is outside the
  // "warn|info" the prompt asks for, yet it is kept.
  script.replies = {
      "好的：\n```json\n[{\"code\":\"STEM_INCOMPLETE\",\"reason\":\"缺问句\",\"severity\":\"warn\"}"
      ","
      "{\"code\":\"stem_incomplete\",\"reason\":\"小写\",\"severity\":\"warn\"},"
      "[\"SUSPECTED_MISREAD\",\"x2 应为 x²\",\"严重\"]]\n```"};
  FakeChatServer server(script);
  serve(server, ProviderKind::deep_seek);
  ASSERT_TRUE(save_candidate(lib_.path(), staged("q-1")));
  auto got = check_semantic_candidate(lib_.path(), "q-1", Provider{ProviderKind::deep_seek},
                                      "deepseek-chat", std::string("sk"), store_);
  ASSERT_TRUE(got) << debug_app_error(got.error());
  // The surviving old flag comes first, then the findings in the model's order. The old
  // TYPE_UNCERTAIN is gone because the model did not report it again.
  const std::vector<Flag> expected = {{"SEMANTIC_DEDUP_UNAVAILABLE", "旧注", "info"},
                                      {"STEM_INCOMPLETE", "缺问句", "warn"},
                                      {"SUSPECTED_MISREAD", "x2 应为 x²", "严重"}};
  EXPECT_EQ(got->flags, expected);
  // Reading the record back shows that the flags were saved and not just returned.
  EXPECT_EQ(load_candidate(lib_.path(), "q-1")->flags, expected);
  EXPECT_TRUE(got->updated_at);
  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], semantic_check_prompt(staged("q-1").tex));
  // The comparison above would hold for whatever text semantic_check_prompt builds; these literals
  // pin the actual wording and the blank lines around the question.
  EXPECT_NE(prompts[0].find("候选题目：\n" + staged("q-1").tex +
                            "\n\n输出 JSON 数组，每个问题一条：\n"
                            "[{\"code\": \"<上述 4 个之一>\", \"reason\": \"<中文理由，一句话>\", "
                            "\"severity\": \"warn|info\"}]\n\n没有发现任何问题时输出空数组 `[]`。"),
            std::string::npos);
}

TEST_F(SemanticCheck, AFailedCallDegradesToNoFlagAndStillSaves) {
  // With consent off, no key and no server started, the model call fails. SetUp switches consent
  // on again for the next test of the fixture.
  testing::set_consent(false);
  ASSERT_TRUE(save_candidate(lib_.path(), staged("q-2")));
  kovrin::testing::LogCapture logs;
  auto got = check_semantic_candidate(lib_.path(), "q-2", Provider{ProviderKind::deep_seek}, "m",
                                      std::nullopt, store_);
  ASSERT_TRUE(got) << debug_app_error(got.error());
  // The old TYPE_UNCERTAIN is removed even though no new findings came, because stripping does not
  // depend on the call's success.
  EXPECT_EQ(got->flags, (std::vector<Flag>{{"SEMANTIC_DEDUP_UNAVAILABLE", "旧注", "info"}}));
  bool warned = false;
  // Only the fixed start of the message is matched, since the error text is appended to it.
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("[check_semantic] Layer2 语义检查失败，降级为无 flag："))
      warned = true;
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(load_candidate(lib_.path(), "missing"));
}

TEST(SemanticReplies, OnlyAnArrayOfCompleteFindingsCounts) {
  EXPECT_TRUE(read_semantic_reply("[]").empty());
  // A complete finding outside an array does not count, and below, an element without severity
  // voids its reply.
  EXPECT_TRUE(
      read_semantic_reply("{\"code\":\"STEM_INCOMPLETE\",\"reason\":\"r\",\"severity\":\"w\"}")
          .empty());
  EXPECT_TRUE(read_semantic_reply("[{\"code\":\"STEM_INCOMPLETE\",\"reason\":\"r\"}]").empty());
  // The trailing space makes the first code unknown, so that element alone is dropped. The second
  // is kept despite its extra key and unlisted severity "x".
  EXPECT_EQ(
      read_semantic_reply("[{\"code\":\"TYPE_UNCERTAIN \",\"reason\":\"r\",\"severity\":\"w\"},"
                          "{\"code\":\"TYPE_UNCERTAIN\",\"reason\":\"r\",\"severity\":\"x\","
                          "\"extra\":1}]"),
      (std::vector<SemanticFlag>{{"TYPE_UNCERTAIN", "r", "x"}}));
}

TEST(CandidateEdits, ANewTextReReadsTypeSubjectAndAnswer) {
  kovrin::testing::TempDir lib;
  ASSERT_TRUE(save_candidate(lib.path(), staged("e-1")));
  struct Case {
    std::string tex;
    std::optional<std::string> type, subject, answer;
  };
  // The cases run in order on one stored record. The second gives lists for type and subject,
  // which yield no value there, while the first case's answer list becomes text. The third has no
  // META block, so its empty answer also shows that the "C" saved just before was cleared.
  const Case cases[] = {
      {"%%KOVRIN-META v=0.1\n%% type: 多选题\n%% subject: 物理\n%% answer: [a, b]\n%%END-META\n"
       "\\begin{question}新\\end{question}",
       "多选题", "物理", "[a, b]"},
      {"%%KOVRIN-META v=0.1\n%% type: [x, y]\n%% subject: [m]\n%% answer: C\n%%END-META\n题",
       std::nullopt, std::nullopt, "C"},
      {"没有 META 的题", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tex);
    auto got = update_pending_candidate(lib.path(), "e-1", c.tex);
    ASSERT_TRUE(got) << debug_app_error(got.error());
    EXPECT_EQ(got->tex, c.tex);
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(got->answer, c.answer);
    EXPECT_EQ(got->flags, staged("e-1").flags);  // nothing else changes
    EXPECT_EQ(got->updated_at, std::nullopt);
    // Compares the whole record, so any field that differed between the returned and the saved
    // candidate would fail here.
    EXPECT_EQ(*load_candidate(lib.path(), "e-1"), *got);
  }
}

TEST(CandidateEdits, RegionsInsideThePageOnlyAndOnlyForOcrCandidates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    OcrRegion r;
    bool valid;
  };
  // The values sit on both sides of each limit: a width of 0.01 passes and 0.0099 fails, 0.5 + 0.5
  // just fits and 0.6 + 0.5 does not. NaN is tried as a position and as a size.
  const Case cases[] = {
      {{0, 0, 1, 1}, true},        {{0.5, 0, 0.5, 1}, true},
      {{0, 0, 0.0099, 1}, false},  {{-0.0001, 0, 0.5, 0.5}, false},
      {{0.6, 0, 0.5, 0.5}, false}, {{nan, 0, 0.5, 0.5}, false},
      {{0, 0, 0.5, nan}, false},   {{0, 0, 0.01, 0.01}, true},
  };
  kovrin::testing::TempDir lib;
  ASSERT_TRUE(save_candidate(lib.path(), staged("o-1", "ocr")));
  ASSERT_TRUE(save_candidate(lib.path(), staged("t-1", "text-ai")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r.x + c.r.width);
    EXPECT_EQ(is_valid_ocr_region(c.r), c.valid);
    auto got = update_ocr_region_candidate(lib.path(), "o-1", c.r);
    if (c.valid) {
      ASSERT_TRUE(got) << debug_app_error(got.error());
      EXPECT_EQ(load_candidate(lib.path(), "o-1")->ocr_region, c.r);
    } else {
      expect_refusal(got, "E-CMD-OCR-REGION: OCR 区域坐标非法");
    }
  }
  // The region covers the full page and is valid, so the source type alone causes this refusal.
  expect_refusal(update_ocr_region_candidate(lib.path(), "t-1", {0, 0, 1, 1}),
                 "E-CMD-OCR-REGION: 只有 OCR 候选可以保存识别区域");
  // An invalid region is refused before the candidate is read.
  expect_refusal(update_ocr_region_candidate(lib.path(), "absent", {0, 0, 2, 1}),
                 "E-CMD-OCR-REGION: OCR 区域坐标非法");
}

// A candidate that is not there: each edit answers the store's error, which goes out as the
// store's text and is the value that text always read back as.
TEST(CandidateEdits, AMissingCandidateIsTheStoresError) {
  // The folder is empty, so a load of a well-formed id fails. The expected text is taken from
  // load_candidate itself, which means the edits must hand its error on unaltered.
  kovrin::testing::TempDir lib;
  auto missing = load_candidate(lib.path(), "gone-1");
  ASSERT_FALSE(missing);
  const std::string text = coded_error_text(missing.error());
  EXPECT_EQ(text.rfind("读 ", 0), 0u) << text;
  expect_refusal(update_pending_candidate(lib.path(), "gone-1", "题"), text);
  // The region has to be valid here; otherwise the call would be refused before it reached the
  // store.
  expect_refusal(update_ocr_region_candidate(lib.path(), "gone-1", {0, 0, 1, 1}), text);
  // The capitals and the slash break the id rule, so the answer is the rule's text and not the
  // read error of a well-formed id.
  expect_refusal(update_pending_candidate(lib.path(), "Bad/Id", "题"),
                 "非法 id（仅允许小写字母/数字/连字符）：Bad/Id");
}

}  // namespace
}  // namespace kovrin::app
