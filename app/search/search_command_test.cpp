/*
 * Runs search_command against a small indexed library and against states that cannot answer,
 * checking both the reply and the telemetry. The tests with rows fill the fixture's index first
 * and then move it into a SearchState, which the command locks. An EventCapture alive around each
 * call collects the events, so failed runs are held to the same one-sample rule as successful
 * ones.
 */
#include "app/search/search_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/search/testing/search_test_util.hpp"
#include "base/json/writer.hpp"
#include "base/telemetry.hpp"

namespace kovrin::app {
namespace {

using searchtest::SearchFixture;
using testutil::exec;
using namespace std::chrono_literals;

// Joins code, message key and detail so that one comparison checks all three; any other kind of
// error gives a text that matches none of the expectations.
std::string command_detail(const AppError& e) {
  const auto* c = std::get_if<AppError::Command>(&e.value);
  return c ? c->code + " " + c->message_key + " " + c->detail : "<not a command error>";
}

// Collects the telemetry events raised while alive.
class EventCapture {
 public:
  EventCapture() {
    // The sink captures this, so the destructor must put the previous sink back before the members
    // it uses are gone.
    prev_ = set_telemetry_sink([this](std::string_view name, const json::Value& props) {
      std::lock_guard lock(mu_);  // samples are emitted after the index lock is released
      events.emplace_back(std::string(name), props);
    });
  }
  ~EventCapture() { set_telemetry_sink(std::move(prev_)); }
  std::vector<std::pair<std::string, json::Value>> events;

  // True when exactly one event came and it is a well-formed search sample.
  bool one_search_sample() const {
    // The size test comes first because it guards events[0].
    if (events.size() != 1 || events[0].first != "perf.search.record") return false;
    const json::Value& p = events[0].second;
    return p.is_object() && p.as_object().size() == 1 && p.find("durationMs") &&
           p.find("durationMs")->kind() == json::ValueKind::unsigned_integer;
  }

 private:
  TelemetrySink prev_;
  std::mutex mu_;
};

TEST(SearchElapsed, WholeMillisecondsAndNeverNegative) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(elapsed_whole_ms(t0, t0), 0u);
  // Fractions are cut, not rounded: 1999 us is 1 ms.
  EXPECT_EQ(elapsed_whole_ms(t0, t0 + 1999us), 1u);
  EXPECT_EQ(elapsed_whole_ms(t0, t0 + 2s + 5ms + 999999ns), 2005u);
  // A negative span must give 0, not wrap to a huge unsigned number.
  EXPECT_EQ(elapsed_whole_ms(t0 + 3ms, t0), 0u);
}

class SearchCommandTest : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    add("q-1", {"subject: 数学", "tags: [函数]"},
        "\\begin{question}\n函数的定义\n\\end{question}\n");
    add("q-2", {"subject: 数学"}, "\\begin{question}\n数列\n\\end{question}\n");
  }
};

TEST_F(SearchCommandTest, RepliesWithIdsAndRecordsOneSample) {
  // The index leaves the fixture here, so rows have to be added before this line.
  SearchState state(std::move(index));
  struct Case {
    std::string request, reply;
  };
  // The limits cover both ends: 0 returns nothing, and the largest 64-bit value returns both ids
  // without overflowing.
  const Case cases[] = {
      {"{}", R"(["q-1","q-2"])"},
      {R"({"query":"函数"})", R"(["q-1"])"},
      {R"({"query":"三角函数"})", "[]"},
      {R"({"limit":0})", "[]"},
      {R"({"limit":18446744073709551615})", R"(["q-1","q-2"])"},
  };
  for (const Case& c : cases) {
    auto q = read_browse_query_text(c.request);
    ASSERT_TRUE(q.has_value());
    // A new capture for each case keeps earlier samples out of the count.
    EventCapture events;
    auto reply = search_command(state, *q);
    ASSERT_TRUE(reply.has_value()) << c.request << ": " << fmt_app_error(reply.error());
    EXPECT_EQ(json::to_text(*reply).value_or(""), c.reply) << c.request;
    EXPECT_TRUE(events.one_search_sample()) << c.request;
  }
}

TEST_F(SearchCommandTest, QueryFailureIsACommandErrorAndStillRecorded) {
  exec(conn(), "DROP TABLE files");
  SearchState state(std::move(index));
  EventCapture events;
  auto reply = search_command(state, BrowseQuery{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(command_detail(reply.error()), "E-CMD-IO errors.cmd.io no such table: files");
  EXPECT_TRUE(events.one_search_sample());
}

TEST(SearchCommand, NoIndexYet) {
  SearchState state;
  EventCapture events;
  auto reply = search_command(state, BrowseQuery{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(command_detail(reply.error()), "E-CMD-IO errors.cmd.io 题库尚未加载");
  EXPECT_TRUE(events.one_search_sample());
}

TEST(SearchCommand, PoisonedLock) {
  SearchState state;
  // The throw unwinds through the held guard, which poisons the lock. The catch stays inside the
  // thread, since an escaping exception would end the process, and join makes sure the lock is
  // poisoned before the search.
  std::thread([&] {
    try {
      auto held = state.lock();
      throw std::runtime_error("failed while holding the index");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EventCapture events;
  auto reply = search_command(state, BrowseQuery{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(command_detail(reply.error()),
            "E-CMD-LOCK errors.cmd.lock 题库锁已被污染：poisoned lock: another task failed inside");
  EXPECT_TRUE(events.one_search_sample());
}

TEST_F(SearchCommandTest, ConcurrentSearchesEachRecordTheirSample) {
  SearchState state(std::move(index));
  EventCapture events;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      BrowseQuery q;
      q.query = "函数";
      auto r = search_command(state, q);
      if (r && json::to_text(*r).value_or("") == R"(["q-1"])") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Reading events without the mutex is sound only because all the threads have been joined.
  EXPECT_EQ(events.events.size(), 4u);
}

}  // namespace
}  // namespace kovrin::app
