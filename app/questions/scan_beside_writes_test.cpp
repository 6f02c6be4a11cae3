// A scan and the question store's writes at the same time: a question written while a scan runs
// must stay live in the index whatever moment the scan reaches its prune.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/index/queries.hpp"
#include "app/questions/new_question.hpp"
#include "app/questions/testing/question_library.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using testing::question_source;

class ScanBesideWrites : public testing::QuestionLibrary {
 protected:
  void SetUp() override {
    QuestionLibrary::SetUp();
    for (int i = 0; i < 20; ++i) {
      const std::string id = "old-" + std::to_string(i);
      put(id, question_source(id, "库里已有的第 " + std::to_string(i) + " 题"));
    }
    scan();
  }

  // The ids among `ids` that `index` holds as live questions.
  static std::vector<std::string> live_among(LibIndex& index, const std::vector<std::string>& ids) {
    auto hashes = fetch_content_hashes(index, ids);
    EXPECT_TRUE(hashes.has_value()) << (hashes ? "" : hashes.error().message);
    std::vector<std::string> live;
    for (const std::string& id : ids)
      if (hashes && hashes->contains(id)) live.push_back(id);
    return live;
  }
};

// One question is written through the store on a thread of its own at the moment each scan has
// indexed what its walk listed and is about to prune: the new file was not walked, its row is in
// the index. What is done to the new question after its write decides whether it is live.
TEST_F(ScanBesideWrites, AQuestionWrittenDuringAScanIsLiveUnlessItsFileIsGoneAgain) {
  enum class After { nothing, file_removed, folder_made_a_link };
  struct Case {
    After after;
    bool live;
  };
  const Case cases[] = {
      {After::nothing, true},
      {After::nothing, true},  // a second scan of the same library, with one more question
      {After::file_removed, false},
      {After::folder_made_a_link, false},  // the walk never follows links
      {After::nothing, true},
  };

  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  int answered = 0;
  std::vector<std::string> written;
  std::string failure;
  std::atomic<bool> stop{false};
  // The writer: the store's write path on the search state's index, as the MCP and REST tools
  // write, while the scan works on a connection of its own.
  std::thread writer([&] {
    for (int n = 0;; ++n) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return asked > n || stop; });
      if (stop) return;
      lock.unlock();
      const std::string id = "new-" + std::to_string(n);
      auto w = write_new_question(root, question_source(id, "扫描时新建的题"), index(), false);
      lock.lock();
      if (w) {
        written.push_back(w->qid);
      } else {
        failure = coded_error_text(w.error());
      }
      ++answered;
      cv.notify_all();
    }
  });

  kovrin::testing::TempDir outside;
  std::int64_t live_new = 0;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(c);
    IndexBuildOptions options;
    options.before_prune = [&] {
      std::unique_lock lock(mu);
      ++asked;
      cv.notify_all();
      cv.wait(lock, [&] { return answered == asked; });
      ASSERT_EQ(failure, "");
      const fs::path folder = root / ("items/" + written.back() + ".q");
      if (cases[c].after == After::file_removed) fs::remove(folder / "source.kvq");
      if (cases[c].after == After::folder_made_a_link) {
        // Moved out of the library, so that no later walk finds it under another path.
        fs::rename(folder, outside.path() / "moved.q");
        fs::create_directory_symlink(outside.path() / "moved.q", folder);
      }
    };
    auto built = build_index(root, options);
    ASSERT_TRUE(built.has_value()) << built.error();
    const std::string id = written.back();
    EXPECT_EQ(live_among(built->index, {id}).size(), cases[c].live ? 1u : 0u) << id;
    // The writer's own index says the same: one database.
    EXPECT_EQ(live_among(index(), {id}).size(), cases[c].live ? 1u : 0u) << id;
    // The questions the walk listed are all live; of the new ones, those whose file is there.
    if (cases[c].live) ++live_new;
    EXPECT_EQ(index_counts(built->index)->questions, 20 + live_new);
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  writer.join();
}

// Free running: a thread writes questions through the store as fast as it can while scans run one
// after another. After every scan each question whose write had returned is live.
TEST_F(ScanBesideWrites, ScansRunningAgainstAStreamOfWritesHideNoQuestion) {
  std::mutex mu;
  std::vector<std::string> written;
  std::string failure;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; n < 150 && failure.empty() && !done; ++n) {
      const std::string id = "w-" + std::to_string(n);
      auto w = write_new_question(root, question_source(id, "并发新建的题"), index(), false);
      std::lock_guard lock(mu);
      if (w) {
        written.push_back(w->qid);
      } else {
        failure = coded_error_text(w.error());
      }
    }
    done = true;
  });
  int scans = 0;
  std::vector<std::string> hidden;
  while (!done || scans == 0) {
    auto built = build_index(root);
    ASSERT_TRUE(built.has_value()) << built.error();
    ++scans;
    std::vector<std::string> returned;
    {
      std::lock_guard lock(mu);
      returned = written;
    }
    const auto live = live_among(built->index, returned);
    for (const std::string& id : returned)
      if (std::ranges::find(live, id) == live.end()) hidden.push_back(id);
    if (!hidden.empty()) break;
  }
  done = true;
  writer.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(scans, 1);
  EXPECT_EQ(hidden, std::vector<std::string>{}) << "after " << scans << " scans";
}

}  // namespace
}  // namespace kovrin::app
