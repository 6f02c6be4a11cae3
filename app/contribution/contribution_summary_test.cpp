/*
 * Checks the reading of contribution lists and the writing of single summaries against exact
 * texts. Read cases go from JSON text through the parser to the deserializer, and compare either
 * success or the full error message. A second test follows accepted values into the struct and out
 * again under the other key style.
 */
#include "app/contribution/contribution_summary.hpp"

#include <gtest/gtest.h>

#include "app/testing/json_cases.hpp"
#include "base/json/reader.hpp"

namespace kovrin::app {
namespace {

// A text that does not parse fails the test here, then goes on as a default Value so that an empty
// result is not dereferenced.
std::expected<std::vector<ServerContributionSummary>, json::Error> read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return deserialize_server_contribution_summaries(v ? *v : json::Value());
}

TEST(ContributionSummaries, ReadOutcomes) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  // Missing fields are reported in table order: {"revoked_at":null} lacks three, and
  // contribution_id is the one named. In the array form even the optional times need a place, so
  // three values are too few and six too many.
  const Case cases[] = {
      {R"([])", "ok"},
      {R"([{"contribution_id":"c","question_hash":"h","contributed_at":"t"}])", "ok"},
      {R"([["c","h","t",null,null]])", "ok"},
      {R"([{"contributionId":"c","questionHash":"h","contributedAt":"t"}])",
       "missing field `contribution_id`"},
      {R"([{"contribution_id":"c","contributed_at":"t"}])", "missing field `question_hash`"},
      {R"([{"contribution_id":"c","question_hash":"h"}])", "missing field `contributed_at`"},
      {R"([{"revoked_at":null}])", "missing field `contribution_id`"},
      {R"([{"contribution_id":1,"question_hash":"h","contributed_at":"t"}])",
       "invalid type: integer `1`, expected a string"},
      {R"([{"contribution_id":"c","question_hash":null,"contributed_at":"t"}])",
       "invalid type: null, expected a string"},
      {R"([{"contribution_id":"c","question_hash":"h","contributed_at":"t","revoked_at":5}])",
       "invalid type: integer `5`, expected a string"},
      {R"([["c","h","t"]])",
       "invalid length 3, expected struct ServerContributionSummary with 5 elements"},
      {R"([["c","h","t",null,null,1]])", "invalid length 6, expected fewer elements in array"},
      {R"(["c"])", R"(invalid type: string "c", expected struct ServerContributionSummary)"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"({"contributions":[]})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto r = read(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.outcome) << c.input;
  }
}

TEST(ContributionSummaries, ReadSnakeCaseWriteCamelCase) {
  // The first element carries both contributed_at and contributedAt; only the snake_case one may
  // reach the struct.
  const auto list = testing::read_ok(read(
      R"([{"contribution_id":"c1","question_hash":"h1","contributed_at":"2024-05-01T08:00:00Z",
           "note":"x","contributedAt":"ignored"},
          {"contribution_id":"c2","question_hash":"h2","contributed_at":"t2",
           "revoked_at":"t3","purge_completed_at":null},
          ["c3","h3","t4","t5","t6"]])"));
  ASSERT_EQ(list.size(), 3u);
  // The two times left out here take their empty defaults, so this also checks that absent keys
  // read as nullopt.
  EXPECT_EQ(list[0], (ServerContributionSummary{"c1", "h1", "2024-05-01T08:00:00Z"}));
  EXPECT_EQ(list[1], (ServerContributionSummary{"c2", "h2", "t2", "t3", std::nullopt}));
  EXPECT_EQ(list[2], (ServerContributionSummary{"c3", "h3", "t4", "t5", "t6"}));

  auto write = [](const ServerContributionSummary& s) {
    return testing::written([&](json::Writer& w) { serialize_contribution_summary(w, s); });
  };
  // Absent times are written as null, not left out, so the interface finds all five keys.
  EXPECT_EQ(
      write(list[0]),
      R"({"contributionId":"c1","questionHash":"h1","contributedAt":"2024-05-01T08:00:00Z","revokedAt":null,"purgeCompletedAt":null})");
  EXPECT_EQ(
      write(list[2]),
      R"({"contributionId":"c3","questionHash":"h3","contributedAt":"t4","revokedAt":"t5","purgeCompletedAt":"t6"})");
}

}  // namespace
}  // namespace kovrin::app
