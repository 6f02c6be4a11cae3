// One AI call in the service's audit log of AI calls, as administrators query it and the
// interface receives it.
//
//   auto entries = kovrin::app::deserialize_admin_ai_log_entries(reply_body);
//   for (const auto& e : *entries) kovrin::app::serialize_admin_ai_log_entry(writer, e);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/writer.hpp"

namespace kovrin::app {

struct AdminAiLogEntry {
  std::string id;  // a UUID, kept as 36 lower-case characters 8-4-4-4-12
  std::string user_id;
  std::string ts;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string qid_hash;
  std::string prompt;
  std::string response;
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  double cost_cny = 0;  // yuan
  std::string status;
  std::string error_code;

  friend bool operator==(const AdminAiLogEntry&, const AdminAiLogEntry&) = default;
};

// Reads the JSON text of the service's reply, an array of entries. Every one of the fourteen
// keys is required (also in the array form); `id` must hold a UUID (hyphenated, 32 digits,
// braced or with a "urn:uuid:" prefix, any case) and is kept in its hyphenated lower-case
// form. Fails with the JSON reader's error, or with "invalid value: string \"…\", expected a
// UUID" for an id that is not one.
std::expected<std::vector<AdminAiLogEntry>, json::Error> deserialize_admin_ai_log_entries(
    std::string_view text);

// Writes one entry with the fourteen keys in order, `cost_cny` in its shortest round-trip form.
// A cost that is not finite has no JSON form: the writer then fails and its output must be
// discarded.
void serialize_admin_ai_log_entry(json::Writer& w, const AdminAiLogEntry& entry);

}  // namespace kovrin::app
