// One question that the user contributed to the service: read from the contribution list
// reply with snake_case keys, handed to the interface with camelCase keys.
//
//   auto list = kovrin::app::deserialize_server_contribution_summaries(reply["contributions"]);
//   kovrin::app::serialize_contribution_summary(writer, (*list)[0]);
//   // {"contributionId":"c1","questionHash":"h","contributedAt":"…","revokedAt":null,
//   //  "purgeCompletedAt":null}
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct ServerContributionSummary {
  std::string contribution_id;
  std::string question_hash;
  std::string contributed_at;  // as the service writes times
  std::optional<std::string> revoked_at = {};
  std::optional<std::string> purge_completed_at = {};

  friend bool operator==(const ServerContributionSummary&,
                         const ServerContributionSummary&) = default;
};

// Reads the parsed `contributions` value: an array whose elements are objects with the
// snake_case keys (`contribution_id`, `question_hash`, `contributed_at` required; `revoked_at`,
// `purge_completed_at` optional; every other key, camelCase ones included, ignored) or arrays of
// all five values. Fails with the JSON reader's error; no partial list.
std::expected<std::vector<ServerContributionSummary>, json::Error>
deserialize_server_contribution_summaries(const json::Value& value);

// Writes one summary with the camelCase keys `contributionId`, `questionHash`, `contributedAt`,
// `revokedAt`, `purgeCompletedAt`, an absent time as null.
void serialize_contribution_summary(json::Writer& w, const ServerContributionSummary& summary);

}  // namespace kovrin::app
