// Two processes saving one question over and over while a third removes or replaces the file of
// the question write lock every 3 ms, on a disk of the machine's speed and on one whose every
// flush takes 20 ms: no save that answered ok is lost.
//
// A save is lost when it answered ok and its text is neither what the file holds at the end nor
// the backup of a later save, the text that save replaced: then some save wrote over it without
// having read it, and it is in no file. Each save writes a text of its own ("第 <p> 个进程的第 <k>
// 次保存"), so that every text found names the save that wrote it. Pruning keeps 20 backups; the
// processes run with a shim preloaded (testing/disk_shim.c) that sets each backup the store
// removes aside under a name the store ignores, so that every backup ever written is still there
// to be read, and that makes fsync slow where the test asks for a slow disk. A save keeps its
// backup before it confirms its lock: when it finds that another save came in between, the backup
// of the text that save replaced (and kept itself) goes again, set aside too.
//
// The counts are small enough for a test run; KOVRIN_SAVE_RACE_SAVES=<n> makes each process save
// n times instead, for the figures of a longer run.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/index/lib_db.hpp"
#include "app/questions/save_source.hpp"
#include "app/questions/testing/question_library.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/rerun.hpp"
#include "base/unique_fd.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using kovrin::testing::read_file;
using testing::item_path;
using testing::question_source;

constexpr int kSavers = 2;

std::string save_body(int process, int k) {
  return fmt::format("第 {} 个进程的第 {} 次保存", process, k);
}

// The save a text is the text of, as "<process>/<k>"; none for a text no save of the race wrote.
std::optional<std::string> save_of(const std::string& text) {
  static const std::regex body("第 ([0-9]+) 个进程的第 ([0-9]+) 次保存");
  std::smatch m;
  if (!std::regex_search(text, m, body)) return std::nullopt;
  return m[1].str() + "/" + m[2].str();
}

