/*
 * Runs a batch of writes beside single writes of the same kind on twin questions, and checks that
 * outcomes, file texts and folder contents agree. Cases that succeed and cases that fail share one
 * flush, so a refused file must not disturb its neighbours. A second test flushes twice into a
 * real index and reads the rows back after index_written, the call that waits for the indexing
 * thread. The expected texts carry the question's id, so a file that landed under the wrong id
 * would show up as a mismatch.
 */
#include "app/questions/question_file_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/questions/testing/question_library.hpp"
#include "base/digest.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using kovrin::testing::write_file;
using testing::item_path;
using testing::question_source;

std::string hash_of(std::string_view text) { return sha256_hex(text); }

class QuestionFileBatchTest : public testing::QuestionLibrary {
 protected:
  // Gives nullopt when no regular file is there; the error_code overload keeps a missing folder
  // from throwing.
  std::optional<std::string> text_of(std::string_view qid) const {
    std::error_code ec;
    if (!fs::is_regular_file(root / item_path(qid), ec)) return std::nullopt;
    return read_file(root / item_path(qid));
  }
};

// Each write of a batch, flushed together with writes that fail, answers what the same write
// made on its own answers, and leaves its file and folder as that one leaves its twin.
TEST_F(QuestionFileBatchTest, EachWriteAnswersAsTheSingleWriteAndLeavesWhatItLeaves) {
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string what;
    bool create;
    std::string there;  // what is at the path before ("" for nothing, "link" for a linked folder)
    std::optional<WriteStep> failure;
  };
  // Each failing case stops at a different point of the write. With only the folder there,
  // replace-gone can still write its temporary file and fails later, when the compare reads the
  // missing file; replace-linked is refused by the path check before anything is written.
  const Case cases[] = {
      {"create-new", true, "", std::nullopt},
      {"create-taken", true, "other", WriteStep::exists},
      {"create-linked", true, "link", WriteStep::folder},
      {"replace-unchanged", false, "old", std::nullopt},
      {"replace-changed", false, "other", WriteStep::changed},
      {"replace-missing", false, "", WriteStep::write},  // no folder to write beside
      {"replace-gone", false, "folder", WriteStep::read},
      {"replace-linked", false, "link", WriteStep::path},
  };
  auto text_for = [](const std::string& qid, std::string_view what) {
    return question_source(qid, std::string(what) + " " + qid);
  };
  // Which of the texts the file of `qid` holds: "new", "old", "other", or "none" without one.
  auto state_of = [&](const std::string& qid) -> std::string {
    // Answers with a label rather than the text, because the texts of a batch file and its twin
    // differ by their ids and could not be compared directly.
    const std::optional<std::string> got = text_of(qid);
    if (!got) return "none";
    for (const char* w : {"new", "old", "other"})
      if (*got == text_for(qid, w)) return w;
    return "something else";
  };
  auto set_up = [&](const std::string& qid, const std::string& there) {
    if (there == "folder") {
      fs::create_directories(root / "items" / (qid + ".q"));
    } else if (there == "link") {
      fs::create_directories(root / "items");
      fs::create_directory_symlink(outside, root / "items" / (qid + ".q"));
    } else if (!there.empty()) {
      put(qid, text_for(qid, there));
    }
  };
  QuestionFileBatch batch(root, IndexUpdate::deferred_to_caller());
  std::vector<std::optional<QuestionWriteFailure>> singles;
  for (const Case& c : cases) {
    const std::string one = "b-" + c.what, twin = "s-" + c.what;
    set_up(one, c.there);
    set_up(twin, c.there);
    // The id is part of the text, so the twin and the batch file each need a hash of their own
    // "old" text; sharing one would turn replace-unchanged into a changed failure.
    const ExpectedText expected =
        ExpectedText::hashed(hash_of(text_for(twin, "old")), &hash_of, true);
    if (c.create) {
      batch.create(question_file(root, one), text_for(one, "new"));
      // The single write happens at once, while the batch only stages its own until the flush
      // after the loop.
      auto done = create_question_file(question_file(root, twin), text_for(twin, "new"),
                                       IndexUpdate::deferred_to_caller());
      singles.push_back(done ? std::nullopt : std::optional(done.error()));
    } else {
      batch.replace(question_file(root, one), text_for(one, "new"),
                    ExpectedText::hashed(hash_of(text_for(one, "old")), &hash_of, true));
      auto done = replace_question_if_unchanged(question_file(root, twin), text_for(twin, "new"),
                                                expected, {}, IndexUpdate::deferred_to_caller());
      singles.push_back(done ? std::nullopt : std::optional(done.error()));
    }
  }
  ASSERT_EQ(batch.size(), std::size(cases));
  const auto outcomes = batch.flush();
  ASSERT_EQ(outcomes.size(), std::size(cases));
  EXPECT_EQ(batch.size(), 0u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A refused write leaves what was there: create-taken still reads "other", while replace-gone,
    // which had a folder but no file, reads "none".
    EXPECT_EQ(state_of("b-" + c.what),
              c.failure
                  ? (c.there.empty() || c.there == "link" || c.there == "folder" ? "none" : c.there)
                  : "new")
        << c.what;
    SCOPED_TRACE(c.what);
    const std::string one = "b-" + c.what, twin = "s-" + c.what;
    const std::optional<QuestionWriteFailure>& single = singles[i];
    // These must stop the test on a mismatch, since the lines below read the errors of both sides.
    ASSERT_EQ(single.has_value(), c.failure.has_value());
    ASSERT_EQ(outcomes[i].has_value(), !c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(single->step, *c.failure);
      EXPECT_EQ(outcomes[i].error().step, *c.failure);
      // Only the first 12 characters are compared, as the rest of a message may name the file, and
      // the ids differ.
      EXPECT_EQ(coded_error_text(outcomes[i].error().error).substr(0, 12),
                coded_error_text(single->error).substr(0, 12));
      if (c.failure == WriteStep::changed) {
        EXPECT_EQ(outcomes[i].error().found_hash, hash_of(text_for(one, "other")));
      }
    }
    // The same text under the batch's id as under the twin's, and nothing else in the folder.
    EXPECT_EQ(state_of(one), state_of(twin));
    // Linked folders are left out here; the check of their shared target after the loop covers
    // them.
    if (c.there != "link") {
      EXPECT_EQ(names_in("items/" + one + ".q"), names_in("items/" + twin + ".q"));
    }
  }
  // Neither a file nor a leftover temporary one may have been written through the links.
  EXPECT_TRUE(fs::is_empty(outside));
}

