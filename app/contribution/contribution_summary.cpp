/*
 * Maps one struct to JSON through two field tables, one naming its members in snake_case for
 * reading and the other in camelCase for writing. Both public functions only pass their table to
 * the JSON codec, so a member added to the struct needs an entry in each.
 */
#include "app/contribution/contribution_summary.hpp"

#include "base/json/codec.hpp"

namespace kovrin::app {
namespace {

using S = ServerContributionSummary;

// The service's keys; all five values must be there in the array form.
constexpr json::FieldDesc kReadFields[] = {
    json::field<&S::contribution_id>("contribution_id"),
    json::field<&S::question_hash>("question_hash"),
    json::field<&S::contributed_at>("contributed_at"),
    json::field<&S::revoked_at>("revoked_at"),
    json::field<&S::purge_completed_at>("purge_completed_at"),
};
// The order of kReadFields is part of the format, since an element may be an array read by
// position: ["c3","h3","t4","t5","t6"] puts "t5" in revoked_at.
constexpr auto kRead = json::record<S>("ServerContributionSummary", kReadFields);
constexpr auto kReadList = json::list_of(kRead);

// The interface's keys, in the same order.
constexpr json::FieldDesc kWriteFields[] = {
    json::field<&S::contribution_id>("contributionId"),
    json::field<&S::question_hash>("questionHash"),
    json::field<&S::contributed_at>("contributedAt"),
    json::field<&S::revoked_at>("revokedAt"),
    json::field<&S::purge_completed_at>("purgeCompletedAt"),
};
constexpr auto kWrite = json::record<S>("ServerContributionSummary", kWriteFields);

}  // namespace

std::expected<std::vector<ServerContributionSummary>, json::Error>
deserialize_server_contribution_summaries(const json::Value& value) {
  return json::from_value(value, kReadList);
}

void serialize_contribution_summary(json::Writer& w, const ServerContributionSummary& summary) {
  json::write(w, kWrite, summary);
}

}  // namespace kovrin::app
