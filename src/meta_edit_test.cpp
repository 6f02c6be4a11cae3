/*
 * Checks META editing in two ways: through the free functions, which build a new editor for each
 * edit, and through one MetaEditor carried over a run of edits. The first two tests use cases of
 * their own. The table from meta_edit_cases() is then run both ways, by apply_steps and by a
 * single editor, and each has to reach the same text or error. The single editor is also compared
 * with a fresh parse_meta_block after each successful step. The last test covers the two line
 * edits that have no free function.
 */
#include "src/meta_edit.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <tuple>
#include <vector>

namespace kovrin {
namespace {

constexpr std::string_view kUnclosed = "E-CMD-OCR-LINT: META 块未闭合";

TEST(UpsertMetaField, Table) {
  // The body line after the END line shows that text past the block is left alone.
  const std::string four = "%%KOVRIN-META v=0.1\n%% id: a\n%%END-META\nbody\n";
  struct Case {
    std::string source, name, value;
    std::string want;  // the text, or the failure
    bool ok = true;
  };
  // Some rows hold two points at once. In the CRLF row the replaced line ends in a bare line feed
  // while its neighbours keep their CR. In the row with two tags lines the first is rewritten and
  // the second stays. An unclosed block accepts a replacement but not an insertion. The "no meta"
  // row has both a broken name and no block, and the line break is the error reported.
  const std::vector<Case> cases = {
      {four, "tags", "[x]", "%%KOVRIN-META v=0.1\n%% id: a\n%% tags: [x]\n%%END-META\nbody\n"},
      {four, "id", "b", "%%KOVRIN-META v=0.1\n%% id: b\n%%END-META\nbody\n"},
      {"%%KOVRIN-META v=0.1\r\n%% id: a\r\n%%END-META\r\n", "id", "b",
       "%%KOVRIN-META v=0.1\r\n%% id: b\n%%END-META\r\n"},
      {"%%KOVRIN-META\n%% tags: [a]\n%% tags: [b]\n%%END-META\n", "tags", "[c]",
       "%%KOVRIN-META\n%% tags: [c]\n%% tags: [b]\n%%END-META\n"},
      {"%%KOVRIN-META\n%% id : a\n%%END-META\n", "id", "b",
       "%%KOVRIN-META\n%% id : a\n%% id: b\n%%END-META\n"},
      {"%%KOVRIN-META\n%% id: a", "id", "b", "%%KOVRIN-META\n%% id: b"},
      {"  %%KOVRIN-META\n  %%   id: a\n%%END-META\n%% id: z\n", "id", "b",
       "  %%KOVRIN-META\n%% id: b\n%%END-META\n%% id: z\n"},
      {"%%KOVRIN-META\n%%END-META\n%%KOVRIN-META\n%%END-META\n", "id", "b",
       "%%KOVRIN-META\n%% id: b\n%%END-META\n%%KOVRIN-META\n%%END-META\n"},
      {"body only\n", "id", "b", std::string(kUnclosed), false},
      {"%%KOVRIN-META\n%% x: 1\n", "id", "b", std::string(kUnclosed), false},
      {four, "id", "b\nc", "E-CMD-OCR-LINT: META 字段名/值不能包含换行：id", false},
      {four, "id", "b\r", "E-CMD-OCR-LINT: META 字段名/值不能包含换行：id", false},
      {"no meta", "ta\ngs", "x", "E-CMD-OCR-LINT: META 字段名/值不能包含换行：ta\ngs", false},
  };
  for (const Case& c : cases) {
    auto r = upsert_meta_field(c.source, c.name, c.value);
    if (c.ok) {
      // A failed ASSERT leaves the test, so *r below is read only when there is a value. The
      // streamed r.error() is evaluated only on failure, when an error exists.
      ASSERT_TRUE(r) << c.source << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.source;
    } else {
      ASSERT_FALSE(r) << c.source;
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(NeedsReviewTag, AddAndRemove) {
  const std::string with = "%%KOVRIN-META\n%% tags: [a, needs_review]\n%%END-META\nq\n";
  // value() throws if the edit failed, so an unexpected error fails the test instead of being read
  // as text.
  EXPECT_EQ(add_needs_review_tag(with).value(), with);
  EXPECT_EQ(add_needs_review_tag("%%KOVRIN-META\n%% id: q\n%%END-META\n").value(),
            "%%KOVRIN-META\n%% id: q\n%% tags: [needs_review]\n%%END-META\n");
  // A tags value that is not a list counts as no tags, so the new list takes the place of "word"
  // and does not include it.
  EXPECT_EQ(add_needs_review_tag("%%KOVRIN-META\n%% tags: word\n%%END-META\n").value(),
            "%%KOVRIN-META\n%% tags: [needs_review]\n%%END-META\n");
  // The item is read without its quotes and quoted again on writing, since a bare comma would
  // split it into two items.
  EXPECT_EQ(add_needs_review_tag("%%KOVRIN-META\n%% tags: [\"x,y\"]\n%%END-META\n").value(),
            "%%KOVRIN-META\n%% tags: [\"x,y\", needs_review]\n%%END-META\n");
  EXPECT_EQ(remove_needs_review_tag("%%KOVRIN-META\n%% tags: [needs_review]\n%%END-META\n").value(),
            "%%KOVRIN-META\n%% tags: []\n%%END-META\n");
  EXPECT_EQ(
      remove_needs_review_tag("%%KOVRIN-META\n%% tags: [a, needs_review, b]\n%%END-META\n").value(),
      "%%KOVRIN-META\n%% tags: [a, b]\n%%END-META\n");
  EXPECT_EQ(remove_needs_review_tag("%%KOVRIN-META\n%% tags: [a]\n%%END-META\n").value(),
            "%%KOVRIN-META\n%% tags: [a]\n%%END-META\n");
  // The tags line is there and could be replaced, yet the edit fails: add_tag reads the tags
  // first, and tags() requires a closed block.
  EXPECT_EQ(add_needs_review_tag("%%KOVRIN-META\n%% tags: [a]\n").error(), kUnclosed);
  EXPECT_EQ(read_meta_tags("no block").error(), kUnclosed);
}

// One edit of a META table case: a field set, the tags written, or the review tag added or
// removed.
struct MetaEditStep {
  enum class Op { Upsert, WriteTags, AddReview, RemoveReview } op;
  // The defaults let a builder leave out the trailing members its Op does not use: Upsert reads
  // name and value, WriteTags reads tags, and the review steps read none.
  std::string name = {};
  std::string value = {};
  std::vector<std::string> tags = {};
};

MetaEditStep upsert(std::string name, std::string value) {
  return {MetaEditStep::Op::Upsert, std::move(name), std::move(value)};
}
// Initialization goes by position, so the two empty strings are needed to reach the tags member.
MetaEditStep write_tags(std::vector<std::string> tags) {
  return {MetaEditStep::Op::WriteTags, "", "", std::move(tags)};
}
MetaEditStep add_review() { return {MetaEditStep::Op::AddReview}; }
MetaEditStep remove_review() { return {MetaEditStep::Op::RemoveReview}; }

// A case is a source, the edits applied to it in order and one outcome. As the steps stop at the
// first failure, an expected error is the error of the step that failed.
struct MetaEditCase {
  std::string label;
  std::string source;
  std::vector<MetaEditStep> steps;
  std::expected<std::string, std::string> expected;  // the text after the last step, or its error
};

// A std::string and not a view: a string_view does not convert to std::string implicitly, so
// std::unexpected of a view could not initialise the expected member of a case.
const std::string kUnclosedText = "E-CMD-OCR-LINT: META 块未闭合";

// The outputs these edits have always given, byte for byte.
std::vector<MetaEditCase> meta_edit_cases() {
  // The rows are built around these two lines, so a row spells out just what differs inside or
  // around the block.
  const std::string head = "%%KOVRIN-META v=0.1\n";
  const std::string end = "%%END-META\n";
  // Writing tags renders the whole list anew, which is why the quotes around "b c" go when the
  // review tag is appended: no comma calls for them. A step that finds nothing to do writes
  // nothing, so the rows marked unchanged keep their double spaces and CR. In the OCR candidate
  // row the id is replaced in place, [函数] becomes [函数, needs_review], and ocr_import_key, not
  // there before, goes in just above the END line. Repeating those last two edits in the next row
  // gives the same text again.
  return {
      {"inserted before the END line",
       head + "%% id: a\n" + end + "body\n",
       {upsert("type", "单选题")},
       head + "%% id: a\n%% type: 单选题\n" + end + "body\n"},
      {"the first line of the field replaced",
       head + "%% id: a\n%% id: b\n" + end,
       {upsert("id", "z")},
       head + "%% id: z\n%% id: b\n" + end},
      {"indented, spaced and CRLF lines",
       "  %%KOVRIN-META\r\n  %%   id: a\r\n%%END-META\r\n",
       {upsert("id", "z")},
       "  %%KOVRIN-META\r\n%% id: z\n%%END-META\r\n"},
      {"a longer name is another field",
       head + "%% ids: x\n" + end,
       {upsert("id", "y")},
       head + "%% ids: x\n%% id: y\n" + end},
      {"a space before the colon is not the field",
       head + "%% id : x\n" + end,
       {upsert("id", "y")},
       head + "%% id : x\n%% id: y\n" + end},
      {"text before and a second block untouched",
       "前言\n" + head + end + "%%KOVRIN-META\n%% id: q\n" + end,
       {upsert("id", "n")},
       "前言\n" + head + "%% id: n\n" + end + "%%KOVRIN-META\n%% id: q\n" + end},
      {"a last line without a line feed",
       head + "%% tags: [a]",
       {upsert("tags", "[b]")},
       head + "%% tags: [b]"},
      {"an unclosed block without the field",
       head + "%% id: a\n",
       {upsert("type", "x")},
       std::unexpected(kUnclosedText)},
      {"no block", "正文\n", {upsert("id", "x")}, std::unexpected(kUnclosedText)},
      {"a line break in the value",
       head + end,
       {upsert("id", "a\nb")},
       std::unexpected(std::string("E-CMD-OCR-LINT: META 字段名/值不能包含换行：id"))},
      {"a line break in the name",
       head + end,
       {upsert("i\rd", "a")},
       std::unexpected(std::string("E-CMD-OCR-LINT: META 字段名/值不能包含换行：i\rd"))},
      {"a header line inside the block passed over",
       head + "%%KOVRIN-META\n" + end,
       {upsert("id", "a")},
       head + "%%KOVRIN-META\n%% id: a\n" + end},
      {"a byte-order mark hides the header from the line edit",
       "\xEF\xBB\xBF" + head + end,
       {upsert("id", "a")},
       std::unexpected(kUnclosedText)},
      {"tags written with quoting",
       head + end,
       {write_tags({"a b", "x,y", ""})},
       head + "%% tags: [a b, \"x,y\", \"\"]\n" + end},
      {"no tags written",
       head + "%% tags: [a]\n" + end,
       {write_tags({})},
       head + "%% tags: []\n" + end},
      {"review tag added to no tags",
       head + end,
       {add_review()},
       head + "%% tags: [needs_review]\n" + end},
      {"review tag appended",
       head + "%% tags: [a, \"b c\"]\n" + end,
       {add_review()},
       head + "%% tags: [a, b c, needs_review]\n" + end},
      {"review tag present: unchanged",
       head + "%%  tags:  [needs_review,a]\r\n" + end,
       {add_review()},
       head + "%%  tags:  [needs_review,a]\r\n" + end},
      {"tags that are no list become a list",
       head + "%% tags: a\n" + end,
       {add_review()},
       head + "%% tags: [needs_review]\n" + end},
      {"the last tags line is the one read, the first the one written",
       head + "%% tags: [x]\n%% tags: [y]\n" + end,
       {add_review()},
       head + "%% tags: [y, needs_review]\n%% tags: [y]\n" + end},
      {"review tag on an unclosed block",
       head + "%% tags: [a]\n",
       {add_review()},
       std::unexpected(kUnclosedText)},
      {"review tag with a byte-order mark",
       "\xEF\xBB\xBF" + head + end,
       {add_review()},
       std::unexpected(kUnclosedText)},
      {"review tag removed",
       head + "%% tags: [a, needs_review, b, needs_review]\n" + end,
       {remove_review()},
       head + "%% tags: [a, b]\n" + end},
      {"review tag removed to none",
       head + "%% tags: [needs_review]\n" + end,
       {remove_review()},
       head + "%% tags: []\n" + end},
      {"no review tag to remove: unchanged",
       head + "%% tags: [a]\r\n" + end,
       {remove_review()},
       head + "%% tags: [a]\r\n" + end},
      {"the review edits of an OCR candidate",
       head + "%% id: pending\n%% type: 解答题\n%% tags: [函数]\n" + end + "\\begin{question}\n",
       {upsert("id", "o-1"), add_review(), upsert("ocr_import_key", "job:2:1")},
       head +
           "%% id: o-1\n%% type: 解答题\n%% tags: [函数, needs_review]\n%% ocr_import_key: "
           "job:2:1\n" +
           end + "\\begin{question}\n"},
      {"a replayed review edit changes nothing",
       head + "%% id: o-1\n%% tags: [needs_review]\n%% ocr_import_key: job:2:1\n" + end,
       {add_review(), upsert("ocr_import_key", "job:2:1")},
       head + "%% id: o-1\n%% tags: [needs_review]\n%% ocr_import_key: job:2:1\n" + end},
      {"review edits after a fresh field was set",
       head + end,
       {upsert("tags", "[a]"), add_review(), remove_review(), upsert("id", "n-1")},
       head + "%% tags: [a]\n%% id: n-1\n" + end},
  };
}

std::expected<std::string, std::string> apply_steps(const MetaEditCase& c) {
  std::expected<std::string, std::string> text = c.source;
  for (const MetaEditStep& s : c.steps) {
    // After a failure text holds an error, and dereferencing it for the next step would be
    // undefined; the first error is the result of the case.
    if (!text) break;
    switch (s.op) {
      case MetaEditStep::Op::Upsert:
        // The argument is a view into text itself. That works because the call builds its whole
        // result before the assignment replaces the string being viewed.
        text = upsert_meta_field(*text, s.name, s.value);
        break;
      case MetaEditStep::Op::WriteTags:
        text = write_meta_tags(*text, s.tags);
        break;
      case MetaEditStep::Op::AddReview:
        text = add_needs_review_tag(*text);
        break;
      case MetaEditStep::Op::RemoveReview:
        text = remove_needs_review_tag(*text);
        break;
    }
  }
  return text;
}

TEST(MetaEditTable, OutputsAsTheyHaveAlwaysBeen) {
  for (const MetaEditCase& c : meta_edit_cases()) {
    // Adds the label to any failure in this scope, which names the row at fault.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(apply_steps(c), c.expected);
  }
}

// The editor's fields after every step of every case are those parse_meta_block reads from its
// text: a run of edits never needs the text parsed again.
TEST(MetaEditTable, OneEditorKeepsItsFieldsInStepWithItsText) {
  for (const MetaEditCase& c : meta_edit_cases()) {
    SCOPED_TRACE(c.label);
    // One editor lives through all steps of the case, so an index or field left stale by one step
    // shows up in a later one.
    MetaEditor editor(c.source);
    // Starts out as success, so a case without steps would yield its source text.
    std::expected<void, std::string> done;
    for (const MetaEditStep& s : c.steps) {
      const std::string before = editor.text();
      switch (s.op) {
        case MetaEditStep::Op::Upsert:
          done = editor.upsert_field(s.name, s.value);
          break;
        case MetaEditStep::Op::WriteTags:
          done = editor.write_tags(s.tags);
          break;
        case MetaEditStep::Op::AddReview:
          done = editor.add_tag(kNeedsReviewTag);
          break;
        case MetaEditStep::Op::RemoveReview:
          done = editor.remove_tag(kNeedsReviewTag);
          break;
      }
      // Leaves the loop with the error still in done, from which the outcome is built below.
      if (!done) {
        EXPECT_EQ(editor.text(), before);  // a failed edit changes nothing
        break;
      }
      // For a block whose header the editor found, lines_changed updates the fields alone.
      // Comparing issues and closed as well confirms that a field edit does not alter them.
      const ParsedMeta reread = parse_meta_block(editor.text());
      EXPECT_EQ(editor.meta().fields, reread.fields);
      EXPECT_EQ(editor.meta().issues, reread.issues);
      EXPECT_EQ(editor.meta().closed, reread.closed);
    }
    using Outcome = std::expected<std::string, std::string>;
    // Both branches are wrapped in Outcome because the conditional operator needs one common type.
    // The result is held against the same expectation as in the test above.
    const Outcome outcome = done ? Outcome(editor.text()) : Outcome(std::unexpected(done.error()));
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(MetaEditor, LinesAfterTheHeaderAndFieldLinesInLaterBlocks) {
  // Each tuple is the source, the text wanted and the value returned. In the second row the header
  // is the last line and has no line feed, so it gains one before the field is added. The third
  // has no END line, which this insertion does not need, and its new "%% id: n" stands above the
  // old "%% id: a".
  const std::vector<std::tuple<std::string, std::string, bool>> inserted = {
      {"%%KOVRIN-META v=0.1\n%%END-META\nbody\n",
       "%%KOVRIN-META v=0.1\n%% id: n\n%%END-META\nbody\n", true},
      {"x\n  %%KOVRIN-META", "x\n  %%KOVRIN-META\n%% id: n\n", true},
      {"%%KOVRIN-META\n%% id: a\n", "%%KOVRIN-META\n%% id: n\n%% id: a\n", true},
      {"no block\n", "no block\n", false},
  };
  for (const auto& [source, want, found] : inserted) {
    SCOPED_TRACE(source);
    MetaEditor editor(source);
    EXPECT_EQ(editor.insert_after_header("id", "n"), found);
    EXPECT_EQ(editor.text(), want);
    // In the third row the line just inserted is not the last one of its name, so the field has to
    // stay "a", as a fresh parse gives it.
    EXPECT_EQ(editor.meta().fields, parse_meta_block(want).fields);
  }
  // The first row replaces the first of two id lines and leaves the one after the END line. The
  // second passes over "%% id: c", which lies between blocks, and rewrites the line in the later
  // block, dropping its CR. The third has a space before the colon and so no match.
  const std::vector<std::tuple<std::string, std::string, bool>> replaced = {
      {"x\n%%KOVRIN-META\n%%  id: a\n%% id: b\n%%END-META\n%% id: c\n",
       "x\n%%KOVRIN-META\n%% id: z\n%% id: b\n%%END-META\n%% id: c\n", true},
      {"%%KOVRIN-META\n%%END-META\n%% id: c\n%%KOVRIN-META\n%% id: d\r\n",
       "%%KOVRIN-META\n%%END-META\n%% id: c\n%%KOVRIN-META\n%% id: z\n", true},
      {"%%KOVRIN-META\n%% id : a\n%%END-META\n", "%%KOVRIN-META\n%% id : a\n%%END-META\n", false},
  };
  for (const auto& [source, want, found] : replaced) {
    SCOPED_TRACE(source);
    MetaEditor editor(source);
    EXPECT_EQ(editor.replace_field_line("id", "z"), found);
    EXPECT_EQ(editor.text(), want);
    // In the second row the change lies outside the first block, so the editor's fields must still
    // hold no id.
    EXPECT_EQ(editor.meta().fields, parse_meta_block(want).fields);
  }
}

}  // namespace
}  // namespace kovrin
