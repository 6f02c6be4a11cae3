/*
 * Tests the HTTP gate: which Authorization values pass, how the request and record budgets are
 * spent, and what the refusals look like. The budget tests pin the clock and run the record jobs
 * inline, so the counts do not depend on timing and the rows are in the database as soon as
 * check() returns. They then read the call log back with plain SQL.
 */
#include "app/mcp/http_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');

// Reads the log as "tool_name|status" strings in insertion order. A database that does not open
// gives an empty list, and a failed step ends the list early, so a broken log shows up as missing
// rows.
std::vector<std::string> rows(const fs::path& library) {
  std::vector<std::string> out;
  auto db = Connection::open(library / ".index" / "mcp-call-log.db");
  if (!db) return out;
  auto st = db->prepare("SELECT tool_name || '|' || status FROM mcp_calls ORDER BY rowid");
  while (st) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(*st->read_text(0));
  }
  return out;
}

// The counter is shared: the clock function handed to the gate holds the same atomic, so adding to
// *ns moves the gate's time. Without an addition, time stands still.
struct PinnedClock {
  std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(1);
  GcraLimiter::Clock clock() const {
    return [ns = ns] { return ns->load(); };
  }
};

// The record jobs run at once on the test's thread.
McpHttpRecordPoster run_here() {
  return [](std::function<void()> job) { job(); };
}

TEST(McpHttpToken, OnlyBearerWithOneBlankAndTheExactTokenPasses) {
  // Each refused case departs from the good value in one way; the same-length ones, such as the
  // upper-case token, get past the length check and depend on the byte comparison or the character
  // check.
  struct Case {
    const char* what;
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {"the token", "Bearer " + kToken, true},
      {"no header", std::nullopt, false},
      {"lower-case scheme", "bearer " + kToken, false},
      {"two blanks", "Bearer  " + kToken, false},
      {"a blank after the token", "Bearer " + kToken + " ", false},
      {"a tab after the token", "Bearer " + kToken + "\t", false},
      {"Basic", "Basic " + kToken, false},
      {"a non-ASCII byte", "Bearer " + kToken.substr(0, 63) + "\xe9", false},
      {"a control byte", "Bearer " + kToken.substr(0, 63) + "\x01", false},
      {"nothing after the scheme", std::string("Bearer "), false},
      {"the token in upper case", "Bearer " + std::string(64, 'A'), false},
      {"one byte short", "Bearer " + kToken.substr(1), false},
      {"one byte more", "Bearer " + kToken + "a", false},
      {"the scheme alone", std::string("Bearer"), false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(mcp_http_token_accepted(v, kToken), c.accepted) << c.what;
  }
}

TEST(McpHttpGate, WrongTokensAreRefusedAndAtMostTenAreRecordedAtOnce) {
  testing::TempDir lib;
  PinnedClock clock;
  McpHttpGate gate = build_mcp_http_gate(kToken, lib.path(), run_here(), clock.clock());
  const std::string wrong = "Bearer " + std::string(64, 'b');
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(gate.check(wrong).kind, McpHttpGateVerdict::Kind::unauthorized) << i;
  // 100 refusals at one instant fill the record budget of 10; the other 90 are still answered but
  // leave no row.
  EXPECT_EQ(rows(lib.path()), std::vector<std::string>(10, "http|unauthorized"));
  // The wrong ones used none of the request budget: 50 right ones pass.
  const std::string right = "Bearer " + kToken;
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(gate.check(right).kind, McpHttpGateVerdict::Kind::admitted) << i;
  // 100 ms on, one more record.
  *clock.ns += 100'000'000;
  EXPECT_EQ(gate.check(std::nullopt).kind, McpHttpGateVerdict::Kind::unauthorized);
  // The 100 ms step freed one record cell. The first of these two refusals takes it and the second
  // finds none, so the total is 10 + 1 = 11.
  EXPECT_EQ(gate.check(std::nullopt).kind, McpHttpGateVerdict::Kind::unauthorized);
  EXPECT_EQ(rows(lib.path()).size(), 11u);
}

TEST(McpHttpGate, TheFiftyFirstAtOneInstantWaitsOneSecondAndBothRefusalsShareTheRecordBudget) {
  testing::TempDir lib;
  PinnedClock clock;
  McpHttpGate gate = build_mcp_http_gate(kToken, lib.path(), run_here(), clock.clock());
  const std::string right = "Bearer " + kToken;
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(gate.check(right).kind, McpHttpGateVerdict::Kind::admitted) << i;
  McpHttpGateVerdict over = gate.check(right);
  EXPECT_EQ(over.kind, McpHttpGateVerdict::Kind::rate_limited);
  // The wait for the next cell is 20 ms, and the header counts whole seconds, so it is rounded up
  // to 1.
  EXPECT_EQ(over.retry_after, 1u);
  for (int i = 0; i < 5; ++i) gate.check(right);
  for (int i = 0; i < 20; ++i) gate.check(std::nullopt);
  // One refusal above and five more make 6 rate-limited rows. That leaves 4 of the 10 record cells
  // for the 20 unauthorized requests.
  std::vector<std::string> expected(6, "http|rate_limited");
  expected.insert(expected.end(), 4, "http|unauthorized");
  EXPECT_EQ(rows(lib.path()), expected);
  *clock.ns += 20'000'000;
  // 20 ms is the spacing of the request budget, so exactly one more request fits now.
  EXPECT_EQ(gate.check(right).kind, McpHttpGateVerdict::Kind::admitted);
  // A new gate (a restarted server) starts with a full budget.
  McpHttpGate fresh = build_mcp_http_gate(kToken, lib.path(), run_here(), clock.clock());
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(fresh.check(right).kind, McpHttpGateVerdict::Kind::admitted) << i;
}

TEST(McpHttpGate, ALibraryWhoseLogCannotBeOpenedStillGetsItsAnswers) {
  testing::TempDir dir;
  // With a file in the place of the .index folder, the database inside it cannot be opened. The
  // record job runs inline here, so an exception leaving it would reach this test.
  testing::write_file(dir.path() / "lib" / ".index", "a file, not a folder");
  McpHttpGate gate = build_mcp_http_gate(kToken, dir.path() / "lib", run_here());
  EXPECT_EQ(gate.check(std::nullopt).kind, McpHttpGateVerdict::Kind::unauthorized);
}

TEST(McpHttpResponses, RefusalsCarryNoBodyAndOnlyTheirOwnHeader) {
  auto r401 = unauthorized_response(11);
  EXPECT_EQ(r401.result_int(), 401u);
  EXPECT_TRUE(r401.body().empty());
  EXPECT_EQ(std::distance(r401.begin(), r401.end()), 1);  // Content-Length
  auto r429 = too_many_requests_response(3, 11);
  EXPECT_EQ(r429.result_int(), 429u);
  EXPECT_EQ(r429["retry-after"], "3");
  EXPECT_TRUE(r429.body().empty());
}

}  // namespace
}  // namespace kovrin::app
