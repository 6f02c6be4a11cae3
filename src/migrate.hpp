// Upgrading one question source written in an older form: numbered sub-questions in an
// `enumerate` list become `problem` environments, a source without META gets a scaffold
// inferred from its body and path, and an abbreviated "%% type:" value is completed.
//
//   auto m = kovrin::migrate_question_source("数学/func-01.kvq", text);
//   if (m && *m) text = (*m)->text;   // (*m)->notes: one Chinese note per change
//
// Everything here is pure: no file is read or written, the path only feeds the inferred id
// and subject. A source that needs no change gives no migration; one whose sub-question list
// cannot be rewritten without losing or breaking text gives a refusal, and stays as it is.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrin {

// The outcome of a migration that changed something.
struct SourceMigration {
  std::string text;                // the whole new source
  std::vector<std::string> notes;  // one per change, in the order made; never empty

  friend bool operator==(const SourceMigration&, const SourceMigration&) = default;
};

// The subject names recognised as path components, in match priority order.
inline constexpr std::array<std::string_view, 11> KNOWN_SUBJECTS = {
    "数学", "物理", "化学", "生物", "语文", "英语", "历史", "地理", "政治", "科学", "道法"};

// Brings `source` up to the current form. `path` is the file's path as the caller knows it
// (relative or absolute, "/" or "\" separators; it need not exist): its stem may become the
// id, a subject folder in it the subject, and its exact bytes seed the fallback id.
// Returns none when nothing needed changing; otherwise the new text and its notes. Applying
// it again to its own output changes nothing unless a further enumerate or abbreviated type
// line remains (each takes one more call). Text before the list's first item, other than
// white space and the list's optional "[...]" argument, stays in front of the first problem;
// comments stay comments. Fails with a Chinese reason, and no change at all, when the list
// would lose or break text: an item inside a brace group, environments that do not pair up.
std::expected<std::optional<SourceMigration>, std::string> migrate_question_source(
    std::string_view path, std::string_view source);

// The first component of `path` (split at "/" and "\") that is exactly one of
// KNOWN_SUBJECTS, or none. "题库/数学/001.kvq" gives "数学"; "数学题/001.kvq" gives none.
std::optional<std::string> infer_subject_from_path(std::string_view path);

}  // namespace kovrin
