/*
 * Pins down, byte for byte, how import candidates, their sub-records and the import intent
 * argument are read from JSON and written back. Readers are run over tables of inputs and reduced
 * by message_of to "ok" or the exact refusal text, while writers are captured as strings by
 * written_ok or json::to_text and compared whole or by fragment. Many tests close the loop by
 * reading the written text again and comparing records. The sparse kMinimal text and the filled
 * full_candidate() record are the two ends that the candidate tests start from. Each test builds
 * its own records, so none depends on another having run.
 */
#include "app/import/candidate_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "app/testing/record_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

using testing::message_of;
using testing::written_ok;

// Passes no layout, which gives the single-line form; tests of the indented form call written_ok
// themselves with json::Layout::pretty.
std::string compact(const CandidateQuestion& c) {
  return written_ok([&](json::Writer& w) { serialize_candidate_question(w, c); });
}

// One row of a reader table. The error is compared for equality, so a change of wording in a
// reader's message fails the row.
struct Case {
  std::string input;
  std::string error;  // "ok" when it reads
};

// Takes the reader as a function from text to message, so one loop serves readers whose result
// types differ; each caller's lambda does the reduction. EXPECT_EQ lets the remaining rows run
// after a mismatch, and the input is appended because every row fails at this same line.
void check(const std::function<std::string(std::string_view)>& read,
           std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(read(c.input), c.error) << c.input;
}

// ---------------------------------------------------------------------------------------
// Sub-records.

