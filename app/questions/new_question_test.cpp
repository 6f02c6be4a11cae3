#include "app/questions/new_question.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/index/lib_db.hpp"
#include "app/index/queries.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/json/writer.hpp"
#include "base/text.hpp"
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

// A rebuild of the index empties it where it lies before it builds it again. A new question
// that meets the emptied index, at the lookup of its id or at its index update, fails with the
// index's code and words, never as a refusal of the question (which is sound), and leaves
// nothing; once the index is built again the same question is written.
TEST_F(NewQuestion, AnIndexARebuildHasEmptiedIsTheIndexsFailureNotARefusal) {
  struct Case {
    const char* what;
    std::string qid;
    bool emptied_before;  // before the write; otherwise between the file's write and its indexing
    std::string failure;
  };
  const Case cases[] = {
      {"the id's lookup", "n-3", true, "查询 id 冲突失败：no such table: "},
      {"the index update", "n-4", false, "索引 " + item_path("n-4") + " 失败：no such table: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto empty_the_index = [&] {
      auto emptied = empty_library_index(root);
      ASSERT_TRUE(emptied.has_value()) << emptied.error().message;
    };
    if (c.emptied_before) empty_the_index();
    StagedAttachments attachments;
    attachments.ingest = [&](std::string_view) -> std::expected<void, AppError> {
      if (!c.emptied_before) empty_the_index();
      return {};
    };
    auto written = write_approved_question(root, MetaEditor(question_source(c.qid)), index(), false,
                                           attachments);
    ASSERT_FALSE(written);
    EXPECT_EQ(app_error_code(written.error()), "E-CMD-IO");
    EXPECT_TRUE(refusal_text(written.error()).starts_with(c.failure))
        << refusal_text(written.error());
    EXPECT_FALSE(exists("items/" + c.qid + ".q"));

    scan();  // the rebuild's build
    auto again = write_new_question(root, question_source(c.qid), index(), false);
    ASSERT_TRUE(again) << coded_error_text(again.error());
    EXPECT_EQ(again->file, item_path(c.qid));
  }
}

// A batch writes nothing the index or a reader could take for a question before its flush;
// the flush names and indexes every question, giving the outcomes in the order added.
TEST_F(NewQuestion, ABatchNamesAndIndexesItsQuestionsOnlyAtItsFlush) {
  NewQuestionBatch batch(root, index(), true);
  for (const char* id : {"b-1", "b-2", "old-1"}) {
    auto added = batch.add(question_source(id, std::string("批量题 ") + id));
    ASSERT_TRUE(added) << coded_error_text(added.error());
    EXPECT_TRUE(*added);
  }
  auto refused = batch.add("没有 META 的文本\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refusal_text(refused.error()).starts_with("E-CMD-IMPORT-LINT: 入库前校验未通过："));
  EXPECT_EQ(batch.size(), 3u);
  for (const char* id : {"b-1", "b-2"}) {
    EXPECT_FALSE(exists(item_path(id))) << id;
    auto indexed = src_file_of_qid(index(), id);
    ASSERT_TRUE(indexed);
    EXPECT_FALSE(*indexed) << id;
  }
  auto out = batch.flush();
  EXPECT_EQ(batch.size(), 0u);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0] && out[1] && out[2]);
  EXPECT_EQ(out[0]->qid, "b-1");
  EXPECT_EQ(out[1]->qid, "b-2");
  EXPECT_NE(out[2]->qid, "old-1");  // taken in the index: a fresh id, as a single write gives
  for (const auto& w : out) {
    auto indexed = src_file_of_qid(index(), w->qid);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(*indexed, std::optional<std::string>(w->file));
    EXPECT_NE(read_file(root / w->file).find("%% id: " + w->qid + "\n"), std::string::npos);
    // Only the source: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator((root / w->file).parent_path()),
                            fs::directory_iterator()),
              1);
  }
  EXPECT_EQ(read_file(root / item_path("old-1")), question_source("old-1", "库里已有的题"));
}