// What every flush of a batch wrote, new files and replaced ones, is in the index once
// index_written returns.
TEST_F(QuestionFileBatchTest, WhatTheFlushesWroteIsIndexed) {
  // Scanned first so that q-2 already has a row, which the replacement must update.
  put("q-2", question_source("q-2", "旧题干"));
  scan();
  QuestionFileBatch batch(root, IndexUpdate::into(index()));
  batch.create(question_file(root, "q-1"), question_source("q-1", "新题"));
  batch.replace(question_file(root, "q-2"), question_source("q-2", "云端题干"),
                ExpectedText::bytes(question_source("q-2", "旧题干")));
  for (const auto& outcome : batch.flush()) EXPECT_TRUE(outcome.has_value());
  // Two files and then one stay far below the 1024 files or 16 MiB that make a flush hand over, so
  // all three wait for index_written.
  batch.create(question_file(root, "q-3"), question_source("q-3", "第三题"));
  ASSERT_TRUE(batch.flush().front().has_value());
  EXPECT_TRUE(batch.index_written().empty());
  // Exactly one row is expected for each id, so an old q-2 row left beside the new one would fail.
  for (const auto& [qid, body] :
       {std::pair{"q-1", "新题"}, std::pair{"q-2", "云端题干"}, std::pair{"q-3", "第三题"}})
    EXPECT_EQ(live_raws(qid),
              std::vector<std::string>{std::string(trim(question_source(qid, body)))})
        << qid;
}

}  // namespace
}  // namespace kovrin::app