TEST(CandidateSubRecords, SingleRecordReaders) {
  // A record is accepted as an object or as an array of its values in order. The two wrong array
  // lengths are refused differently: one value ends too early and gives "invalid length 1", while
  // a third value is met where the closing bracket should be and gives "trailing characters".
  // Likewise "nul" runs out of input, but "nil" has a wrong letter.
  check([](std::string_view t) { return message_of(deserialize_dup_hint(t)); },
        {
            {" null", "ok"},
            {R"({"qid":"q","similarity":1})", "ok"},
            {R"(["q",0.5])", "ok"},
            {R"({"qid":"q"})", "missing field `similarity`"},
            {R"({"similarity":0.5})", "missing field `qid`"},
            {R"(["q"])", "invalid length 1, expected struct DupHint with 2 elements"},
            {R"(["q",0.5,1])", "trailing characters"},
            {R"({"qid":"q","similarity":"0.5"})", R"(invalid type: string "0.5", expected f64)"},
            {R"("q")", R"(invalid type: string "q", expected struct DupHint)"},
            {"nul", "EOF while parsing a value"},
            {"nil", "expected ident"},
        });
  // The unknown key `z` is skipped along with its nested value, but a known key given twice is
  // refused. Integers are accepted for the coordinates.
  check([](std::string_view t) { return message_of(deserialize_ocr_region(t)); },
        {
            {R"({"x":0,"y":0.1,"width":0.5,"height":0.5,"z":[1]})", "ok"},
            {R"([0,0,1,1])", "ok"},
            {R"({"x":0,"x":0.1,"y":0,"width":1,"height":1})", "duplicate field `x`"},
            {R"({"x":0,"y":0,"width":1})", "missing field `height`"},
            {R"([0,0,1])", "invalid length 3, expected struct OcrRegion with 4 elements"},
            {R"(true)", "invalid type: boolean `true`, expected struct OcrRegion"},
        });
  // No conversion from strings: "true" in quotes is not a boolean. The attempts count is an
  // unsigned 32-bit number, so 0 reads and -1 is refused by value rather than by type.
  check([](std::string_view t) { return message_of(deserialize_inbox_error(t)); },
        {
            {R"({"code":"E-CMD-OCR-BATCH","message":"m","retryable":false,"attempts":0})", "ok"},
            {R"({"code":"E","message":"m","retryable":"true","attempts":1})",
             R"(invalid type: string "true", expected a boolean)"},
            {R"({"code":"E","message":"m","retryable":true})", "missing field `attempts`"},
            {R"({"code":"E","message":"m","retryable":true,"attempts":-1})",
             "invalid value: integer `-1`, expected u32"},
            {R"(["E","m",true])", "invalid length 3, expected struct InboxError with 4 elements"},
        });
  // page_index is tested on both sides of its limit: 4294967295 is the largest u32 and reads,
  // 4294967296 is one too many. tried_providers may be left out, so four array values are enough,
  // yet a length error still names all 5 elements. Leaving it out is not the same as null, which
  // is refused.
  check(
      [](std::string_view t) { return message_of(deserialize_ocr_candidate_meta(t)); },
      {
          {R"({"job_id":"j","page_index":4294967295,"question_index":0,"import_key":"k"})", "ok"},
          {R"(["j",0,1,"k"])", "ok"},
          {R"(["j",0,1,"k",[["custom","x"]]])", "ok"},
          {R"(["j",0,1])", "invalid length 3, expected struct OcrCandidateMeta with 5 elements"},
          {R"({"job_id":"j","page_index":-1,"question_index":0,"import_key":"k"})",
           "invalid value: integer `-1`, expected u32"},
          {R"({"job_id":"j","page_index":1.5,"question_index":0,"import_key":"k"})",
           "invalid type: floating point `1.5`, expected u32"},
          {R"({"job_id":"j","page_index":4294967296,"question_index":0,"import_key":"k"})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"job_id":"j","page_index":0,"question_index":0,"import_key":"k","tried_providers":null})",
           "invalid type: null, expected a sequence"},
          {R"({"job_id":"j","page_index":0,"question_index":0,"import_key":"k","tried_providers":[{"kind":"tesseract"}]})",
           "unknown variant `tesseract`, expected one of `mineru_saas`, `mathpix`, `custom`"},
      });
  // verifier_answer may be missing as a key, but in the array form its place must be held by null.
  // With `["verified","r"]` the "r" is taken as the answer, and the reason is then missing at
  // length 2.
  check([](std::string_view t) { return message_of(deserialize_answer_verification(t)); },
        {
            {R"({"status":"verified","reason":"r"})", "ok"},
            {R"(["verified",null,"r"])", "ok"},
            {R"(["verified","r"])",
             "invalid length 2, expected struct AnswerVerification with 3 elements"},
            {R"({"status":"verified","verifier_answer":5,"reason":"r"})",
             "invalid type: integer `5`, expected a string"},
        });
  // retry_error comes last, so the array form may simply stop before it: four values read, three
  // do not. The last row lacks both expected_count and end_line, and the message names the one
  // that comes first in the record.
  check(
      [](std::string_view t) { return message_of(deserialize_count_mismatch_warning(t)); },
      {
          {R"([3,2,1,10])", "ok"},
          {R"({"expected_count":3,"actual_count":2,"start_line":1,"end_line":9,"retry_error":null})",
           "ok"},
          {R"([3,2,1])", "invalid length 3, expected struct CountMismatchWarning with 5 elements"},
          {R"({"expected_count":-3,"actual_count":2,"start_line":1,"end_line":9})",
           "invalid value: integer `-3`, expected u64"},
          {R"({"actual_count":2,"start_line":1})", "missing field `expected_count`"},
      });
}

