/*
 * Turns the JSON array of a reply into entry records and writes single records back. Both
 * directions go through one field table, so reader and writer agree on keys and order. Reading
 * takes two passes: the JSON layer fills the vector, then each id is checked as a UUID and
 * rewritten into one spelling. The first bad id fails the whole read, so a caller gets either the
 * complete list or an error.
 */
#include "app/admin_config/admin_ai_log.hpp"

#include <optional>

#include "base/json/codec.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

using E = AdminAiLogEntry;

// The order here is the order of keys on output and of values in the array form of a record, so
// moving a row changes both.
constexpr json::FieldDesc kEntryFields[] = {
    json::field<&E::id>("id"),
    json::field<&E::user_id>("user_id"),
    json::field<&E::ts>("ts"),
    json::field<&E::provider>("provider"),
    json::field<&E::model>("model"),
    json::field<&E::purpose>("purpose"),
    json::field<&E::qid_hash>("qid_hash"),
    json::field<&E::prompt>("prompt"),
    json::field<&E::response>("response"),
    json::field<&E::input_tokens>("input_tokens"),
    json::field<&E::output_tokens>("output_tokens"),
    json::field<&E::cost_cny>("cost_cny"),
    json::field<&E::status>("status"),
    json::field<&E::error_code>("error_code"),
};
constexpr auto kEntry = json::record<AdminAiLogEntry>("AdminAiLogEntry", kEntryFields);
constexpr auto kEntries = json::list_of(kEntry);

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 32 hexadecimal digits of a UUID written hyphenated, as 32 digits, braced or as a URN.
std::optional<std::string> uuid_digits(std::string_view s) {
  // 45 is the 9 characters of the prefix plus a 36-character hyphenated UUID. 32 digits after the
  // prefix give 41 and match no branch.
  if (s.size() == 45 && ascii_iequals(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 32) {
    digits = s;
  } else if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at 8, 13, 18 or 23 and a stray one elsewhere.
      if (hyphen_place != (s[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(s[i]);
    }
  } else {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!is_hex(c)) return std::nullopt;
  }
  return ascii_lower(digits);
}

std::optional<std::string> normalized_uuid(std::string_view s) {
  const auto d = uuid_digits(s);
  if (!d) return std::nullopt;
  // Offsets count digits without hyphens: groups start at 0, 8, 12, 16 and 20, and the last takes
  // the remaining 12.
  return d->substr(0, 8) + "-" + d->substr(8, 4) + "-" + d->substr(12, 4) + "-" + d->substr(16, 4) +
         "-" + d->substr(20);
}

}  // namespace

std::expected<std::vector<AdminAiLogEntry>, json::Error> deserialize_admin_ai_log_entries(
    std::string_view text) {
  auto entries = json::from_text(text, kEntries);
  if (!entries) return entries;
  for (AdminAiLogEntry& e : *entries) {
    auto id = normalized_uuid(e.id);
    if (!id) {
      std::string quoted;
      // Quoting through the JSON writer escapes quotes and control characters in the refused id.
      json::append_quoted(quoted, e.id);
      return std::unexpected(json::Error{"invalid value: string " + quoted + ", expected a UUID"});
    }
    e.id = std::move(*id);
  }
  return entries;
}

void serialize_admin_ai_log_entry(json::Writer& w, const AdminAiLogEntry& entry) {
  json::write(w, kEntry, entry);
}

}  // namespace kovrin::app
