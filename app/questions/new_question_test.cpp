#include "app/questions/new_question.hpp"

#include <gtest/gtest.h>

#include "app/index/queries.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/writer.hpp"
#include "src/lint.hpp"
#include "src/meta_scalar.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::item_path;
using testing::question_source;

std::string compact(const json::Value& v) { return json::to_text(v).value_or("<unwritable>"); }

// The text an import report shows for a refusal, after checking that the error is the one this
// text has always been read as.
std::string refusal_text(const AppError& e) {
  const std::string text = coded_error_text(e);
  EXPECT_EQ(compact(serialize_app_error(e)),
            compact(serialize_app_error(app_error_from_message(text))))
      << text;
  return text;
}

class NewQuestion : public testing::QuestionLibrary {
 protected:
  void SetUp() override {
    QuestionLibrary::SetUp();
    put("old-1", question_source("old-1", "库里已有的题"));
    scan();
  }
};

TEST_F(NewQuestion, CollisionsOnDiskTakeAtMostThreeFreshIds) {
  for (int planted : {3, 4}) {
    SCOPED_TRACE(planted);
    const std::string p = "p" + std::to_string(planted) + "-";
    // Files the index does not know, at the ids the writer will draw.
    for (int i = 1; i <= planted; ++i) {
      write_file(root / item_path(p + std::to_string(i)), "不要覆盖我");
    }
    int drawn = 0;
    auto fresh = [&] { return p + std::to_string(++drawn); };
    auto written = internal::write_question(root, question_source("old-1", "新题"), index(), true,
                                            std::nullopt, fresh);
    EXPECT_EQ(drawn, 4);  // one for the taken id, three after collisions
    if (planted == 3) {
      ASSERT_TRUE(written) << coded_error_text(written.error());
      EXPECT_EQ(written->qid, p + "4");
      EXPECT_NE(read_file(root / item_path(p + "4")).find("%% id: " + p + "4\n"),
                std::string::npos);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(refusal_text(written.error()),
                "E-CMD-IMPORT-LINT: id `" + p +
                    "4` 已存在于题库（并发写入撞车），可选择重新分配（reassign_id）后再入库");
    }
    for (int i = 1; i <= planted; ++i) {
      const fs::path folder = root / ("items/" + p + std::to_string(i) + ".q");
      EXPECT_EQ(read_file(folder / "source.kvq"), "不要覆盖我");
      // No temporary file is left beside a file that was not replaced.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
  }
}

// The staged attachments' step: the folder of each id is announced before it is made, the
// attachments are taken in once the file is written, and a failure of theirs is the write's own
// and leaves no question behind.
TEST_F(NewQuestion, AttachmentsAreTakenInBeforeIndexingAndTheirFailureUndoesTheQuestion) {
  for (bool ingest_fails : {true, false}) {
    SCOPED_TRACE(ingest_fails);
    const std::string qid = ingest_fails ? "n-1" : "n-2";
    std::vector<std::string> announced;
    bool file_was_there = false;
    StagedAttachments attachments;
    attachments.names = {"fig.png"};
    attachments.before_folder = [&](std::string_view id) {
      announced.emplace_back(id);
      EXPECT_FALSE(exists("items/" + std::string(id) + ".q"));
    };
    attachments.ingest = [&](std::string_view id) -> std::expected<void, AppError> {
      file_was_there = exists(item_path(id));
      if (ingest_fails) return std::unexpected(known_code_error("E-CMD-IMPORT-ASSET", "坏附件"));
      return {};
    };
    auto written = write_approved_question(root, MetaEditor(question_source(qid)), index(), false,
                                           attachments);
    EXPECT_EQ(announced, std::vector<std::string>{qid});
    EXPECT_TRUE(file_was_there);
    auto indexed = src_file_of_qid(index(), qid);
    ASSERT_TRUE(indexed);
    if (ingest_fails) {
      ASSERT_FALSE(written);
      EXPECT_EQ(refusal_text(written.error()), "E-CMD-IMPORT-ASSET: 坏附件");
      EXPECT_FALSE(exists("items/" + qid + ".q"));
      EXPECT_FALSE(*indexed);
    } else {
      ASSERT_TRUE(written) << coded_error_text(written.error());
      EXPECT_EQ(written->file, item_path(qid));
      EXPECT_EQ(*indexed, std::optional<std::string>(item_path(qid)));
    }
  }
}

TEST(QuestionMetaEdits, IdsAreInsertedOrReplacedInTheMetaBlockOnly) {
  const std::string closed = "%%KOVRIN-META v=0.1\n%% id: abc\n%%END-META\nbody\n";
  EXPECT_EQ(ensure_meta_id(closed), std::make_pair(std::string("abc"), closed));
  auto [fresh, inserted] = ensure_meta_id("%%KOVRIN-META v=0.1\n%%END-META\nbody\n");
  EXPECT_EQ(inserted, "%%KOVRIN-META v=0.1\n%% id: " + fresh + "\n%%END-META\nbody\n");
  auto [fresh2, open] = ensure_meta_id("%%KOVRIN-META v=0.1\n%% id: abc\nbody\n");
  EXPECT_EQ(open, "%%KOVRIN-META v=0.1\n%% id: " + fresh2 + "\n%% id: abc\nbody\n");
  EXPECT_EQ(replace_meta_id("x\n%%KOVRIN-META\n%%  id: a\n%% id: b\n%%END-META\n%% id: c\n", "z"),
            "x\n%%KOVRIN-META\n%% id: z\n%% id: b\n%%END-META\n%% id: c\n");
  auto placeholder = reject_placeholder_id("pending");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(refusal_text(*placeholder),
            "E-CMD-IMPORT-LINT: id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id "
            "后重试");
  EXPECT_FALSE(reject_placeholder_id("pending-1"));
}

TEST(LintErrorLines, ErrorsOnlyInOrder) {
  std::vector<LintIssue> findings = {lint_error("V-A", 3, "坏"),
                                     LintIssue{"警告", "V-W", 1, std::nullopt, Severity::Warning},
                                     lint_error("V-B", 12, "也坏")};
  EXPECT_EQ(lint_error_lines(findings),
            (std::vector<std::string>{"V-A（第 3 行）：坏", "V-B（第 12 行）：也坏"}));
  EXPECT_TRUE(lint_error_lines({findings[1]}).empty());
}

}  // namespace
}  // namespace kovrin::app