TEST(CandidateSubRecords, ValuesAndDefaults) {
  // The integer 1 in the text must arrive as the double 1.0.
  EXPECT_EQ(deserialize_dup_hint(R"({"qid":"q","similarity":1})").value(), (DupHint{"q", 1.0}));
  // JSON null is a successful read that holds no record, which is different from a refusal. That
  // is why the reads below are tested twice before use.
  EXPECT_EQ(deserialize_dup_hint("null").value(), std::nullopt);

  const auto meta = deserialize_ocr_candidate_meta(R"(["j",2,3,"k"])");
  // The first test is that reading succeeded, the second that the text was not null. Both must
  // hold before the double dereference, and ASSERT leaves the test if either fails.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(**meta, (OcrCandidateMeta{"j", 2, 3, "k", {}}));
  // The input stopped after "k", yet tried_providers is written as an empty array. An empty list
  // here keeps its key, unlike an unset retry_error further down.
  EXPECT_EQ(
      json::to_text(**meta, kOcrCandidateMetaJson).value(),
      R"({"job_id":"j","page_index":2,"question_index":3,"import_key":"k","tried_providers":[]})");

  const auto verification = deserialize_answer_verification(R"({"reason":"r","status":"skipped"})");
  ASSERT_TRUE(verification && *verification);
  EXPECT_EQ((*verification)->verifier_answer, std::nullopt);
  // The input gave reason before status; the output has the record's own key order, with the unset
  // answer written as null.
  EXPECT_EQ(json::to_text(**verification, kAnswerVerificationJson).value(),
            R"({"status":"skipped","verifier_answer":null,"reason":"r"})");

  // retry_error is left out when none, and what is written reads back.
  for (
      const char* input :
      {R"([3,2,1,10])",
       R"({"expected_count":3,"actual_count":2,"start_line":1,"end_line":10,"retry_error":null})"}) {
    const auto warning = deserialize_count_mismatch_warning(input);
    ASSERT_TRUE(warning && *warning) << input;
    const std::string text = json::to_text(**warning, kCountMismatchWarningJson).value();
    EXPECT_EQ(text, R"({"expected_count":3,"actual_count":2,"start_line":1,"end_line":10})");
    EXPECT_EQ(deserialize_count_mismatch_warning(text).value(), *warning);
  }
  const CountMismatchWarning failed{5, 4, 1, 30, "超时"};
  EXPECT_EQ(
      json::to_text(failed, kCountMismatchWarningJson).value(),
      R"({"expected_count":5,"actual_count":4,"start_line":1,"end_line":30,"retry_error":"超时"})");
}

TEST(CandidateSubRecords, ListReaders) {
  // The list readers refuse null, where the single-record readers take it as no record. Line
  // numbers go up to 18446744073709551615, the largest u64. In `["V-ENC"]` the outer bracket is
  // the list itself, so the string stands where a whole item is expected.
  check([](std::string_view t) { return message_of(deserialize_lint_items(t)); },
        {
            {"[]", "ok"},
            {R"([{"rule":"V-ENC","severity":"error","line":18446744073709551615,"message":"m"}])",
             "ok"},
            {"null", "invalid type: null, expected a sequence"},
            {R"([{"rule":"V-ENC","severity":"error","line":-1,"message":"m"}])",
             "invalid value: integer `-1`, expected u64"},
            {R"([{"rule":"V-ENC","severity":"error","line":3}])", "missing field `message`"},
            {R"([["V-ENC","error",3]])",
             "invalid length 3, expected struct LintItem with 4 elements"},
            {R"(["V-ENC"])", R"(invalid type: string "V-ENC", expected struct LintItem)"},
        });
  // code and severity are free strings: values outside the usual set still read, so callers cannot
  // rely on this reader to filter them.
  check([](std::string_view t) { return message_of(deserialize_candidate_flags(t)); },
        {
            {R"([{"code":"NOT_A_CODE_WE_WRITE","reason":"","severity":"fatal"}])", "ok"},
            {R"([["c","r"]])", "invalid length 2, expected struct Flag with 3 elements"},
            {R"({})", "invalid type: map, expected a sequence"},
        });
  // The first row mixes an array-form hit with an object-form one whose keys are in another order,
  // and both read. A similarity of -0.5 also passes, since reading applies no lower bound of zero.
  check([](std::string_view t) { return message_of(deserialize_duplicate_hits(t)); },
        {
            {R"([["q",0.9,"local","raw"],{"raw":"","source":"s","similarity":-0.5,"qid":"q2"}])",
             "ok"},
            {R"([["q",0.9,"local"]])",
             "invalid length 3, expected struct DuplicateHit with 4 elements"},
            {"null", "invalid type: null, expected a sequence"},
        });
  EXPECT_EQ(
      deserialize_candidate_flags(R"([{"code":"X","reason":"为什么","severity":"fatal"}])").value(),
      (std::vector<Flag>{{"X", "为什么", "fatal"}}));
}