// An id a question of the batch holds is not yet in the index: the batch answers false instead
// of writing a second question under it, and after the flush the same id is a taken one.
TEST_F(NewQuestion, AnIdTheBatchHoldsIsAddedOnlyAfterItsFlush) {
  NewQuestionBatch batch(root, index(), true);
  ASSERT_TRUE(batch.add(question_source("h-1", "第一")).value_or(false));
  EXPECT_TRUE(batch.holds("h-1"));
  EXPECT_FALSE(batch.holds("h-2"));
  auto again = batch.add(question_source("h-1", "第二"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(batch.size(), 1u);
  ASSERT_TRUE(batch.flush().front());
  EXPECT_FALSE(batch.holds("h-1"));
  ASSERT_TRUE(batch.add(question_source("h-1", "第二")).value_or(false));
  auto out = batch.flush();
  ASSERT_TRUE(out.front());
  EXPECT_NE(out.front()->qid, "h-1");
  EXPECT_EQ(read_file(root / item_path("h-1")), question_source("h-1", "第一"));
}

// Another writer takes a name between the add and the flush: the batch's question takes a
// fresh id (or, without reassignment, fails alone) and the other file stays as it is.
TEST_F(NewQuestion, ANameTakenBeforeTheFlushGetsAFreshIdOrFailsAlone) {
  for (bool reassign : {true, false}) {
    SCOPED_TRACE(reassign);
    const std::string p = reassign ? "r" : "n";
    int drawn = 0;
    NewQuestionBatch batch(root, index(), reassign,
                           [&] { return p + "-fresh-" + std::to_string(++drawn); });
    ASSERT_TRUE(batch.add(question_source(p + "-1")).value_or(false));
    ASSERT_TRUE(batch.add(question_source(p + "-2")).value_or(false));
    write_file(root / item_path(p + "-1"), "别人的题");
    auto out = batch.flush();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(read_file(root / item_path(p + "-1")), "别人的题");
    if (reassign) {
      ASSERT_TRUE(out[0]) << coded_error_text(out[0].error());
      EXPECT_EQ(out[0]->qid, "r-fresh-1");
      auto indexed = src_file_of_qid(index(), "r-fresh-1");
      ASSERT_TRUE(indexed);
      EXPECT_EQ(*indexed, std::optional<std::string>(item_path("r-fresh-1")));
    } else {
      ASSERT_FALSE(out[0]);
      EXPECT_EQ(refusal_text(out[0].error()),
                "E-CMD-IMPORT-LINT: id `n-1` 已存在于题库（并发写入撞车），可选择重新分配"
                "（reassign_id）后再入库");
      EXPECT_EQ(
          std::distance(fs::directory_iterator(root / "items/n-1.q"), fs::directory_iterator()), 1);
    }
    ASSERT_TRUE(out[1]) << coded_error_text(out[1].error());
    EXPECT_EQ(out[1]->qid, p + "-2");
  }
}

// A batch large enough to write its index rows while its files are flushed gives every question
// the outcome, the file and the index rows a small batch gives it, with or without a name taken
// meanwhile (which makes it index after naming instead).
TEST_F(NewQuestion, ALargeBatchGivesTheOutcomesOfASmallOne) {
  for (const auto& [size, taken] :
       {std::pair{2u, true}, std::pair{40u, true}, std::pair{2u, false}, std::pair{40u, false}}) {
    SCOPED_TRACE(std::to_string(size) + (taken ? " taken" : ""));
    const std::string p = "s" + std::to_string(size) + (taken ? "t" : "f");
    int drawn = 0;
    NewQuestionBatch batch(root, index(), true,
                           [&] { return p + "-fresh-" + std::to_string(++drawn); });
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_TRUE(batch.add(question_source(p + "-" + std::to_string(i))).value_or(false));
    if (taken) write_file(root / item_path(p + "-0"), "别人的题");
    auto out = batch.flush();
    ASSERT_EQ(out.size(), size);
    if (taken) {
      EXPECT_EQ(read_file(root / item_path(p + "-0")), "别人的题");
    }
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_TRUE(out[i]) << coded_error_text(out[i].error());
      const std::string pack_id = p + "-" + std::to_string(i);
      const std::string qid = i == 0 && taken ? p + "-fresh-1" : pack_id;
      EXPECT_EQ(out[i]->qid, qid);
      EXPECT_EQ(out[i]->file, item_path(qid));
      const std::string text = replace_meta_id(question_source(pack_id), qid);
      EXPECT_EQ(read_file(root / item_path(qid)), text);
      // Nothing but the source is left in its folder: no temporary file of the write.
      const fs::path folder = (root / item_path(qid)).parent_path();
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
      auto indexed = src_file_of_qid(index(), qid);
      ASSERT_TRUE(indexed);
      EXPECT_EQ(*indexed, std::optional<std::string>(item_path(qid)));
      auto raws = fetch_question_raws(index(), std::vector<std::string>{qid});
      ASSERT_TRUE(raws);
      EXPECT_EQ(raws->size(), 1u);
      ASSERT_TRUE(raws->contains(qid));
      EXPECT_EQ(raws->at(qid), trim(text));
    }
  }
}

// A batch of large questions is full once it holds a few megabytes of their text, well before
// its count: its flush makes the index rows of all of them at once, a few times their text. A
// question larger than that still goes into an empty batch, alone.
TEST_F(NewQuestion, ABatchOfLargeQuestionsIsFullByTheBytesOfTheirText) {
  std::string body;
  while (body.size() < (std::size_t{1} << 20)) body += "已知函数 $f(x)=x^2+1$，求 $f(2)$ 的值。\n";
  const std::size_t size = question_source("big-00", body).size();
  {
    NewQuestionBatch batch(root, index(), true, NewQuestionOptions{.write_at_flush = true});
    std::size_t added = 0;
    for (; added < 32; ++added) {
      auto r = batch.add(question_source(fmt::format("big-{:02}", added), body));
      ASSERT_TRUE(r) << coded_error_text(r.error());
      if (!*r) break;
    }
    EXPECT_GE(added, 2u);
    EXPECT_LE(added * size, std::size_t{8} << 20) << added << " questions of " << size;
    EXPECT_EQ(batch.size(), added);
  }
  std::string huge;
  while (huge.size() < (std::size_t{9} << 20)) huge += body;
  NewQuestionBatch batch(root, index(), true, NewQuestionOptions{.write_at_flush = true});
  ASSERT_TRUE(batch.add(question_source("huge", huge)).value_or(false));
  auto next = batch.add(question_source("small"));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  auto out = batch.flush();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]) << coded_error_text(out[0].error());
  EXPECT_EQ(read_file(root / item_path("huge")), question_source("huge", huge));
  ASSERT_TRUE(batch.add(question_source("small")).value_or(false));
}

