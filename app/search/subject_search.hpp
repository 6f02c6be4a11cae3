// The search by subject that the MCP `search` tool and the plug-in host's `question_search`
// answer: words, an optional subject and a count in, the stored sources of the hits out. Without
// a subject the library's subjects are searched one by one, the most populous first, so that a
// short answer still covers the main subjects before the small ones.
//
//   SubjectSearchRequest r;
//   r.query = "函数";
//   r.limit = 30;
//   auto raws = kovrin::app::search_by_subject(root, r);   // at most 30, grouped by subject
//   if (!raws) return fail("E-MCP-IO: " + raws.error());   // "搜索失败：…"
//
// Each door puts its own code in front of the failure text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/questions/question_raws.hpp"

namespace kovrin::app {

// The count without a limit, the largest count answered, and how many subjects a search
// without a subject walks at most.
inline constexpr std::uint64_t kSubjectSearchDefaultLimit = 20;
inline constexpr std::uint64_t kSubjectSearchMaxLimit = 100;
inline constexpr std::size_t kSubjectSearchMaxSubjects = 50;

struct SubjectSearchRequest {
  std::string query;                       // the search words
  std::optional<std::string> subject;      // none: subject by subject
  std::optional<std::string> type_filter;  // passed to the search unchanged
  std::optional<std::uint64_t> limit;      // none: kSubjectSearchDefaultLimit
};

// Opens the index of the library at `root` for this one call and answers the stored sources of
// at most min(limit, 100) hits, in hit order (ids no longer indexed, or of files marked deleted,
// left out). Every search sets only the words, the subject, the type filter, the count still
// wanted and the selection "all". With a subject: one search of it. Without: subject_counts
// order, at most the first 50 subjects, each searched for the count still wanted until none is;
// a count of 0 runs no search. Fails, dropping whatever was found, with the failure's text
// without a code: "打开题库索引失败：…", "获取学科列表失败：…", "搜索失败：…" or
// "取题正文失败：…", the reason being the index's message.
std::expected<std::vector<QuestionRaw>, std::string> search_by_subject(
    const std::filesystem::path& root, const SubjectSearchRequest& request);

}  // namespace kovrin::app