TEST(CandidateSubRecords, CompactWriters) {
  EXPECT_EQ(written_ok([](json::Writer& w) {
              serialize_candidate_flag(w, {"SEMANTIC_DUPLICATE", "与 q-1 相似", "warn"});
            }),
            R"({"code":"SEMANTIC_DUPLICATE","reason":"与 q-1 相似","severity":"warn"})");
  EXPECT_EQ(written_ok([](json::Writer& w) {
              // The C++ literal holds one backslash; the raw string expected below holds two,
              // because JSON escapes it.
              serialize_duplicate_hit(w, {"q-1", 0.875, "local", "\\question{x}"});
            }),
            R"({"qid":"q-1","similarity":0.875,"source":"local","raw":"\\question{x}"})");
  // The reply of lint_text: an array of findings.
  EXPECT_EQ(written_ok([](json::Writer& w) {
              // serialize_lint_item writes one element and no brackets, so the caller opens and
              // closes the array. The comma between the two findings comes from the writer.
              w.begin_array();
              serialize_lint_item(w, {"V-ENC", "error", 1, "编码"});
              serialize_lint_item(w, {"V-ID", "warning", 0, "m"});
              w.end_array();
            }),
            R"([{"rule":"V-ENC","severity":"error","line":1,"message":"编码"},)"
            R"({"rule":"V-ID","severity":"warning","line":0,"message":"m"}])");
  EXPECT_EQ(
      written_ok([](json::Writer& w) {
        w.begin_object();
        // This function writes the key "error" as well as its value, so it must be called inside
        // an open object and without a key() before it. Adding "next" afterwards shows that the
        // writer is left ready for another member.
        serialize_inbox_error(w, InboxError{"E-CMD-OCR-BATCH", "失败", true, 2});
        w.key("next");
        w.boolean(true);
        w.end_object();
      }),
      R"({"error":{"code":"E-CMD-OCR-BATCH","message":"失败","retryable":true,"attempts":2},"next":true})");
  EXPECT_EQ(written_ok([](json::Writer& w) {
              w.begin_object();
              w.key("id");
              w.string("x");
              // With no error the key is still written, with null as its value, so a reader of the
              // reply finds "error" either way.
              serialize_inbox_error(w, std::nullopt);
              w.end_object();
            }),
            R"({"id":"x","error":null})");
}

// ---------------------------------------------------------------------------------------
// The candidate.

constexpr std::string_view kMinimal =
    R"({"status":"pending","lint":[],"item_id":"c-2","tex":"t","confidence":1,)"
    R"("source_type":"excel","source_ref":"Sheet1!3","created_at":"2025-03-01T08:05:09Z"})";

// What kMinimal becomes when written. Its shuffled keys are put in record order, confidence 1
// turns into 1.0, and unset values appear as null or []. Eighteen of the 21 keys are present:
// ocr_region, duplicates and count_mismatch_warning are left out when they hold nothing.
constexpr std::string_view kMinimalWritten =
    R"({"item_id":"c-2","tex":"t","type":null,"subject":null,"answer":null,"confidence":1.0,)"
    R"("source_type":"excel","source_ref":"Sheet1!3","dup_hint":null,"status":"pending",)"
    R"("created_at":"2025-03-01T08:05:09Z","note":null,"lint":[],"ocr":null,"error":null,)"
    R"("updated_at":null,"flags":[],"answer_verification":null})";

// Sets all 21 fields, so that a field lost or swapped in writing or reading shows up in a
// comparison. The expected text in the full-candidate test and the long array in the ArrayForm
// test spell out the same values, so a change here has to be made in both.
CandidateQuestion full_candidate() {
  CandidateQuestion c;
  c.item_id = "c-1";
  c.tex = "题干";
  c.type = "single_choice";
  c.subject = "math";
  c.answer = "B";
  c.confidence = 0.75;
  c.source_type = "ocr";
  c.source_ref = "job-1#p2";
  c.ocr_region = OcrRegion{0.1, 0.2, 0.5, 0.25};
  c.dup_hint = DupHint{"q-9", 0.91};
  c.duplicates = {{"q-9", 0.91, "local", "raw src"}};
  c.status = "pending";
  c.created_at = "2025-03-01T08:05:09Z";
  // Holds a real line break, which has to come out as the two characters \n inside the JSON string
  // and turn back into a break on reading.
  c.note = "第一行\n第二行";
  c.lint = {{"V-ENC", "warning", 3, "msg"}};
  // The Mathpix entry has an empty name and is written as its kind alone; the Custom entry carries
  // its name along.
  c.ocr = OcrCandidateMeta{
      "job-1", 2, 0, "k-1", {{OcrProviderKind::Mathpix, ""}, {OcrProviderKind::Custom, "x"}}};
  c.error = InboxError{"E-CMD-OCR-BATCH", "失败", true, 1};
  c.updated_at = "2025-03-02T00:00:00Z";
  c.flags = {{"ANSWER_INCOHERENT", "r", "warn"}};
  c.answer_verification = AnswerVerification{"mismatch", "C", "r2"};
  c.count_mismatch_warning = CountMismatchWarning{5, 4, 10, 40, "timeout"};
  return c;
}

