// Reading the source pages line by line into numbered runs of questions and of printed
// answers: exercise and answer section headings, chapters, kind headings ("一、选择题"),
// numbered entries with their continuation lines, and the noise in between (page numbers,
// running headers printed on three or more pages, table-of-contents lines).
//
//   AnswerSectionReader r = read_answer_sections({{.text = page_text, .page = 0}});
//   for (const EntryGroup& g : r.groups) use(g.side, g.heading, g.entries);
//
// Pure and deterministic; the patterns are compiled once and shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_store/pattern.hpp"

namespace kovrin::app {

struct PairingPage {
  std::string_view text;
  std::uint32_t page = 0;
};

enum class SectionSide { None, Question, Answer };

struct NumberedEntry {
  std::string text;
  std::uint32_t number = 0;
  std::uint32_t page = 0;

  friend bool operator==(const NumberedEntry&, const NumberedEntry&) = default;
};

struct EntryGroup {
  std::string heading;
  std::vector<NumberedEntry> entries;
  std::optional<std::uint32_t> chapter;
  std::uint64_t section = 0;
  std::optional<char> punct;  // '.' or ',' standing for "、"
  SectionSide side = SectionSide::Question;
};

struct AnswerSectionReader {
  std::vector<EntryGroup> groups;
  std::optional<std::string> pending_heading;
  std::optional<std::uint32_t> chapter;
  std::uint64_t section = 0;
  SectionSide side = SectionSide::None;
  std::set<std::uint32_t> answer_pages;
  bool has_exercise_headings = false;
  std::map<std::string, std::set<std::uint32_t>> repeated_lines;
};

AnswerSectionReader read_answer_sections(const std::vector<PairingPage>& pages);

// The line classes, compiled once. Group 1 of the chapter heading is the chapter number;
// group 2 of both kind headings is the title.
const ImportPattern& inline_answer_item_regex();  // one numbered item inside a line
const ImportPattern& toc_line_regex();            // a table-of-contents line
const ImportPattern& page_number_line_regex();    // "12", "iv", "- 3 -"
const ImportPattern& answer_heading_regex();      // "参考答案", "习题2答案与解析："
const ImportPattern& exercise_heading_regex();    // "课后习题3", "第2章 练习"
const ImportPattern& chapter_heading_regex();     // "第二章 极限", not "第3节"
const ImportPattern& paren_kind_heading_regex();  // "（一）单项选择题"
const ImportPattern& kind_heading_regex();        // "二、填空题（每空2分）"

// "３" 3, "二十三" 23, "一百零五" 105, "十A" none; an empty text is 0.
std::optional<std::uint32_t> parse_chapter_number(std::string_view text);

}  // namespace kovrin::app