// Files written at the flush instead of in add: a question whose file cannot be written gets, as
// its outcome, the refusal add gives it otherwise, and the others are written as they are then.
TEST_F(NewQuestion, AFileWrittenAtTheFlushFailsWithTheRefusalOfAdd) {
  std::string refusals[2];
  for (bool at_flush : {false, true}) {
    SCOPED_TRACE(at_flush);
    const std::string p = at_flush ? "late" : "now";
    write_file(root / "items" / (p + "-2.q"), "挡路的文件");
    NewQuestionBatch batch(root, index(), true, NewQuestionOptions{.write_at_flush = at_flush});
    std::vector<std::string> added;
    for (int i = 1; i <= 3; ++i) {
      const std::string id = p + "-" + std::to_string(i);
      auto r = batch.add(question_source(id));
      if (!r) {
        refusals[at_flush] = refusal_text(r.error());
        continue;
      }
      ASSERT_TRUE(*r);
      added.push_back(id);
    }
    if (at_flush) {
      // Nothing is on disk before the flush.
      EXPECT_FALSE(exists("items/late-1.q"));
    }
    auto out = batch.flush();
    ASSERT_EQ(out.size(), added.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (added[k] == p + "-2") {
        ASSERT_FALSE(out[k]);
        refusals[at_flush] = refusal_text(out[k].error());
        continue;
      }
      ASSERT_TRUE(out[k]) << coded_error_text(out[k].error());
      EXPECT_EQ(out[k]->qid, added[k]);
      EXPECT_EQ(read_file(root / item_path(added[k])), question_source(added[k]));
    }
    EXPECT_EQ(read_file(root / "items" / (p + "-2.q")), "挡路的文件");
  }
  ASSERT_FALSE(refusals[0].empty());
  EXPECT_EQ(refusals[1], replace_all(refusals[0], "now-2", "late-2"));
}

// A batch given up before its flush (an early return, an exception) leaves nothing behind.
TEST_F(NewQuestion, ABatchDroppedBeforeItsFlushRemovesWhatItWrote) {
  {
    NewQuestionBatch batch(root, index(), true);
    ASSERT_TRUE(batch.add(question_source("d-1")).value_or(false));
    ASSERT_TRUE(exists("items/d-1.q"));
  }
  EXPECT_FALSE(exists("items/d-1.q"));
  auto indexed = src_file_of_qid(index(), "d-1");
  ASSERT_TRUE(indexed);
  EXPECT_FALSE(*indexed);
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