TEST(CandidateQuestion, MinimalCandidateReadsAndWritesEighteenKeys) {
  const auto c = deserialize_candidate_question(kMinimal);
  // ASSERT rather than EXPECT, because everything below dereferences c. The refusal text is
  // printed to show why the read failed.
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->confidence, 1.0);
  EXPECT_FALSE(c->type || c->subject || c->answer || c->dup_hint || c->note || c->ocr_region ||
               c->ocr || c->error || c->updated_at || c->answer_verification ||
               c->count_mismatch_warning);
  EXPECT_TRUE(c->duplicates.empty());
  EXPECT_TRUE(c->flags.empty());
  EXPECT_EQ(compact(*c), kMinimalWritten);

  // The indented form has the same keys in the same order, two spaces per level, empty arrays kept
  // as [] on one line, and no line break after the last brace.
  const std::string pretty = written_ok(
      [&](json::Writer& w) { serialize_candidate_question(w, *c); }, json::Layout::pretty);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"item_id\": \"c-2\",\n"
            "  \"tex\": \"t\",\n"
            "  \"type\": null,\n"
            "  \"subject\": null,\n"
            "  \"answer\": null,\n"
            "  \"confidence\": 1.0,\n"
            "  \"source_type\": \"excel\",\n"
            "  \"source_ref\": \"Sheet1!3\",\n"
            "  \"dup_hint\": null,\n"
            "  \"status\": \"pending\",\n"
            "  \"created_at\": \"2025-03-01T08:05:09Z\",\n"
            "  \"note\": null,\n"
            "  \"lint\": [],\n"
            "  \"ocr\": null,\n"
            "  \"error\": null,\n"
            "  \"updated_at\": null,\n"
            "  \"flags\": [],\n"
            "  \"answer_verification\": null\n"
            "}");
  EXPECT_EQ(deserialize_candidate_question(pretty).value(), *c);
}

TEST(CandidateQuestion, FullCandidateWritesTwentyOneKeysInOrder) {
  // Kept const and compared after both round trips, so the single-line and the indented text must
  // each give back the same record, including doubles such as 0.91.
  const CandidateQuestion c = full_candidate();
  const std::string text = compact(c);
  EXPECT_EQ(text,
            R"({"item_id":"c-1","tex":"题干","type":"single_choice","subject":"math","answer":"B",)"
            R"("confidence":0.75,"source_type":"ocr","source_ref":"job-1#p2",)"
            R"("ocr_region":{"x":0.1,"y":0.2,"width":0.5,"height":0.25},)"
            R"("dup_hint":{"qid":"q-9","similarity":0.91},)"
            R"("duplicates":[{"qid":"q-9","similarity":0.91,"source":"local","raw":"raw src"}],)"
            R"("status":"pending","created_at":"2025-03-01T08:05:09Z","note":"第一行\n第二行",)"
            R"("lint":[{"rule":"V-ENC","severity":"warning","line":3,"message":"msg"}],)"
            R"("ocr":{"job_id":"job-1","page_index":2,"question_index":0,"import_key":"k-1",)"
            R"("tried_providers":[{"kind":"mathpix"},{"kind":"custom","name":"x"}]},)"
            R"("error":{"code":"E-CMD-OCR-BATCH","message":"失败","retryable":true,"attempts":1},)"
            R"("updated_at":"2025-03-02T00:00:00Z",)"
            R"("flags":[{"code":"ANSWER_INCOHERENT","reason":"r","severity":"warn"}],)"
            R"("answer_verification":{"status":"mismatch","verifier_answer":"C","reason":"r2"},)"
            R"("count_mismatch_warning":{"expected_count":5,"actual_count":4,"start_line":10,)"
            R"("end_line":40,"retry_error":"timeout"}})");
  EXPECT_EQ(deserialize_candidate_question(text).value(), c);

  const std::string pretty = written_ok(
      [&](json::Writer& w) { serialize_candidate_question(w, c); }, json::Layout::pretty);
  // Only fragments are checked here, for the deeper indents that the minimal candidate has no
  // nested records to show.
  EXPECT_NE(pretty.find("\n  \"ocr\": {\n    \"job_id\": \"job-1\",\n"), std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("\n    \"tried_providers\": [\n      {\n        \"kind\": \"mathpix\"\n"
                        "      },\n"),
            std::string::npos)
      << pretty;
  EXPECT_EQ(deserialize_candidate_question(pretty).value(), c);
}

