/*
 * Tests the background writer against an in-memory target whose write can be made to block. One
 * test parks the worker inside a write so that the fill of the queue is known exactly; the other
 * relies on shutdown() to write out the backlog before it returns.
 */
#include "app/logging/line_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kovrin::app::logging {
namespace {

// Records the lines it is given; can be held inside write, and fails lines that say "bad".
struct Target final : LineTarget {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool inside = false;
  std::vector<std::string> lines;
  std::expected<void, std::error_code> write(std::string_view line) override {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // The wait releases mu, so the test can read inside and clear hold while the worker is parked
    // here.
    cv.wait(lock, [&] { return !hold; });
    if (line == "bad\n") return std::unexpected(std::make_error_code(std::errc::io_error));
    lines.emplace_back(line);
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }
};

TEST(LineWriter, DropsTheNewLineWhenTheQueueIsFullAndNeverBlocks) {
  auto owned = std::make_unique<Target>();
  Target& t = *owned;
  t.hold = true;
  auto w = LineWriter::start(std::move(owned), 3);
  ASSERT_TRUE(w);
  LineWriter& writer = **w;
  EXPECT_TRUE(writer.push("first\n"));
  {
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&] { return t.inside; });  // the worker is stuck writing "first"
  }
  // The worker has already swapped "first" out of the queue, so these three lines fill the
  // capacity of 3 and the next push is refused.
  EXPECT_TRUE(writer.push("a\n"));
  EXPECT_TRUE(writer.push("bad\n"));
  EXPECT_TRUE(writer.push("c\n"));
  EXPECT_FALSE(writer.push("dropped\n"));
  EXPECT_EQ(writer.dropped(), 1u);
  {
    std::lock_guard lock(t.mu);
    t.hold = false;
  }
  t.cv.notify_all();
  // Returns once the four accepted lines count as handled; the counters change under the same
  // lock, so they are settled here.
  writer.drain();
  EXPECT_EQ(t.lines, (std::vector<std::string>{"first\n", "a\n", "c\n"}));
  EXPECT_EQ(writer.written(), 3u);
  EXPECT_EQ(writer.lost(), 1u);  // "bad", apart from the line the full queue dropped
  writer.shutdown();
  EXPECT_FALSE(writer.push("late\n"));
}

TEST(LineWriter, ShutdownWritesWhatIsQueued) {
  auto owned = std::make_unique<Target>();
  Target& t = *owned;
  auto w = LineWriter::start(std::move(owned));
  ASSERT_TRUE(w);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE((*w)->push(std::to_string(i) + "\n"));
  (*w)->shutdown();
  // The worker is joined by now, so lines is read without mu; w still owns the target behind t.
  EXPECT_EQ(t.lines.size(), 100u);
  EXPECT_EQ(t.lines.back(), "99\n");
}

}  // namespace
}  // namespace kovrin::app::logging