int saves_per_process(int fallback) {
  const char* v = std::getenv("KOVRIN_SAVE_RACE_SAVES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

class SavesWhileTheLockFileGoes : public testing::QuestionLibrary {
 protected:
  // Runs this test again in a process of its own with the shim preloaded, `fsync_us` the time a
  // flush takes; the child runs race() with `saves` saves a process.
  void run_under_shim(int fsync_us, int saves) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"LD_PRELOAD", KOVRIN_DISK_SHIM},
        {"KOVRIN_SHIM_FSYNC_US", std::to_string(fsync_us)},
        {"KOVRIN_SHIM_KEEP_PRUNED", "1"},
        {"KOVRIN_SAVE_RACE_SAVES", std::to_string(saves)}};
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build refuses a preloaded library ahead of its runtime unless told not to.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                         "verify_asan_link_order=0");
#endif
    const auto r = kovrin::testing::rerun_current_test({}, env);
    EXPECT_TRUE(r.passed()) << r.output;
    // The child's figures, for a longer run's report.
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("save race:")) std::printf("%s\n", line.c_str());
  }

  void race(int saves) {
    const fs::path lock = root / ".index/question-writes.lock";
    const fs::path done = dir.path() / "done";
    fs::create_directories(done);
    put("q-1", question_source("q-1", "原来的题干"));
    scan();
    **state.lock() = std::nullopt;  // the processes are forked without a connection of ours

    const auto said = kovrin::testing::run_processes_at_once(
        kSavers + 1,
        [&](int i) -> std::string {
          if (i == kSavers) {
            // Every 3 ms the lock file goes: removed, or replaced by a new one.
            int mishaps = 0;
            auto finished = [&] {
              for (int p = 0; p < kSavers; ++p)
                if (!fs::exists(done / std::to_string(p))) return false;
              return true;
            };
            while (!finished()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(3));
              if (mishaps++ % 2 == 0) {
                (void)::unlink(lock.c_str());
              } else {
                const fs::path fresh = lock.parent_path() / "lock.new";
                (void)UniqueFd(
                    ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                (void)::rename(fresh.c_str(), lock.c_str());
              }
            }
            return "mishaps " + std::to_string(mishaps) + "\n";
          }
          std::string out;
          if (auto index = open_library_index(root); !index) {
            out = "err " + index.error().message + "\n";
          } else {
            for (int k = 0; k < saves; ++k) {
              auto saved = save_question_source(root, "q-1",
                                                question_source("q-1", save_body(i, k)), *index);
              out += saved ? fmt::format("ok {}/{} {}\n", i, k, saved->backup_path.value_or(""))
                           : "err " + coded_error_text(saved.error()) + "\n";
            }
          }
          (void)UniqueFd(
              ::open((done / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
          return out;
        },
        std::chrono::minutes(30));

    std::set<std::string> answered_ok;
    std::set<std::string> answered_backups;
    std::vector<std::string> errors;
    int mishaps = 0;
    for (const auto& child : said) {
      EXPECT_TRUE(child.exited_cleanly) << child.said;
      std::istringstream lines(child.said);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ok ")) {
          const std::size_t space = line.find(' ', 3);
          answered_ok.insert(line.substr(3, space - 3));
          if (space != std::string::npos) answered_backups.insert(line.substr(space + 1));
        }
        if (line.starts_with("err ")) errors.push_back(line.substr(4));
        if (line.starts_with("mishaps ")) mishaps = std::stoi(line.substr(8));
      }
    }
    ::unsetenv("KOVRIN_SHIM_KEEP_PRUNED");  // the library's folder goes as usual at the end

    // Every text that is still in a file: the file's, and each backup's, those set aside included.
    std::set<std::string> kept;
    if (auto s = save_of(read_file(root / item_path("q-1")))) kept.insert(*s);
    // The texts the backups hold, those set aside included, and the backups still in place that
    // no save answered.
    std::set<std::string> backed_up;
    std::vector<std::string> unanswered;
    std::size_t in_place = 0;
    for (const auto& e : fs::directory_iterator(question_backup_dir(root, "q-1"))) {
      const std::string text = read_file(e.path());
      backed_up.insert(text);
      if (auto s = save_of(text)) kept.insert(*s);
      if (e.path().extension() == ".kvq") {
        ++in_place;
        if (!answered_backups.contains(e.path().string())) unanswered.push_back(e.path());
      }
    }
    std::vector<std::string> lost;
    for (const std::string& s : answered_ok)
      if (!kept.contains(s)) lost.push_back(s);

    std::printf("save race: %zu of %d saves answered ok, %zu lost, %d lock-file mishaps\n",
                answered_ok.size(), kSavers * saves, lost.size(), mishaps);
    // A writer that finds the lock file replaced under it many times in a row gives up as if the
    // lock were held: such a save answers that the file is busy, and changes nothing.
    for (const std::string& e : errors)
      EXPECT_EQ(e,
                "E-FILE-LOCKED: 写 items/q-1.q/source.kvq 失败：题目 items/q-1.q/source.kvq "
                "正被另一写入占用，等待超时");
    EXPECT_GE(answered_ok.size(), static_cast<std::size_t>(kSavers * saves / 2));
    EXPECT_EQ(answered_ok.size() + errors.size(), static_cast<std::size_t>(kSavers * saves));
    EXPECT_TRUE(lost.empty()) << lost.size() << " saves answered ok and are in no file, the first: "
                              << lost.front();
    // Each save kept what it replaced, each a text of its own, and the shim kept each backup the
    // store removed: as many texts as saves answered ok. No backup a save did not answer is
    // left in place, and pruning left 20.
    EXPECT_EQ(answered_backups.size(), answered_ok.size());
    EXPECT_EQ(backed_up.size(), answered_ok.size());
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " backups in place that no save "
                                    << "answered, the first: " << unanswered.front();
    EXPECT_EQ(in_place, std::min<std::size_t>(answered_ok.size(), 20));
    // The lock file went often enough for the race to mean something.
    EXPECT_GE(mishaps, 2 * kSavers);
  }
};

TEST_F(SavesWhileTheLockFileGoes, NoSaveIsLostOnADiskOfTheMachinesSpeed) {
  if (!kovrin::testing::in_rerun()) return run_under_shim(0, saves_per_process(150));
  race(saves_per_process(150));
}

TEST_F(SavesWhileTheLockFileGoes, NoSaveIsLostOnADiskWhoseFlushTakesTwentyMilliseconds) {
  if (!kovrin::testing::in_rerun()) return run_under_shim(20000, saves_per_process(25));
  race(saves_per_process(25));
}

}  // namespace
}  // namespace kovrin::app