TEST(CandidateQuestion, DuplicatesKeyOnlyWhenThereAreSome) {
  CandidateQuestion c = *deserialize_candidate_question(kMinimal);
  c.duplicates = {{"q-1", 0.5, "local", "r"}};
  const std::string with = compact(c);
  // The fragments include the neighbouring keys, so they fix the position of the list as well as
  // its presence: after dup_hint and before status.
  EXPECT_NE(with.find(R"("dup_hint":null,"duplicates":[{"qid":"q-1",)"), std::string::npos) << with;
  EXPECT_NE(with.find(R"("raw":"r"}],"status":"pending")"), std::string::npos) << with;
  // Emptying the list removes the key altogether. Reading must then treat the missing key as an
  // empty list, or the round trip would fail.
  c.duplicates.clear();
  const std::string without = compact(c);
  EXPECT_EQ(without.find("duplicates"), std::string::npos);
  EXPECT_TRUE(deserialize_candidate_question(without)->duplicates.empty());
}

TEST(CandidateQuestion, Refusals) {
  // Inserts the extra members at index 1, just after the opening brace, so each one must end with
  // a comma. They come before kMinimal's own members: with `"tex":"again",` the inserted key is
  // the first, and the one already in kMinimal is reported as the duplicate.
  const auto with = [](std::string_view extra) {
    std::string text(kMinimal);
    text.insert(1, extra);
    return message_of(deserialize_candidate_question(text));
  };
  EXPECT_EQ(with(R"("ocr_region":null,)"), "ok");
  // Optional records and strings accept null just as they accept a missing key, and an unknown key
  // is skipped whatever is nested in it.
  EXPECT_EQ(with(R"("ocr":null,"error":null,"updated_at":null,"answer_verification":null,)"
                 R"("count_mismatch_warning":null,"unknown":{"a":[1,2]},)"),
            "ok");
  // flags and duplicates may be absent but not null, because they are lists rather than optional
  // values.
  EXPECT_EQ(with(R"("flags":null,)"), "invalid type: null, expected a sequence");
  EXPECT_EQ(with(R"("duplicates":null,)"), "invalid type: null, expected a sequence");
  EXPECT_EQ(with(R"("tex":"again",)"), "duplicate field `tex`");
  // A custom provider must have a name. This refusal and the next one come up from a nested record
  // with their text unchanged; nothing is added to say which member they were in.
  EXPECT_EQ(with(R"("ocr":{"job_id":"j","page_index":0,"question_index":0,"import_key":"k",)"
                 R"("tried_providers":[{"kind":"custom"}]},)"),
            "missing field `name`");
  EXPECT_EQ(with(R"("dup_hint":["q"],)"),
            "invalid length 1, expected struct DupHint with 2 elements");

  // Unlike flags and duplicates, lint is a required list. When several keys are missing, the first
  // in record order is named, hence item_id in the third row. The 14-value array stops just before
  // lint, its fifteenth value; the other array has null in the eleventh place, where the
  // duplicates list belongs. After the record only whitespace may follow.
  check([](std::string_view t) { return message_of(deserialize_candidate_question(t)); },
        {
            {R"({"item_id":"c","tex":"t","confidence":1,"source_type":"s","source_ref":"r",)"
             R"("status":"pending","created_at":"x"})",
             "missing field `lint`"},
            {R"({"item_id":"c","tex":"t","confidence":1,"source_type":"s","source_ref":"r",)"
             R"("status":"pending","lint":[]})",
             "missing field `created_at`"},
            {R"({"lint":[],"tex":"t"})", "missing field `item_id`"},
            {R"({"item_id":"c","tex":"t","confidence":"1","source_type":"s","source_ref":"r",)"
             R"("status":"pending","created_at":"x","lint":[]})",
             R"(invalid type: string "1", expected f64)"},
            {R"("c-1")", R"(invalid type: string "c-1", expected struct CandidateQuestion)"},
            {R"(["c","t",null,null,null,0.5,"text-ai","w1",null,null,[],"pending","x",null])",
             "invalid length 14, expected struct CandidateQuestion with 21 elements"},
            {R"(["c","t",null,null,null,0.5,"text-ai","w1",null,null,null,"pending","x",null,[]])",
             "invalid type: null, expected a sequence"},
            {std::string(kMinimal) + " {}", "trailing characters"},
            {std::string(kMinimal) + ",", "trailing characters"},
            {" \n" + std::string(kMinimal) + "\n\t ", "ok"},
        });
}

TEST(CandidateQuestion, ArrayForm) {
  // Fifteen values are the fewest that read, since lint is the last required one; the six after it
  // take their defaults. Optional values before lint cannot be dropped here, as they could be as
  // keys, because position alone tells the values apart.
  const auto shortest = deserialize_candidate_question(
      R"(["c","t",null,null,null,0.5,"text-ai","w1",null,null,[],"pending","x",null,[]])");
  ASSERT_TRUE(shortest) << shortest.error().text();
  EXPECT_EQ(shortest->source_type, "text-ai");
  EXPECT_EQ(shortest->confidence, 0.5);
  EXPECT_FALSE(shortest->ocr_region || shortest->ocr || shortest->count_mismatch_warning);

  // All 21 values, sub-records in their array forms too.
  const auto all = deserialize_candidate_question(
      R"(["c-1","题干","single_choice","math","B",0.75,"ocr","job-1#p2",[0.1,0.2,0.5,0.25],)"
      R"(["q-9",0.91],[["q-9",0.91,"local","raw src"]],"pending","2025-03-01T08:05:09Z",)"
      R"("第一行\n第二行",[["V-ENC","warning",3,"msg"]],)"
      R"(["job-1",2,0,"k-1",[["mathpix",null],["custom","x"]]],)"
      R"(["E-CMD-OCR-BATCH","失败",true,1],"2025-03-02T00:00:00Z",)"
      R"([["ANSWER_INCOHERENT","r","warn"]],["mismatch","C","r2"],[5,4,10,40,"timeout"]])");
  ASSERT_TRUE(all) << all.error().text();
  // Equality with full_candidate() also shows that the provider pair `["mathpix",null]` reads as
  // an empty name, the same as the object form without a name key.
  EXPECT_EQ(*all, full_candidate());
}

// JSON has no notation for NaN or infinity, so the writers have to replace such numbers for the
// output to stay readable.
TEST(CandidateQuestion, NonFiniteScoresAreNeverWritten) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Hides the Case at the top of the file inside this test; here a row pairs a score with the
  // number text expected for it.
  struct Case {
    double score;
    std::string written;
  };
  // NaN and negative infinity become 0.0 and positive infinity becomes 1.0, while a finite score
  // such as 0.25 is left alone.
  const Case cases[] = {{kNaN, "0.0"}, {kInf, "1.0"}, {-kInf, "0.0"}, {0.25, "0.25"}};
  for (const Case& k : cases) {
    // A fresh record for each row, with the same score put in all three places that carry one, so
    // that a writer which skips the replacement in one of them is caught.
    CandidateQuestion c = full_candidate();
    c.confidence = k.score;
    c.dup_hint->similarity = k.score;
    c.duplicates[0].similarity = k.score;
    const std::string text = compact(c);
    // The needle ends with the comma after the number; without it, 0.25 would also match a longer
    // number such as 0.251.
    EXPECT_NE(text.find(R"("confidence":)" + k.written + ","), std::string::npos) << text;
    EXPECT_NE(text.find(R"("dup_hint":{"qid":"q-9","similarity":)" + k.written + "}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("duplicates":[{"qid":"q-9","similarity":)" + k.written + ","),
              std::string::npos)
        << text;
    EXPECT_TRUE(deserialize_candidate_question(text)) << text;
    // Calls the hit writer on its own, since it is also used outside a candidate and must make the
    // same replacement there.
    EXPECT_EQ(
        written_ok([&](json::Writer& w) { serialize_duplicate_hit(w, c.duplicates[0]); }),
        R"({"qid":"q-9","similarity":)" + k.written + R"(,"source":"local","raw":"raw src"})");
  }

  // A region that cannot be drawn is written as none; a sound one is kept.
  for (double bad : {kNaN, kInf, -kInf}) {
    // Only the height is spoiled, yet the whole ocr_region key must go: a region gets no
    // substitute number, unlike a score. The other fields are kept, as the confidence read back
    // below shows.
    CandidateQuestion c = full_candidate();
    c.ocr_region->height = bad;
    const std::string text = compact(c);
    EXPECT_EQ(text.find("ocr_region"), std::string::npos) << text;
    const auto back = deserialize_candidate_question(text);
    ASSERT_TRUE(back) << text;
    EXPECT_FALSE(back->ocr_region);
    EXPECT_EQ(back->confidence, 0.75);
  }
  // Guards the loop above: the key does appear for a sound region, so its absence there is due to
  // the bad height.
  EXPECT_NE(compact(full_candidate()).find(R"("ocr_region":{"x":0.1,)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The intent argument.

TEST(ImportIntent, Arguments) {
  // The intent reader takes a pointer to an already parsed value instead of text, so the input
  // must be valid JSON before it gets there. Here v lives only until the lambda returns.
  const auto read = [](std::string_view text) {
    const auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return deserialize_import_intent_args(&*v);
  };
  // A null pointer and a JSON null both mean that no intent was given, and neither is an error.
  EXPECT_EQ(deserialize_import_intent_args(nullptr).value(), std::nullopt);
  EXPECT_EQ(read("null").value(), std::nullopt);
  EXPECT_EQ(read(R"("manual_save")").value(), ImportIntent::ManualSave);
  EXPECT_EQ(read(R"("import_review")").value(), ImportIntent::ImportReview);
  // An intent may also be an object with the name as its only key and null as the value, equal to
  // the plain string.
  EXPECT_EQ(read(R"({"manual_save":null})").value(), ImportIntent::ManualSave);

  // Names are case-sensitive in both forms. An object must have exactly one key, so none and two
  // give the same message, and its value must be null: 1 is refused as not being a unit.
  const std::pair<std::string, std::string> refusals[] = {
      {R"("MANUAL_SAVE")",
       "unknown variant `MANUAL_SAVE`, expected `import_review` or `manual_save`"},
      {R"({"Manual_Save":null})",
       "unknown variant `Manual_Save`, expected `import_review` or `manual_save`"},
      {R"({"manual_save":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"manual_save":null,"import_review":null})",
       "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"false", "invalid type: boolean `false`, expected string or map"},
      {R"(["manual_save"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [input, want] : refusals) EXPECT_EQ(message_of(read(input)), want) << input;
}

TEST(ImportIntent, VariantIndexAndName) {
  EXPECT_EQ(import_intent_variant_index("import_review").value(), ImportIntent::ImportReview);
  EXPECT_EQ(import_intent_variant_index("manual_save").value(), ImportIntent::ManualSave);
  // Near misses, such as a cut-off name, a trailing space or a hyphen for the underscore: the
  // match is exact and nothing is trimmed. The message quotes the name just as it was given.
  for (std::string_view bad : {"manual_sav", "manual_save ", "", "import-review"}) {
    EXPECT_EQ(message_of(import_intent_variant_index(bad)),
              fmt::format("unknown variant `{}`, expected `import_review` or `manual_save`", bad));
  }
  // Writing uses the plain string form, although reading also accepts the object form.
  EXPECT_EQ(json::to_text(ImportIntent::ManualSave, kImportIntentJson).value(), "\"manual_save\"");
}

}  // namespace
}  // namespace kovrin::app
